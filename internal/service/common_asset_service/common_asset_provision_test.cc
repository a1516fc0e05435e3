// Full-set provisioning of PIN codes, licence plates and QR codes over the
// real store with the column cipher on; the fake directory for users and scopes.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/pkg/helper/helper.h"
#include "internal/service/common_asset_service/common_asset_fixture.h"
#include "internal/service/common_asset_service/common_asset_service_impl.h"
#include "testing/watchdog.h"

namespace service::common_asset_service {
namespace common_asset_provision_test {

using model::bo::asset_bo::CommonAsset;
using Items = std::vector<CommonAsset>;

constexpr char kPlateScope[] = "access:license-plate";
constexpr char kPinScope[] = "access:pin-code";

CommonAsset Item(const std::string& kind, const std::string& key, const std::string& token, const std::string& user,
                 const std::string& type = "USER", const std::string& value = "") {
  CommonAsset a;
  a.UniqueId = key;
  a.Token = token;
  a.UserID = user;
  a.UserType = type;
  a.Value = value;
  a.Status = "active";
  a.Type = kind;
  return a;
}

class ProvisionTest : public common_asset_fixture::CommonAssetFixture {
 protected:
  void SetUp() override {
    CommonAssetFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(configs->CreateUserAssetConfig(lib::Context(), {"common", "cs", {""}}));
    pub->Clear();
  }
  void TearDown() override {
    // Every token and value of these tests carries the marker.
    EXPECT_FALSE(logs.Has("sekret"));
    CommonAssetFixture::TearDown();
  }
  lib::Result<bool> Push(const std::string& kind, const Items& items) {
    if (kind == kKindLicense) return svc->ProvisionLicenseData(ctx, items);
    if (kind == kKindPinCode) return svc->ProvisionPinCodeData(ctx, items);
    return svc->ProvisionQrCodeData(ctx, items);
  }
  bool Changed(const std::string& kind, const Items& items) {
    auto got = Push(kind, items);
    EXPECT_TRUE(got) << got.error().Text();
    return got.value_or(false);
  }
  void Pavix(bool on) { ASSERT_FALSE(cfg->SetBool(ctx, "pavix-setup", on)); }

  lib::Context ctx;
};

TEST_F(ProvisionTest, IdenticalPushWritesNothing) {
  for (const std::string kind : {kKindLicense, kKindPinCode, kKindQrCode}) {
    SCOPED_TRACE(kind);
    Credential("c-" + kind, kind, "sekret-v", "sekret-t-" + kind);
    Holder("k-" + kind, "c-" + kind, kind, "u1");
    // The peer's letter case of the subject type does not count.
    const Items push{Item(kind, "k-" + kind, "sekret-t-" + kind, "u1", "user", "sekret-v")};
    seam->TakeWrites();
    ScopeCalls();
    auto got = Push(kind, push);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(*got);
    auto writes = seam->TakeWrites();
    // The PIN push always purges soft-deleted PIN assignments first.
    if (kind == kKindPinCode) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_NE(writes[0].find("deleted_at"), std::string::npos) << writes[0];
    } else {
      EXPECT_TRUE(writes.empty()) << writes.size() << " writes";
    }
    EXPECT_EQ(ScopeCalls(), 0u);
    EXPECT_TRUE(Topics().empty());
  }
}

TEST_F(ProvisionTest, EmptyPushWithAndWithoutPavixSetup) {
  const std::string stale = "sekret-stale";
  const std::string fresh = pkg::helper::Sha256("sekret-AB1cs");
  Credential("l1", "license", "sekret-AB1", stale);
  Holder("kl1", "l1", "license", "u1");
  Credential("p1", "pin_code", "", "sekret-pin1");
  Holder("kp1", "p1", "pin_code", "u1");
  // A Nexil-linked user's plate is not the console's to keep.
  Credential("l2", "license", "sekret-AB2", "sekret-l2");
  Holder("kl2", "l2", "license", "n1");
  Credential("lfree", "license", "sekret-AB3", "sekret-l3");
  Holder("kfree", "lfree", "license", "");

  Pavix(true);
  EXPECT_TRUE(Changed(kKindLicense, {}));  // n1's plate went
  EXPECT_FALSE(Changed(kKindPinCode, {}));
  EXPECT_EQ(Held("license"), (std::vector<std::string>{"kfree lfree /USER", "kl1 l1 u1/USER"}));
  EXPECT_EQ(Held("pin_code"), (std::vector<std::string>{"kp1 p1 u1/USER"}));
  EXPECT_EQ(TokenOf("l1"), fresh);
  EXPECT_EQ(Topics(), (std::vector<std::string>{"data_changed"}));

  Pavix(false);
  EXPECT_TRUE(Changed(kKindLicense, {}));
  EXPECT_TRUE(Changed(kKindPinCode, {}));
  // Unassigned rows and every credential row stay.
  EXPECT_EQ(Held("license"), (std::vector<std::string>{"kfree lfree /USER"}));
  EXPECT_TRUE(Held("pin_code").empty());
  EXPECT_EQ(Credentials("license"), 3);
  EXPECT_EQ(Credentials("pin_code"), 1);
  EXPECT_EQ(Topics(), (std::vector<std::string>{"data_changed", "data_changed"}));
  EXPECT_FALSE(Changed(kKindLicense, {}));
}

TEST_F(ProvisionTest, MovesCarryTheScope) {
  Credential("l1", "license", "sekret-A", "sekret-t1");
  Credential("l2", "license", "sekret-B", "sekret-t2");
  Holder("k1", "l1", "license", "u1");
  Holder("k2", "l2", "license", "u1");
  GrantScope("u1", kPlateScope);

  // k1 moves to u2; u1 still holds k2 and keeps the scope.
  EXPECT_TRUE(Changed(kKindLicense, {Item("license", "k1", "sekret-t1", "u2"), Item("license", "k2", "sekret-t2", "u1")}));
  EXPECT_EQ(Held("license"), (std::vector<std::string>{"k1 l1 u2/USER", "k2 l2 u1/USER"}));
  EXPECT_TRUE(HasScope("u2", kPlateScope));
  EXPECT_TRUE(HasScope("u1", kPlateScope));

  // u1's last plate goes, and with it the scope.
  EXPECT_TRUE(Changed(kKindLicense, {Item("license", "k1", "sekret-t1", "u2")}));
  EXPECT_FALSE(HasScope("u1", kPlateScope));
  EXPECT_TRUE(HasScope("u2", kPlateScope));

  // A PIN moved away from its only holder takes the holder's scope along.
  Credential("p1", "pin_code", "", "sekret-p1");
  Holder("kp", "p1", "pin_code", "u1");
  GrantScope("u1", kPinScope);
  EXPECT_TRUE(Changed(kKindPinCode, {Item("pin_code", "kp", "sekret-p1", "u3")}));
  EXPECT_EQ(Held("pin_code"), (std::vector<std::string>{"kp p1 u3/USER"}));
  EXPECT_FALSE(HasScope("u1", kPinScope));
  EXPECT_TRUE(HasScope("u3", kPinScope));
}

TEST_F(ProvisionTest, TokenAndUserChangedInOnePushEndWithTheNewUser) {
  for (const std::string kind : {kKindLicense, kKindPinCode, kKindQrCode}) {
    SCOPED_TRACE(kind);
    Credential("c-" + kind, kind, "sekret-v", "sekret-old-" + kind);
    Holder("k-" + kind, "c-" + kind, kind, "u1");
    EXPECT_TRUE(Changed(kind, {Item(kind, "k-" + kind, "sekret-new-" + kind, "u2", "USER", "sekret-w")}));
    auto held = Held(kind);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].substr(held[0].size() - 7), "u2/USER") << held[0];
    EXPECT_EQ(held[0].find("c-" + kind), std::string::npos) << "still the old credential: " << held[0];
    EXPECT_EQ(Credentials(kind), 2);
    // The next identical push finds nothing to do.
    EXPECT_FALSE(Changed(kind, {Item(kind, "k-" + kind, "sekret-new-" + kind, "u2", "USER", "sekret-w")}));
  }
}

TEST_F(ProvisionTest, ANewCredentialKeepsThePushedStatus) {
  // 0 is a value of its own here, not "leave it to the column default" (1).
  CommonAsset off = Item(kKindPinCode, "k-off", "sekret-off", "u1");
  off.Status = "inactive";
  EXPECT_TRUE(Changed(kKindPinCode, {Item(kKindPinCode, "k-on", "sekret-on", "u3"), off}));
  auto& t = q.UserAssetCommon;
  auto rows = t.Where(t.Type.Eq(kKindPinCode)).Find();
  ASSERT_TRUE(rows) << rows.error().Text();
  std::multiset<int64_t> statuses;
  for (const auto& r : *rows) statuses.insert(r.Status.Int());
  EXPECT_EQ(statuses, (std::multiset<int64_t>{0, 1}));
}

TEST_F(ProvisionTest, ANewPinReplacesTheSubjectsCurrentOneWhateverTheCase) {
  Credential("p1", "pin_code", "", "sekret-p1");
  Holder("k1", "p1", "pin_code", "v1", "VISITOR");
  EXPECT_TRUE(Changed(kKindPinCode, {Item("pin_code", "k1", "sekret-p1", "v1", "visitor"),
                                     Item("pin_code", "k2", "sekret-p2", "v1", "visitor")}));
  auto held = Held("pin_code");
  ASSERT_EQ(held.size(), 1u) << held[0];
  EXPECT_EQ(held[0].substr(0, 3), "k2 ");
  EXPECT_EQ(held[0].substr(held[0].size() - 10), "v1/VISITOR");

  // A known directory user is typed a user whatever the peer says (the
  // validator would drop a user pushed as a visitor).
  props->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, wrapper::prop::Value(false));
  EXPECT_TRUE(Changed(kKindPinCode, {Item("pin_code", "k3", "sekret-p3", "u1", "visitor")}));
  held = Held("pin_code");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].substr(0, 3), "k3 ");
  EXPECT_EQ(held[0].substr(held[0].size() - 7), "u1/USER");
}

// The directory is asked in batches the size the person validator uses; a
// known user in a later batch is still typed a user.
TEST_F(ProvisionTest, PinHoldersAreLookedUpInBatches) {
  props->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, wrapper::prop::Value(false));
  Items push;
  for (int i = 0; i < 401; ++i) {
    const std::string n = std::to_string(i);
    push.push_back(Item("pin_code", "k" + n, "sekret-" + n, i == 300 ? "u1" : "x" + n, "visitor"));
  }
  const size_t before = tovel.Count("user_getUserListByUniqueIds");
  EXPECT_TRUE(Changed(kKindPinCode, push));
  EXPECT_GE(tovel.Count("user_getUserListByUniqueIds") - before, 3u);
  auto& ua = q.UserAsset;
  auto row = ua.Where(ua.UniqueID.Eq("k300")).First();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->UserID + "/" + row->UserType, "u1/USER");
}

TEST_F(ProvisionTest, QrDeletionCounts) {
  Credential("q1", "qr_code", "sekret-q", "sekret-qt");
  Holder("kq", "q1", "qr_code", "u1");
  ScopeCalls();
  EXPECT_TRUE(Changed(kKindQrCode, {}));
  EXPECT_TRUE(Held("qr_code").empty());
  EXPECT_EQ(Credentials("qr_code"), 1);
  EXPECT_EQ(ScopeCalls(), 0u);
  EXPECT_EQ(Topics(), (std::vector<std::string>{"data_changed"}));
}

TEST_F(ProvisionTest, APersonTheValidatorDoesNotKnowIsDropped) {
  Credential("l1", "license", "sekret-G", "sekret-g");
  Holder("kg", "l1", "license", "ghost");
  EXPECT_TRUE(Changed(kKindLicense, {Item("license", "kg", "sekret-g", "ghost"),
                                     Item("license", "ku", "sekret-u", "u1", "USER", "sekret-U")}));
  auto held = Held("license");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].substr(0, 3), "ku ");
}

TEST_F(ProvisionTest, ARefusedStatementCountsNothing) {
  ScopeCalls();
  seam->refusing.Arm(R"(INSERT INTO "user_asset" )");
  auto got = Push(kKindLicense, {Item("license", "k1", "sekret-t1", "u1", "USER", "sekret-V")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
  EXPECT_TRUE(Held("license").empty());
  EXPECT_EQ(Credentials("license"), 0);  // the credential row went with the rollback
  EXPECT_EQ(ScopeCalls(), 0u);
  EXPECT_TRUE(Topics().empty());
  EXPECT_FALSE(HasScope("u1", kPlateScope));
  // Named by its unique id; its token and value are checked absent at the end.
  EXPECT_TRUE(logs.Has("create unique_id k1 failed"));

  // The next push stores it.
  EXPECT_TRUE(Changed(kKindLicense, {Item("license", "k1", "sekret-t1", "u1", "USER", "sekret-V")}));
  EXPECT_TRUE(HasScope("u1", kPlateScope));
}

// The verdicts over encrypted tokens, one push per case from the same stored
// plates (their holder types are compared as the peer sent them, in any
// letter case): p1 and p2 stored through the AES cipher, p3 stored in clear before the
// cipher was on (it reads back as itself, so it must compare as its plaintext,
// not as a ciphertext that no pushed token encrypts to).
TEST_F(ProvisionTest, VerdictsOverEncryptedAndClearStoredTokens) {
  const Items base{Item(kKindLicense, "k1", "sekret-t1", "u1"), Item(kKindLicense, "k2", "sekret-t2", "u2"),
                   Item(kKindLicense, "k3", "sekret-t3", "u3")};
  auto with = [&](size_t at, auto&& change) {
    Items push = base;
    change(push[at]);
    return push;
  };
  struct Case {
    const char* name;
    Items push;
    bool changed;
    std::vector<std::string> after;  // "holder user/TYPE token" of the live holders
  };
  const std::vector<std::string> same{"k1 u1/USER sekret-t1", "k2 u2/USER sekret-t2", "k3 u3/USER sekret-t3"};
  Items added = base;
  added.push_back(Item(kKindLicense, "k4", "sekret-t4", "n1"));
  const std::vector<Case> cases{
      {"unchanged", base, false, same},
      {"type differs only in letter case", with(0, [](CommonAsset& a) { a.UserType = "user"; }), false, same},
      {"clear-stored type in letter case", with(2, [](CommonAsset& a) { a.UserType = "User"; }), false, same},
      {"one token changed", with(1, [](CommonAsset& a) { a.Token = "sekret-t2b"; }), true,
       {"k1 u1/USER sekret-t1", "k2 u2/USER sekret-t2b", "k3 u3/USER sekret-t3"}},
      {"clear-stored holder changed", with(2, [](CommonAsset& a) { a.UserID = "n1"; }), true,
       {"k1 u1/USER sekret-t1", "k2 u2/USER sekret-t2", "k3 n1/USER sekret-t3"}},
      {"one added", added, true,
       {"k1 u1/USER sekret-t1", "k2 u2/USER sekret-t2", "k3 u3/USER sekret-t3", "k4 n1/USER sekret-t4"}},
      {"one removed", Items{base[0], base[2]}, true, {"k1 u1/USER sekret-t1", "k3 u3/USER sekret-t3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM user_asset"));
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM user_asset_common"));
    Credential("p1", kKindLicense, "", "sekret-t1");
    Credential("p2", kKindLicense, "", "sekret-t2");
    {
      auto aes = lib::ciphers::CIPHER();
      lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
      Credential("p3", kKindLicense, "", "sekret-t3");
      lib::ciphers::SetCIPHER(aes);
    }
    Holder("k1", "p1", kKindLicense, "u1");
    Holder("k2", "p2", kKindLicense, "u2");
    Holder("k3", "p3", kKindLicense, "u3");
    EXPECT_EQ(Changed(kKindLicense, c.push), c.changed);
    auto& ua = q.UserAsset;
    auto rows = ua.Where(ua.Type.Eq(kKindLicense)).Order(ua.UniqueID.Asc()).Find();
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> after;
    for (const auto& r : *rows) after.push_back(r.UniqueID + " " + r.UserID + "/" + r.UserType + " " + TokenOf(r.AssetId));
    EXPECT_EQ(after, c.after);
  }
  // Every line of these pushes went through the capture: no token in clear.
  EXPECT_GT(logs.Lines().size(), 0u);
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("sekret"), std::string::npos) << m;
}

// Two assignment rows under one key: the later row counts, whichever of them
// the store keeps first.
TEST_F(ProvisionTest, OfTwoRowsUnderOneKeyTheLaterCounts) {
  struct Case {
    const char* name;
    bool laterOnFirst;    // the later row holds the first credential
    bool rewriteEarlier;  // the earlier row is rewritten, so stored after the later one
  };
  const Case cases[] = {{"later row on the second credential, earlier rewritten", false, true},
                        {"later row on the first credential", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM user_asset"));
    ASSERT_TRUE(db->Exec(ctx, "DELETE FROM user_asset_common"));
    Credential("p1", kKindPinCode, "sekret-v1", "sekret-t1");
    Credential("p2", kKindPinCode, "sekret-v2", "sekret-t2");
    const Items first{Item(kKindPinCode, "k", "sekret-t1", "u1")}, second{Item(kKindPinCode, "k", "sekret-t2", "u2")};
    if (c.laterOnFirst) {
      Holder("k", "p2", kKindPinCode, "u2");
      Holder("k", "p1", kKindPinCode, "u1");
    } else {
      Holder("k", "p1", kKindPinCode, "u1");
      Holder("k", "p2", kKindPinCode, "u2");
    }
    if (c.rewriteEarlier) {
      ASSERT_TRUE(
          db->Exec(ctx, "UPDATE user_asset SET updated_at = now() WHERE id = (SELECT min(id) FROM user_asset)"));
    }
    // Compared with the row that counts, the push is unchanged: it writes
    // nothing but the purge of soft-deleted assignments, and moves no scope.
    seam->TakeWrites();
    ScopeCalls();
    EXPECT_FALSE(Changed(kKindPinCode, c.laterOnFirst ? first : second));
    EXPECT_EQ(seam->TakeWrites().size(), 1u);
    EXPECT_EQ(ScopeCalls(), 0u);
  }
}

// A failing ordered read of a stored set with a repeated key fails the push
// before anything is written: an empty stored set would create the pushed item.
TEST_F(ProvisionTest, AFailingOrderedReadOfTheStoredSetFailsThePush) {
  Credential("p1", kKindPinCode, "sekret-v1", "sekret-t1");
  Credential("p2", kKindPinCode, "sekret-v2", "sekret-t2");
  Holder("k", "p1", kKindPinCode, "u1");
  Holder("k", "p2", kKindPinCode, "u2");
  seam->TakeWrites();
  ScopeCalls();
  seam->refusing.Arm("ORDER BY");
  auto got = Push(kKindPinCode, {Item(kKindPinCode, "n", "sekret-t3", "u3")});
  ASSERT_FALSE(got);
  EXPECT_TRUE(lib::Is(got.error(), seam->refusing.refused)) << got.error().Text();
  EXPECT_EQ(seam->TakeWrites().size(), 1u);  // the purge of soft-deleted assignments alone
  EXPECT_EQ(ScopeCalls(), 0u);
  EXPECT_TRUE(Topics().empty());
}

// Without the per-kind lock both pushes would find the token new and the
// credential would end with two holders.
TEST_F(ProvisionTest, TwoPushesOfOneKindAtOnceLeaveNoDuplicate) {
  testing_support::Watchdog dog("concurrent pushes", std::chrono::seconds(30));
  // Both have looked the token up before either stores it, unless the lock orders them.
  seam->DelayStatements(R"(INSERT INTO "user_asset_common")");
  for (int round = 0; round < 4; ++round) {
    const std::string token = "sekret-shared-" + std::to_string(round);
    std::thread a([&] { EXPECT_TRUE(Push(kKindQrCode, {Item("qr_code", "ka" + std::to_string(round), token, "u1")})); });
    std::thread b([&] { EXPECT_TRUE(Push(kKindQrCode, {Item("qr_code", "kb" + std::to_string(round), token, "u2")})); });
    a.join();
    b.join();
    auto& t = q.UserAssetCommon;
    auto rows = t.Where(t.Token.Eq(CommonCipher(token))).Find();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << "round " << round;
    auto& ua = q.UserAsset;
    EXPECT_EQ(ua.Where(ua.AssetId.Eq((*rows)[0].UniqueID)).Count().value_or(-1), 1) << "round " << round;
  }
}

// The request ends as the push begins its create, after its delete
// committed: the push answers an error, yet the deletion is announced, so a
// later equal push that finds nothing to change leaves no sibling behind.
TEST_F(ProvisionTest, APushCutOffAfterACommittedWriteAnnouncesIt) {
  for (const std::string kind : {kKindLicense, kKindPinCode, kKindQrCode}) {
    SCOPED_TRACE(kind);
    Credential("c-" + kind, kind, "sekret-v", "sekret-t-" + kind);
    Holder("k-" + kind, "c-" + kind, kind, "n1");
    auto [cut, cancel] = ctx.WithCancel();
    seam->before = [&, cancel = cancel](const lib::Context&, std::string_view sql) {
      if (sql.starts_with("INSERT")) cancel();
    };
    const Items push{Item(kind, "k2-" + kind, "sekret-t2-" + kind, "u1", "USER", "sekret-v2")};
    lib::Result<bool> got = kind == kKindLicense   ? svc->ProvisionLicenseData(cut, push)
                            : kind == kKindPinCode ? svc->ProvisionPinCodeData(cut, push)
                                                   : svc->ProvisionQrCodeData(cut, push);
    seam->before = nullptr;
    ASSERT_FALSE(got);
    EXPECT_TRUE(lib::Is(got.error(), lib::Canceled())) << got.error().Text();
    EXPECT_TRUE(Held(kind).empty()) << ::testing::PrintToString(Held(kind));
    EXPECT_EQ(Topics(), (std::vector<std::string>{"data_changed"}));
  }
}

}  // namespace common_asset_provision_test
}  // namespace service::common_asset_service
