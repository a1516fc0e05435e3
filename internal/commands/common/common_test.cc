// The common credential assign and unassign commands over the real store,
// with the column cipher on.
#include "internal/commands/common/common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/pkg/error/error.h"
#include "internal/service/common_asset_service/common_asset_fixture.h"
#include "testing/watchdog.h"

namespace commands::common {
namespace common_command_test {

class CommonCommandTest : public common_asset_fixture::CommonAssetFixture {
 protected:
  void SetUp() override {
    CommonAssetFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    assign = NewAssignCommonAssetCommand(svc);
    deassign = NewDeassignCommonAssetCommand(svc);
  }
  lib::Result<std::vector<spec::models::UserAsset>> Assign(std::vector<std::string> ids, const std::string& user,
                                                           const std::string& type = "USER", bool force = false,
                                                           const std::string& site = "") {
    AssignCommonAssetCommandParams p;
    p.AssetIds = std::move(ids);
    p.SubjectId = user;
    p.SubjectType = type;
    p.ForceTransfer = force;
    p.SiteID = site;
    return assign->Run(ctx, p);
  }
  lib::Result<std::vector<spec::models::UserAsset>> Deassign(std::vector<std::string> ids, const std::string& user,
                                                             const std::string& type) {
    DeassignCommonAssetCommandParams p;
    p.AssetIds = std::move(ids);
    p.SubjectId = user;
    p.SubjectType = type;
    return deassign->Run(ctx, p);
  }
  std::string MetadataOf(const std::string& assetId) {
    auto& ua = q.UserAsset;
    auto row = ua.Where(ua.AssetId.Eq(assetId)).First();
    return row ? row->Metadata.JSON() : "<none>";
  }

  lib::Context ctx;
  AssignCommonAssetCommandPtr assign;
  DeassignCommonAssetCommandPtr deassign;
};

TEST_F(CommonCommandTest, AssignsAFreePinAndAnswersTheRecord) {
  Credential("p1", "pin_code", "2468", "pin-token-1");
  auto got = Assign({"p1"}, "u1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const auto& a = (*got)[0];
  EXPECT_EQ(a.UniqueID.value_or(""), "p1");
  EXPECT_EQ(a.SubjectID.value_or(""), "u1");
  EXPECT_EQ(a.SubjectType.value_or(""), "USER");
  EXPECT_EQ(a.Value, "2468");
  EXPECT_EQ(a.Token, "pin-token-1");

  auto held = Held("pin_code");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find(" p1 u1/USER"), std::string::npos) << held[0];
  auto events = pub->Seen();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "pin_create");
  EXPECT_NE(events[0].json.find(R"("user_id":"u1")"), std::string::npos) << events[0].json;
  EXPECT_NE(events[0].json.find(R"("user_asset_unique_id":"p1")"), std::string::npos) << events[0].json;
}

TEST_F(CommonCommandTest, SiteIsWrittenForVisitorsOnly) {
  Credential("l1", "license", "AB-1", "plate-token-1");
  Credential("l2", "license", "AB-2", "plate-token-2");
  ASSERT_TRUE(Assign({"l1"}, "v1", "VISITOR", false, "s1"));
  ASSERT_TRUE(Assign({"l2"}, "u1", "USER", false, "s1"));
  EXPECT_EQ(MetadataOf("l1"), R"({"site_id":"s1"})");
  EXPECT_EQ(MetadataOf("l2"), "");
  for (const auto& e : pub->Seen()) {
    EXPECT_EQ(e.topic, "license_create");
    EXPECT_EQ(e.json.find("site_id"), std::string::npos) << e.json;
  }
  // The answer carries the site the assignment holds.
  auto again = Assign({"l1"}, "v1", "VISITOR");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].SiteID, "s1");
}

TEST_F(CommonCommandTest, HeldCredentials) {
  Credential("p1", "pin_code", "1357", "pin-token-1");
  Holder("a1", "p1", "pin_code", "u1");

  // The holder's own: nothing changes.
  ASSERT_TRUE(Assign({"p1"}, "u1"));
  EXPECT_TRUE(Topics().empty());

  // Another's, without force: refused, nothing written.
  auto refused = Assign({"p1"}, "u2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_ASSET_HAS_BIND_USER", refused.error()));
  EXPECT_EQ(refused.error().Text(), "already assigned to u1");
  EXPECT_TRUE(Topics().empty());

  // With force: moved, its deletion published before its creation.
  auto moved = Assign({"p1"}, "u2", "USER", true);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(Topics(), (std::vector<std::string>{"pin_delete", "pin_create"}));
  auto held = Held("pin_code");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find(" p1 u2/USER"), std::string::npos) << held[0];
}

TEST_F(CommonCommandTest, UnknownIdsFailBeforeAnythingChanges) {
  Credential("q1", "qr_code", "qr-1", "qr-token-1");
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{"one unknown", {"q1", "nope"}}, {"repeated", {"q1", "q1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Assign(c.ids, "u1");
    ASSERT_FALSE(got);
    EXPECT_TRUE(pkg::error::CodeIs("CODE_NOT_EXIST", got.error()));
    EXPECT_EQ(got.error().Text(), "some assets not found");
    EXPECT_TRUE(Held("qr_code").empty());
    EXPECT_TRUE(Topics().empty());
  }
}

TEST_F(CommonCommandTest, UnassignCommand) {
  Credential("p1", "pin_code", "1111", "pin-token-1");
  Credential("l1", "license", "ZZ-1", "plate-token-1");
  Credential("free", "license", "ZZ-2", "plate-token-2");
  Holder("a1", "p1", "pin_code", "u1");
  Holder("a2", "l1", "license", "u1");

  // A free credential: nothing published, the answer shows it free.
  auto free = Deassign({"free"}, "u1", "USER");
  ASSERT_TRUE(free) << free.error().Text();
  ASSERT_EQ(free->size(), 1u);
  EXPECT_EQ((*free)[0].SubjectID.value_or(""), "");
  EXPECT_TRUE(Topics().empty());
  EXPECT_TRUE(logs.Has("unknown event id"));

  // Unknown: refused in the unassign step.
  auto unknown = Deassign({"nope"}, "u1", "USER");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_NOT_EXIST", unknown.error()));

  // The user-deletion path names the user but no subject type.
  auto gone = Deassign({"l1", "p1"}, "u1", "");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(Topics(), (std::vector<std::string>{"license_delete", "pin_delete"}));
  EXPECT_TRUE(Held("pin_code").empty());
  EXPECT_TRUE(Held("license").empty());
  for (const auto& a : *gone) EXPECT_EQ(a.SubjectID.value_or(""), "");
}

// Both see the credential free; the row lock lets only one assignment in.
TEST_F(CommonCommandTest, ConcurrentAssignmentsOfOneFreeCredentialGiveOneRow) {
  testing_support::Watchdog dog("concurrent assignments", std::chrono::seconds(20));
  constexpr int kCredentials = 8;
  for (int i = 0; i < kCredentials; ++i) Credential("c" + std::to_string(i), "license", "V" + std::to_string(i), "t" + std::to_string(i));
  std::atomic<int> ok{0}, refused{0};
  // Both have checked for a holder before either inserts, unless the lock orders them.
  seam->DelayStatements(R"(INSERT INTO "user_asset" )");
  for (int i = 0; i < kCredentials; ++i) {
    const std::string id = "c" + std::to_string(i);
    std::vector<std::thread> ts;
    for (const char* user : {"u1", "u2"}) {
      ts.emplace_back([&, id, user] {
        spec::models::AssignCommonAssetRequest req;
        req.UserID = user;
        req.UserType = "USER";
        lib::Error err = svc->AssignAsset(lib::Context(), id, req);
        if (!err) ++ok;
        else if (pkg::error::CodeIs("CODE_ASSET_HAS_BIND_USER", err)) ++refused;
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(ok.load(), kCredentials);
  EXPECT_EQ(refused.load(), kCredentials);
  EXPECT_EQ(Held("license").size(), static_cast<size_t>(kCredentials));
}

}  // namespace common_command_test
}  // namespace commands::common
