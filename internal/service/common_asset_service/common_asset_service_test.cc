// The common credential store on the shipped schema with the AES column cipher on.
#include "internal/service/common_asset_service/common_asset_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "testing/common_store.h"
#include "testing/log_capture.h"

namespace service::common_asset_service {
namespace common_asset_test {

using model::bo::asset_bo::CheckAssetExistsParams;
using model::bo::asset_bo::ListRadidiRequest;
using model::bo::asset_bo::UpdateCommonAssetRequest;
using model::bo::asset_bo::UpdateCredentialLastActivityParams;

// Leaves the other fields of the request at their defaults, so the outcome depends on the kind,
// value and token alone.
spec::models::CreateCommonAssetRequest Req(const std::string& kind, const std::string& value, const std::string& token) {
  spec::models::CreateCommonAssetRequest r;
  r.AssetType = spec::models::UserAssetType(kind);
  r.AssetValue = value;
  r.AssetToken = token;
  return r;
}

class CommonAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UR_REQUIRE_DATABASE(p);
    s_.Open(p);
  }
  void TearDown() override { s_.Close(); }

  // Keeps the order the listing returned, so callers can compare order as well as content. A
  // failed listing records a failure and gives an empty list, which means a test that expects no
  // rows still fails on an error.
  std::vector<std::string> Ids(const ListRadidiRequest& r) {
    auto got = s_.common->ListRadidi(ctx_, r);
    EXPECT_TRUE(got) << (got ? "" : got.error().Text());
    std::vector<std::string> out;
    if (got)
      for (const auto& a : got->Items) out.push_back(a.UniqueId);
    return out;
  }
  // Reads the column straight from the table, past the service. A missing row records a failure
  // and gives -1, a number the stamps of the tests do not use.
  int64_t LastActivity(const std::string& id) {
    auto& t = s_.q.UserAssetCommon;
    auto row = t.Where(t.UniqueID.Eq(id)).First();
    EXPECT_TRUE(row);
    return row ? row->LastActivity : -1;
  }

  // Declared ahead of the store, so it is constructed first and destroyed last.
  // CreateStoresPublishesAndHandlesDuplicates searches it to show that a token did not reach the
  // log.
  testing_support::LogCapture logs_;
  testing_support::CommonStore s_;
  lib::Context ctx_;
};

TEST_F(CommonAssetTest, TokenRuleVectors) {
  // SHA-256 of value followed directly by the salt, lower-case hexadecimal.
  EXPECT_EQ(pkg::helper::Sha256("1234" "abcde"), pkg::helper::Sha256("1234abcde"));
  // The well-known digests of the empty text and of "abc" pin both the algorithm and the
  // lower-case form; a digest in capitals or in another encoding would fail here.
  EXPECT_EQ(pkg::helper::Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(pkg::helper::Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(CommonAssetTest, CreateStoresPublishesAndHandlesDuplicates) {
  auto id = s_.common->CreateAsset(ctx_, Req("pin_code", "12345", "tok1"));
  ASSERT_TRUE(id) << id.error().Text();
  auto& t = s_.q.UserAssetCommon;
  auto row = t.Where(t.UniqueID.Eq(*id)).First();
  ASSERT_TRUE(row);
  // The length is derived from the value: "12345" has five characters. The license created further
  // down gets no metadata.
  EXPECT_EQ(row->Metadata.String(), R"({"pin_code_length":5})");
  EXPECT_EQ(row->Value.String(), "12345");
  EXPECT_EQ(row->Token.String(), "tok1");
  auto events = s_.pub->Seen();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "pin_create");
  // Compared as exact text, so the order of the keys counts as well. The assignment id is empty
  // because no assignment exists yet.
  EXPECT_EQ(events[0].json, R"({"unique_id":")" + *id +
                                R"(","create_time":"0001-01-01T00:00:00.000Z","plain_token":"12345","token":"tok1",)"
                                R"("status":"active","update_time":"0001-01-01T00:00:00.000Z","type":"pin_code",)"
                                R"("user_asset_unique_id":""})");

  // Free duplicate: reused, nothing published, value kept.
  s_.pub->Clear();
  // Sends another value on purpose: with 12345 again, the check that the stored value is kept
  // could not tell a kept value from an overwritten one.
  auto again = s_.common->CreateAsset(ctx_, Req("pin_code", "99999", "tok1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_TRUE(s_.pub->Seen().empty());
  EXPECT_EQ(t.Where(t.UniqueID.Eq(*id)).First()->Value.String(), "12345");
  EXPECT_FALSE(logs_.Has("tok1"));

  // Same token under another kind: a new credential.
  auto plate = s_.common->CreateAsset(ctx_, Req("license", "AB-1", "tok1"));
  ASSERT_TRUE(plate);
  EXPECT_NE(*plate, *id);
  EXPECT_TRUE(t.Where(t.UniqueID.Eq(*plate)).First()->Metadata.String().empty());

  // Held duplicate: refused with the formatted message.
  s_.Assign("ua1", *id, "pin_code", "u1", "USER");
  // A repeat of tok1 was answered with the existing id while the credential was free; the
  // assignment just made turns it into an error. The message is filled with the kind and the
  // value.
  auto held = s_.common->CreateAsset(ctx_, Req("pin_code", "12345", "tok1"));
  ASSERT_FALSE(held);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST", held.error()));
  EXPECT_EQ(held.error().Text(), "This pin_code 12345 already exists. Please enter a different one.");
  auto count = t.Count();
  EXPECT_EQ(count.value_or(-1), 2);
}

// Counterpart to the reuse of tok1, where a stored 12345 survived a request with 99999: here the
// stored value is empty, so the request's 4321 fills it and the existing id c1 comes back.
TEST_F(CommonAssetTest, FreeDuplicateBackfillsOnlyAnEmptyValue) {
  s_.Add("c1", "pin_code", "", "tokA");
  auto id = s_.common->CreateAsset(ctx_, Req("pin_code", "4321", "tokA"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "c1");
  auto& t = s_.q.UserAssetCommon;
  EXPECT_EQ(t.Where(t.UniqueID.Eq("c1")).First()->Value.String(), "4321");
}

TEST_F(CommonAssetTest, CreateRefusesEmptyValueAndToken) {
  auto got = s_.common->CreateAsset(ctx_, Req("pin_code", "", ""));
  ASSERT_FALSE(got);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_PARAMS_INVALID", got.error()));
  auto ok = s_.common->CreateAsset(ctx_, Req("qr_code", "", "ready-token"));
  EXPECT_TRUE(ok);
}

// Existence here means being held by someone: the free credential p3 has a row and still reports
// false. For a held one the answer also carries the holder, looked up by user id, or by visitor id
// and site for a visitor.
TEST_F(CommonAssetTest, CheckAssetExistsHolders) {
  model::bo::tovel_bo::User u;
  u.UserId = "u1";
  u.FirstName = "Ann";
  u.LastName = "Lee";
  u.Name = "Ann Lee";
  u.AvatarRelativePath = "/a.png";
  s_.people->users["u1"] = u;
  spec::models::VisitorInfo v;
  v.UniqueID = "v1";
  v.FirstName = "Vic";
  v.LastName = "Tor";
  // The key joins the visitor id and the site, which has to agree with the site_id in the metadata
  // of assignment a2 below for the visitor to be found.
  s_.people->visitors["v1/s1"] = v;
  s_.Add("p1", "pin_code", "1", "t-user");
  s_.Add("p2", "pin_code", "2", "t-visitor");
  s_.Add("p3", "pin_code", "3", "t-free");
  s_.Assign("a1", "p1", "pin_code", "u1", "USER");
  s_.Assign("a2", "p2", "pin_code", "v1", "VISITOR", R"({"site_id":"s1"})");

  auto user = s_.common->CheckAssetExists(ctx_, {"token", "t-user", "pin_code"});
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->Exists);
  ASSERT_TRUE(user->ExistUser);
  EXPECT_EQ(user->ExistUser->Name, "Ann Lee");
  EXPECT_EQ(user->ExistUser->Avatar, "/a.png");

  auto visitor = s_.common->CheckAssetExists(ctx_, {"value", "2", "pin_code"});
  ASSERT_TRUE(visitor);
  EXPECT_TRUE(visitor->Exists);
  ASSERT_TRUE(visitor->ExistUser);
  EXPECT_EQ(visitor->ExistUser->UserID, "v1");
  EXPECT_EQ(visitor->ExistUser->Name, "Vic Tor");

  auto free = s_.common->CheckAssetExists(ctx_, {"token", "t-free", "pin_code"});
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->Exists);
  EXPECT_FALSE(free->ExistUser);
  // The token is on file as a pin_code and is held, yet a lookup under license misses it: the kind
  // is part of the match.
  auto otherKind = s_.common->CheckAssetExists(ctx_, {"token", "t-user", "license"});
  ASSERT_TRUE(otherKind);
  EXPECT_FALSE(otherKind->Exists);

  auto bad = s_.common->CheckAssetExists(ctx_, {"Token", "t-user", "pin_code"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "provider invalid field type Token in CheckAssetExists");
}

// Creation allows one token under two kinds, but an update may not take a token that a credential
// of another kind has: p1 is a pin_code and tl belongs to a license.
TEST_F(CommonAssetTest, UpdateAssetRefusesTokenOfAnyKind) {
  s_.Add("p1", "pin_code", "1", "tp");
  s_.Add("l1", "license", "X", "tl");
  UpdateCommonAssetRequest r;
  r.CredentialToken = "tl";
  auto err = s_.common->UpdateAsset(ctx_, "p1", r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_PARAMS_INVALID", err));
  EXPECT_EQ(err.Text(), "asset token duplicated: p1");

  // With no token in the request the stored one stays, so a value can be changed without repeating
  // the token. The returned error is false on success, hence EXPECT_FALSE.
  UpdateCommonAssetRequest keep;
  keep.CredentialValue = "7";
  EXPECT_FALSE(s_.common->UpdateAsset(ctx_, "p1", keep));
  auto& t = s_.q.UserAssetCommon;
  auto row = t.Where(t.UniqueID.Eq("p1")).First();
  EXPECT_EQ(row->Value.String(), "7");
  EXPECT_EQ(row->Token.String(), "tp");

  auto missing = s_.common->UpdateAsset(ctx_, "nope", keep);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_NOT_EXIST", missing));
  EXPECT_TRUE(s_.pub->Seen().empty());
}

TEST_F(CommonAssetTest, LastActivityResolutions) {
  s_.Add("p1", "pin_code", "1111", "ab12");
  s_.Add("p2", "pin_code", "2222", "cd34");
  // The literal is split because a hex escape takes in as many hex digits as follow, and the b of
  // b-12 is one; written in one piece, the second escape would swallow it.
  s_.Add("l1", "license", "\xC3\xA4" "b-12", "ef56");  // "äb-12"
  // Its token starts with ab like that of p1, so the prefix case would touch this row too if the
  // lookup ignored the kind.
  s_.Add("l2", "license", "zz-9", "ab99");
  s_.Assign("a1", "l1", "license", "u1", "USER");
  s_.Assign("a2", "p2", "pin_code", "u2", "USER");
  struct Case {
    const char* name;
    UpdateCredentialLastActivityParams p;
    const char* wantErr;  // "" for success
    std::vector<std::string> touched;
  };
  auto P = [](std::string kind) {
    UpdateCredentialLastActivityParams p;
    p.AssetType = std::move(kind);
    return p;
  };
  std::vector<Case> cases;
  {
    auto p = P("qr_code");
    p.UniqueId = "p1";  // by id, the kind unchecked
    cases.push_back({"by id", p, "", {"p1"}});
  }
  {
    auto p = P("pin_code");
    p.Token = "nope";
    cases.push_back({"unknown token", p, "record not found", {}});
  }
  {
    auto p = P("pin_code");
    // The stored token is ab12 in lower case, so finding p1 shows that the prefix is compared
    // without regard to case.
    p.TokenPrefix = "AB";
    cases.push_back({"prefix", p, "", {"p1"}});
  }
  {
    auto p = P("qr_code");
    p.TokenPrefix = "ab";
    cases.push_back({"prefix of a QR code", p, "asset_type must be pin_code or license for common asset, got qr_code", {}});
  }
  {
    auto p = P("license");
    // The stored plate starts with the lower-case letter, so folding limited to ASCII would miss
    // l1.
    p.Value = "\xC3\x84" "B-12";  // "ÄB-12"
    p.UserId = "u1";
    cases.push_back({"value, folded", p, "", {"l1"}});
  }
  {
    auto p = P("pin_code");
    p.Value = "1111";
    p.UserId = "u1";
    cases.push_back({"value of a PIN", p, "asset_type must be license for value-based lookup, got pin_code", {}});
  }
  {
    auto p = P("license");
    p.Value = "x";
    cases.push_back({"value without user", p, "user_id is required for value-based lookup", {}});
  }
  {
    auto p = P("pin_code");
    p.UserId = "u2";
    cases.push_back({"by user", p, "", {"p2"}});
  }
  cases.push_back({"none given", P("pin_code"), "one of unique_id, token, token_prefix, or user_id is required", {}});

  // The stamp grows by one per case, from 1001 to 1009 for the nine cases, so a value left by an
  // earlier case cannot pass for a fresh one.
  int64_t stamp = 1000;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.p.LastActivity = ++stamp;
    auto err = s_.common->UpdateCommonAssetLastActivity(ctx_, c.p);
    if (*c.wantErr) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.wantErr), std::string::npos) << err.Text();
    } else {
      ASSERT_FALSE(err) << err.Text();
    }
    // Checks the four rows after failed cases too, so a refused request that still wrote somewhere
    // is caught.
    for (const auto* id : {"p1", "p2", "l1", "l2"}) {
      bool touched = std::find(c.touched.begin(), c.touched.end(), id) != c.touched.end();
      if (touched) EXPECT_EQ(LastActivity(id), stamp) << id;
      else EXPECT_NE(LastActivity(id), stamp) << id;
    }
  }
}

// Several kinds read at once give each kind the list its own listing gives,
// in the order the kinds are named, holders enriched alike.
TEST_F(CommonAssetTest, KindsReadTogetherListAsEachKindAlone) {
  const char* kinds[] = {"license", "pin_code", "qr_code"};
  // Assignment rows made out of kind order, so that the kinds' rows interleave;
  // the fourth credential of each kind stays free.
  std::map<int, std::function<void()>> assignments;
  int n = 0;
  for (const char* kind : kinds)
    for (int i = 0; i < 4; ++i, ++n) {
      const std::string id = std::string(kind) + std::to_string(i);
      s_.Add(id, kind, "v" + std::to_string(n), "t" + std::to_string(n));
      // Since 7 and 12 share no factor, n * 7 % 12 gives distinct keys and no assignment replaces
      // another. The map is walked in key order: license0 (0), license2 (2), qr_code1 (9 * 7 = 63,
      // so 3), pin_code0 (4) and so on, which mixes the kinds.
      if (i != 3)
        assignments[(n * 7) % 12] = [this, id, kind, i] {
          s_.Assign("a-" + id, id, kind, i == 1 ? "u2" : "u1", i == 2 ? "VISITOR" : "USER",
                    i == 2 ? R"({"site_id":"s1"})" : "");
        };
    }
  for (auto& [order, assign] : assignments) assign();
  // u1 alone is registered here, while u2 holds credentials too, so the lists compared include a
  // holder without a registered user.
  s_.people->users["u1"].UserId = "u1";
  auto items = [](const AssetList& l) {
    std::vector<std::string> out;
    for (const auto& a : l.Items) out.push_back(a.UniqueId + "/" + a.UserAssetUniqueID + "/" + a.PlainToken + "/" +
                                                (a.User ? a.User->UserId : "-"));
    return out;
  };
  struct Case {
    const char* name;
    ListRadidiRequest req;
  };
  ListRadidiRequest subject, visitor, everyone;
  subject.UserID = "u1";
  subject.UserType = "USER";
  visitor.UserID = "u1";
  visitor.UserType = "VISITOR";
  visitor.SiteID = "s1";
  const Case cases[] = {{"one holder", subject}, {"a visitor at a site", visitor}, {"every row", everyone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither alphabetical nor the order in which the credentials were added, so results returned
    // in some order of their own would land at the wrong index.
    const std::vector<std::string> order{"qr_code", "license", "pin_code"};
    auto together = s_.common->ListRadidiOfKinds(ctx_, c.req, order);
    ASSERT_TRUE(together) << together.error().Text();
    ASSERT_EQ(together->size(), order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      ListRadidiRequest one = c.req;
      one.Type = order[k];
      auto alone = s_.common->ListRadidi(ctx_, one);
      ASSERT_TRUE(alone);
      EXPECT_EQ(items((*together)[k]), items(*alone)) << order[k];
      EXPECT_TRUE((*together)[k].Page == alone->Page);
    }
  }
}

TEST_F(CommonAssetTest, ListingFiltersSortingAndPaging) {
  using std::chrono::hours;
  // Ten hours back; the assignments are then 0 to 3 hours older: c3 at 13 hours, c1 at 12, c2 at
  // 11, c4 and c5 at 10.
  const auto t0 = std::chrono::system_clock::now() - hours(10);
  for (int i = 1; i <= 5; ++i) s_.Add("c" + std::to_string(i), "license", "v" + std::to_string(i), "t" + std::to_string(i));
  s_.Add("free", "license", "vf", "tf");
  // Assignments created in the order c3, c1, c2 (oldest first); c4 and c5 visitors.
  auto assign = [&](const char* uid, const char* asset, const char* user, const char* type, int hoursAgo,
                    const char* meta) {
    data::model::UserAsset a;
    a.UniqueID = uid;
    a.AssetId = asset;
    a.Type = "license";
    a.UserID = user;
    a.UserType = type;
    a.CreatedAt = std::chrono::time_point_cast<std::chrono::microseconds>(t0 - hours(hoursAgo));
    if (*meta) a.Metadata = *data::model::Metadata::FromJSON(meta);
    ASSERT_FALSE(s_.q.UserAsset.Create(a));
  };
  assign("a3", "c3", "u1", "USER", 3, "");
  assign("a1", "c1", "u1", "USER", 2, "");
  assign("a2", "c2", "u2", "USER", 1, "");
  assign("a4", "c4", "v1", "VISITOR", 0, R"({"site_id":"s1"})");
  assign("a5", "c5", "v2", "VISITOR", 0, R"({"site_id":""})");

  ListRadidiRequest all;
  all.Type = "license";
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"c3", "c1", "c2", "c4", "c5", "free"}));  // assignment id order, free last

  ListRadidiRequest site = all;
  site.UserType = "VISITOR";
  site.SiteID = "s1";
  EXPECT_EQ(Ids(site), (std::vector<std::string>{"c4", "c5"}));  // an empty site matches every site
  // No assignment names s9; c5 still comes back because its site_id is empty.
  site.SiteID = "s9";
  EXPECT_EQ(Ids(site), (std::vector<std::string>{"c5"}));
  site.UserType = "visitor";  // lower case: exact text, no site filter
  EXPECT_TRUE(Ids(site).empty());

  ListRadidiRequest users = all;
  users.UserType = "USER";
  users.SortBy = "name";  // unknown key: creation time, newest first
  users.SortOrder = "asc";
  EXPECT_EQ(Ids(users), (std::vector<std::string>{"c2", "c1", "c3"}));
  users.SortBy = "create_time";
  users.SortOrder = "DESC";  // not exactly "desc": ascending
  EXPECT_EQ(Ids(users), (std::vector<std::string>{"c3", "c1", "c2"}));
  users.SortOrder = "desc";
  EXPECT_EQ(Ids(users), (std::vector<std::string>{"c2", "c1", "c3"}));
  users.UserID = "0";  // no filter
  EXPECT_EQ(Ids(users).size(), 3u);
  users.UserID = "u1";
  // The sort is still creation time descending, so c1, made an hour after c3, comes first.
  EXPECT_EQ(Ids(users), (std::vector<std::string>{"c1", "c3"}));

  ListRadidiRequest byIds;
  byIds.UniqueIds = {"free", "c1"};
  s_.people->users["u1"].UserId = "u1";
  auto got = s_.common->ListRadidi(ctx_, byIds);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Items.size(), 2u);
  for (const auto& a : got->Items) {
    if (a.UniqueId == "free") {
      EXPECT_TRUE(a.UserID.empty());
      EXPECT_FALSE(a.User);
    } else {
      EXPECT_EQ(a.UserID, "u1");
      ASSERT_TRUE(a.User);
      EXPECT_EQ(a.UserAssetUniqueID, "a1");
      EXPECT_EQ(a.Status, "active");
      EXPECT_EQ(a.PlainToken, "v1");
    }
  }

  // Paging over the 6 license rows.
  struct Page {
    int64_t page, size;
    bool enabled;
    size_t rows;
    // Reads as requested page, rows on that page, total rows. Page 2 of size 4 over 6 rows skips 4
    // and leaves 2, so {2, 2, 6}; page 3 is past the end and gives {3, 0, 6}. Page 0 returns rows
    // like a first page, while a negative page or size yields none.
    model::bo::http_bo::PageParams want;
  };
  const Page pages[] = {
      {1, 4, true, 4, {1, 4, 6}}, {2, 4, true, 2, {2, 2, 6}}, {3, 4, true, 0, {3, 0, 6}},
      {2, 4, false, 6, {2, 2, 6}},  // computed, not applied
      {0, 10, true, 6, {0, 6, 6}}, {-1, 4, true, 0, {-1, 0, 6}}, {2, -4, true, 0, {2, 0, 6}},
  };
  for (const auto& pg : pages) {
    SCOPED_TRACE(std::to_string(pg.page) + "/" + std::to_string(pg.size));
    ListRadidiRequest r = all;
    r.EnablePagination = pg.enabled;
    r.Page = pg.page;
    r.Size = pg.size;
    auto l = s_.common->ListRadidi(ctx_, r);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(l->Items.size(), pg.rows);
    EXPECT_EQ(l->Page, pg.want);
  }

  // Only a visitor assignment of site s1 is left: a pre-read for s9 finds no
  // assignment, and "__no_match__" keeps every credential out.
  auto& ua = s_.q.UserAsset;
  // Assignment a5 has an empty site, which matches s9 as well; it must go for the pre-read to come
  // back empty. The credentials themselves stay, c5 and free among them, so a dropped filter would
  // show them.
  ASSERT_TRUE(ua.Where(ua.UniqueID.Neq("a4")).Delete());
  ListRadidiRequest visitors;
  visitors.UserType = "VISITOR";
  visitors.SiteID = "s9";
  EXPECT_TRUE(Ids(visitors).empty());
  visitors.SiteID = "s1";
  EXPECT_EQ(Ids(visitors), (std::vector<std::string>{"c4"}));
}

}  // namespace common_asset_test
}  // namespace service::common_asset_service
