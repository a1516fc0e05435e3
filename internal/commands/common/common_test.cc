// The common credential assign and unassign commands over the real store,
// with the column cipher on.
#include "internal/commands/common/common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/pkg/error/error.h"
#include "internal/service/common_asset_service/common_asset_fixture.h"
#include "internal/service/common_asset_service/common_asset_service_impl.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "testing/statement_gate.h"
#include "testing/watchdog.h"

namespace commands::common {
namespace common_command_test {

// Builds both commands over the fixture's service with default options. The helpers fill a fresh
// parameter record for each call, so no results carry over from one run to the next.
class CommonCommandTest : public common_asset_fixture::CommonAssetFixture {
 protected:
  void SetUp() override {
    CommonAssetFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before svc is used.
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
  // The subject type has no default here because one test passes an empty one.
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

  // One context for all calls of a test, including those made from several threads at once.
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
  // The answer carries the plain value and token, as they were given to Credential, and not the
  // stored column text.
  EXPECT_EQ(a.Value, "2468");
  EXPECT_EQ(a.Token, "pin-token-1");

  auto held = Held("pin_code");
  ASSERT_EQ(held.size(), 1u);
  // Looks for a part of the row's text, so whatever precedes the credential id is left open.
  EXPECT_NE(held[0].find(" p1 u1/USER"), std::string::npos) << held[0];
  auto events = pub->Seen();
  // Exactly one event: the command unassigns before it assigns even when the credential is free,
  // and that first call must publish nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "pin_create");
  EXPECT_NE(events[0].json.find(R"("user_id":"u1")"), std::string::npos) << events[0].json;
  EXPECT_NE(events[0].json.find(R"("user_asset_unique_id":"p1")"), std::string::npos) << events[0].json;
}

// Both calls pass "s1", and the command forwards it whatever the subject type; the difference
// between visitor and user is made behind AssignAsset.
TEST_F(CommonCommandTest, SiteIsWrittenForVisitorsOnly) {
  Credential("l1", "license", "AB-1", "plate-token-1");
  Credential("l2", "license", "AB-2", "plate-token-2");
  ASSERT_TRUE(Assign({"l1"}, "v1", "VISITOR", false, "s1"));
  ASSERT_TRUE(Assign({"l2"}, "u1", "USER", false, "s1"));
  EXPECT_EQ(MetadataOf("l1"), R"({"site_id":"s1"})");
  EXPECT_EQ(MetadataOf("l2"), "");
  // The site stays out of the published event even for the visitor, whose row does hold it.
  for (const auto& e : pub->Seen()) {
    EXPECT_EQ(e.topic, "license_create");
    EXPECT_EQ(e.json.find("site_id"), std::string::npos) << e.json;
  }
  // The answer carries the site the assignment holds.
  auto again = Assign({"l1"}, "v1", "VISITOR");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  // The repeat passed no site and wrote nothing, since v1 already holds l1; "s1" therefore comes
  // from the stored assignment.
  EXPECT_EQ((*again)[0].SiteID, "s1");
}

TEST_F(CommonCommandTest, HeldCredentials) {
  Credential("p1", "pin_code", "1357", "pin-token-1");
  // Seeds the holder without publishing, so the topics seen below come from the commands alone.
  Holder("a1", "p1", "pin_code", "u1");

  // The holder's own: nothing changes.
  ASSERT_TRUE(Assign({"p1"}, "u1"));
  EXPECT_TRUE(Topics().empty());

  // Another's, without force: refused, nothing written.
  auto refused = Assign({"p1"}, "u2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_ASSET_HAS_BIND_USER", refused.error()));
  // The text names the holder read under the lock, u1, not the subject who asked.
  EXPECT_EQ(refused.error().Text(), "already assigned to u1");
  EXPECT_TRUE(Topics().empty());

  // With force: moved, its deletion published before its creation.
  auto moved = Assign({"p1"}, "u2", "USER", true);
  ASSERT_TRUE(moved) << moved.error().Text();
  // The list covers the whole test so far, which also confirms that the two earlier calls
  // published nothing.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"pin_delete", "pin_create"}));
  auto held = Held("pin_code");
  // One row left means that the transfer ended u1's assignment and did not add a second beside it.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find(" p1 u2/USER"), std::string::npos) << held[0];
}

TEST_F(CommonCommandTest, UnknownIdsFailBeforeAnythingChanges) {
  Credential("q1", "qr_code", "qr-1", "qr-token-1");
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  // The first case puts a good id ahead of the bad one, so an assignment made before the check
  // would show up as a holder of q1. The second has only good ids and fails on the count, two
  // asked for against one row found.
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
  // value_or accepts a subject that is unset as well as one that is empty.
  EXPECT_EQ((*free)[0].SubjectID.value_or(""), "");
  EXPECT_TRUE(Topics().empty());
  // The unassignment really ran for the free credential: it logged this line where a held one
  // would have published its deletion.
  EXPECT_TRUE(logs.Has("unknown event id"));

  // Unknown: refused in the unassign step.
  auto unknown = Deassign({"nope"}, "u1", "USER");
  ASSERT_FALSE(unknown);
  // The first step lets the unknown id through, as it does not count rows, so this code comes from
  // DeassignAsset.
  EXPECT_TRUE(pkg::error::CodeIs("CODE_NOT_EXIST", unknown.error()));

  // The user-deletion path names the user but no subject type.
  auto gone = Deassign({"l1", "p1"}, "u1", "");
  ASSERT_TRUE(gone) << gone.error().Text();
  // Topics follow the order of the ids in the call, l1 before p1, and not the order in which the
  // holders were seeded.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"license_delete", "pin_delete"}));
  EXPECT_TRUE(Held("pin_code").empty());
  EXPECT_TRUE(Held("license").empty());
  for (const auto& a : *gone) EXPECT_EQ(a.SubjectID.value_or(""), "");
}

// Both see the credential free; the row lock lets only one assignment in.
TEST_F(CommonCommandTest, ConcurrentAssignmentsOfOneFreeCredentialGiveOneRow) {
  // Bounds the test, since two assignments waiting on each other would otherwise hang in join.
  testing_support::Watchdog dog("concurrent assignments", std::chrono::seconds(20));
  constexpr int kCredentials = 8;
  for (int i = 0; i < kCredentials; ++i) Credential("c" + std::to_string(i), "license", "V" + std::to_string(i), "t" + std::to_string(i));
  // An error with any other code is counted in neither, so it shows up as a total below
  // kCredentials.
  std::atomic<int> ok{0}, refused{0};
  // Both have checked for a holder before either inserts, unless the lock orders them.
  seam->DelayStatements(R"(INSERT INTO "user_asset" )");
  for (int i = 0; i < kCredentials; ++i) {
    const std::string id = "c" + std::to_string(i);
    std::vector<std::thread> ts;
    // The users must differ: a second call by the same user would find its own assignment and
    // count as a success, not a refusal.
    for (const char* user : {"u1", "u2"}) {
      ts.emplace_back([&, id, user] {
        auto got = Assign({id}, user);
        if (got) ++ok;
        else if (pkg::error::CodeIs("CODE_ASSET_HAS_BIND_USER", got.error())) ++refused;
      });
    }
    for (auto& t : ts) t.join();
  }
  // Each of the 8 credentials gives one winner and one refusal, so 16 calls make 8 and 8, with 8
  // rows held.
  EXPECT_EQ(ok.load(), kCredentials);
  EXPECT_EQ(refused.load(), kCredentials);
  EXPECT_EQ(Held("license").size(), static_cast<size_t>(kCredentials));
}

// Two writers of one credential, the first held at its statement while the
// second runs: one credential row, one holder, and the second gets the
// refusal its path gives when it comes second.
TEST_F(CommonCommandTest, RacesOnOneCredential) {
  testing_support::Watchdog dog("credential races", std::chrono::seconds(60));
  ASSERT_TRUE(configs->CreateUserAssetConfig(lib::Context(), {"common", "cs", {""}}));
  auto gate = std::make_shared<testing_support::StatementGate>();
  // The hook holds its own reference to the gate, so the gate lives as long as the hook can be
  // called.
  seam->before = [gate](const lib::Context& c, std::string_view sql) {
    lib::IgnoreError(gate->Intercept(c, nullptr, sql, {}), "the gate only ever holds");
  };
  using Writer = std::function<lib::Error()>;
  // Hides the fixture's command of the same name inside this test. The writer it returns runs
  // later, so it copies the id and user instead of referring to the arguments.
  auto assign = [this](const std::string& id, const std::string& user) -> Writer {
    return [this, id, user] {
      auto got = Assign({id}, user);
      return got ? lib::Error() : got.error();
    };
  };
  auto push = [this](const std::string& kind, const std::string& token, const std::string& user) -> Writer {
    return [this, kind, token, user] {
      model::bo::asset_bo::CommonAsset a;
      // Differs from the id of a credential stored beforehand: in "assign then push" the stored id
      // is "r3" and the pushed one "pushed-r3". One row at the end shows that the push met the
      // existing credential by something other than its id.
      a.UniqueId = "pushed-" + token;
      a.Token = token;
      a.Value = "V-" + token;
      a.UserID = user;
      a.UserType = "USER";
      a.Status = "active";
      a.Type = kind;
      auto got = kind == "license" ? svc->ProvisionLicenseData(ctx, {a}) : svc->ProvisionPinCodeData(ctx, {a});
      return got ? lib::Error() : got.error();
    };
  };
  // Makes a credential without naming a holder, so "create then create" ends with one row and no
  // assignment.
  auto create = [this](const std::string& kind, const std::string& token) -> Writer {
    return [this, kind, token] {
      spec::models::CreateCommonAssetRequest req;
      req.AssetType = spec::models::UserAssetType(kind);
      req.AssetValue = "V-" + token;
      req.AssetToken = token;
      auto got = svc->CreateAsset(ctx, req);
      return got ? lib::Error() : got.error();
    };
  };
  // The closing quote matters: without it this text would also match inserts into
  // "user_asset_common".
  constexpr char kAssignInsert[] = R"(INSERT INTO "user_asset" )";
  constexpr char kCredentialInsert[] = R"(INSERT INTO "user_asset_common")";
  struct Case {
    const char* name;
    const char* kind;
    const char* token;
    bool stored;         // the credential exists before the race
    const char* heldAt;  // the first writer's statement that is held
    Writer first, second;
    const char* holder;      // the one live holder after both; "" none
    const char* secondCode;  // the second's refusal; "" success
  };
  // The outcome depends on the second writer. An assignment without force is refused once u1 holds
  // the credential, a push moves it to u2, and a create is accepted after another create but
  // refused after a push.
  const Case cases[] = {
      {"assign then assign, no force", "license", "r1", true, kAssignInsert, assign("r1", "u1"), assign("r1", "u2"),
       "u1", "CODE_ASSET_HAS_BIND_USER"},
      {"push then assign", "license", "r2", true, kAssignInsert, push("license", "r2", "u1"), assign("r2", "u2"), "u1",
       "CODE_ASSET_HAS_BIND_USER"},
      {"assign then push", "license", "r3", true, kAssignInsert, assign("r3", "u1"), push("license", "r3", "u2"), "u2",
       ""},
      {"create then create", "pin_code", "r4", false, kCredentialInsert, create("pin_code", "r4"),
       create("pin_code", "r4"), "", ""},
      {"push then create", "pin_code", "r5", false, kAssignInsert, push("pin_code", "r5", "u1"),
       create("pin_code", "r5"), "u1", "CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Id and token are both set to the case's token, which is why assign("r1", ...) finds the row
    // and the query by token below finds it too.
    if (c.stored) Credential(c.token, c.kind, "V-" + std::string(c.token), c.token);
    gate->Arm(std::string(c.heldAt), "");
    lib::Error firstErr, secondErr;
    // Each writer stores its error in its own variable, and both are read only after the race has
    // returned.
    testing_support::RaceAtGate(*gate, *db, [&] { firstErr = c.first(); }, [&] { secondErr = c.second(); });
    EXPECT_FALSE(firstErr) << firstErr.Text();
    // Tests the first character: an empty code means that the second writer must succeed.
    if (*c.secondCode)
      EXPECT_TRUE(pkg::error::CodeIs(c.secondCode, secondErr)) << (secondErr ? secondErr.Text() : "success");
    else
      EXPECT_FALSE(secondErr) << secondErr.Text();

    auto& t = q.UserAssetCommon;
    // The token column holds enciphered text, so the plain token has to go through the same cipher
    // before it can be compared.
    auto rows = t.Where(t.Token.Eq(service::common_asset_service::CommonCipher(c.token)), t.Type.Eq(c.kind)).Find();
    ASSERT_TRUE(rows);
    // The next cases still run: each shows its own path.
    if (rows->size() != 1u) {
      ADD_FAILURE() << rows->size() << " credential rows";
      continue;
    }
    auto& ua = q.UserAsset;
    auto holders = ua.Where(ua.AssetId.Eq((*rows)[0].UniqueID)).Pluck(ua.UserID);
    ASSERT_TRUE(holders);
    // Comparing whole lists also catches a second live holder, not just a wrong one.
    EXPECT_EQ(*holders, *c.holder ? std::vector<std::string>{c.holder} : std::vector<std::string>{});
  }
}

// The assignment is committed before the answer is built; a stalled
// directory only costs the answer its holder records.
TEST_F(CommonCommandTest, AStalledDirectoryDoesNotFailACommittedAssignment) {
  testing_support::Watchdog dog("stalled directory", std::chrono::seconds(30));
  Credential("p1", "pin_code", "9753", "pin-token-1");
  // The directory never answers this call, so only the command's own time-out can end the wait.
  tovel.Peer().Never("user_getUserListByUniqueIds");
  CommonAssetCommandOptions o;
  // A run lists the ids twice, before and after the assignment, so waiting costs about 2 x 200 ms
  // at worst, far below the 4 s limit checked later.
  o.DirectoryTimeout = std::chrono::milliseconds(200);
  auto bounded = NewAssignCommonAssetCommand(svc, o);
  AssignCommonAssetCommandParams p;
  p.AssetIds = {"p1"};
  p.SubjectId = "u1";
  p.SubjectType = "USER";
  const auto start = std::chrono::steady_clock::now();
  auto got = bounded->Run(ctx, p);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  // The subject id comes from the assignment row and so survives the missing directory record.
  EXPECT_EQ((*got)[0].SubjectID.value_or(""), "u1");
  // Well inside the directory client's own call time-out (5 s here, 30 s live).
  EXPECT_LT(took, std::chrono::seconds(4));
  auto held = Held("pin_code");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find(" p1 u1/USER"), std::string::npos) << held[0];
  // Shows that the lookup was attempted and given up, and not simply left out of the run.
  EXPECT_TRUE(logs.Has("holders' directory records left out"));
}

}  // namespace common_command_test
}  // namespace commands::common
