// PIN replacement through the assignment service over the real common
// credential service, its commands and store: what the subject and others
// hold after a replacement, after a refusal and after a request that ends
// part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "internal/commands/common/common.h"
#include "internal/pkg/error/error.h"
#include "internal/service/common_asset_service/common_asset_fixture.h"
#include "internal/service/user_radidi_service/user_radidi_service_impl.h"
#include "internal/spec/models/asset_action_request.h"
#include "testing/fake_credentials.h"
#include "testing/watchdog.h"

namespace service::user_radidi_service {
namespace replace_on_store_test {

struct Pin {
  std::string id, holder;  // holder "" for a free PIN
};

class ReplaceOnStoreTest : public common_asset_fixture::CommonAssetFixture {
 protected:
  void SetUp() override {
    CommonAssetFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Only the common kinds reach the store; the others are never called.
    auto deps = testing_support::FakeAssignmentDeps(std::make_shared<testing_support::CredentialStore>());
    deps.commonRadidIervice = svc;
    deps.assignCommonCommand = commands::common::NewAssignCommonAssetCommand(svc);
    deps.deAssignCommonCommand = commands::common::NewDeassignCommonAssetCommand(svc);
    assignment = NewUserRadidiService(q, std::move(deps));
  }

  // The store holds exactly these PINs; no topic, statement or log is left.
  void Given(const std::vector<Pin>& pins) {
    ASSERT_TRUE(db->Exec(lib::Context(), "DELETE FROM user_asset"));
    ASSERT_TRUE(db->Exec(lib::Context(), "DELETE FROM user_asset_common"));
    for (const auto& p : pins) {
      Credential(p.id, "pin_code", "24" + p.id, "token-" + p.id);
      if (!p.holder.empty()) Holder("ua-" + p.id, p.id, "pin_code", p.holder);
    }
    pub->Clear();
    std::lock_guard<std::mutex> l(seam->mu);
    seam->seen.clear();
  }
  lib::Result<UserAssets> AssignPin(const lib::Context& ctx, const std::string& id, bool force) {
    spec::models::AssetActionRequest r;
    r.AssetType = spec::models::UserAssetType("pin_code");
    r.AssetIds = std::vector<std::string>{id};
    r.ForceTransfer = force;
    return assignment->AssignAsset(ctx, r, "u1", "user", std::nullopt);
  }
  // "asset user/TYPE" of every live PIN assignment, in asset order.
  std::vector<std::string> Holders() {
    std::vector<std::string> out;
    for (const auto& row : Held("pin_code")) out.push_back(row.substr(row.find(' ') + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The statements seen since Given that are exactly text.
  int Statements(std::string_view text) {
    std::lock_guard<std::mutex> l(seam->mu);
    return static_cast<int>(std::count(seam->seen.begin(), seam->seen.end(), text));
  }

  UserRadidiServicePtr assignment;
};

TEST_F(ReplaceOnStoreTest, AReplacementIsOneTransaction) {
  struct Case {
    std::string name;
    std::vector<Pin> pins;
    std::string wanted;
    bool force;
    std::vector<std::string> holders, topics;
    std::string end;  // how the transaction ends
  };
  const std::vector<Case> cases = {
      {"a free PIN replaces the held one", {{"p1", "u1"}, {"p2", ""}}, "p2", false, {"p2 u1/USER"},
       {"pin_delete", "pin_create"}, "COMMIT"},
      {"the PIN already held is assigned again", {{"p1", "u1"}}, "p1", false, {"p1 u1/USER"},
       {"pin_delete", "pin_create"}, "COMMIT"},
      {"another's PIN moves when forced", {{"p1", "u1"}, {"p2", "u2"}}, "p2", true, {"p2 u1/USER"},
       {"pin_delete", "pin_delete", "pin_create"}, "COMMIT"},
      {"another's PIN refused: nothing changes", {{"p1", "u1"}, {"p2", "u2"}}, "p2", false,
       {"p1 u1/USER", "p2 u2/USER"}, {}, "ROLLBACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Given(c.pins);
    auto got = AssignPin(lib::Context(), c.wanted, c.force);
    if (c.end == "COMMIT") {
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].SubjectID.value_or(""), "u1") << "the answer reads inside the transaction";
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_ASSET_HAS_BIND_USER, got.error())) << got.error().Text();
    }
    EXPECT_EQ(Holders(), c.holders);
    EXPECT_EQ(Topics(), c.topics) << "published after the commit only";
    EXPECT_EQ(Statements("BEGIN"), 1);
    EXPECT_EQ(Statements(c.end), 1);
  }
}

// The request's deadline passes while the seam holds one statement of the
// assignment: before the new assignment row is written, or after it. Nothing
// changes: the subject keeps its PIN and another holder keeps theirs.
TEST_F(ReplaceOnStoreTest, TheGiveBackAfterADeadline) {
  testing_support::Watchdog dog("give-back after a deadline on the store", std::chrono::milliseconds(30000));
  struct Case {
    std::string name;
    std::vector<Pin> pins;
    std::string after;  // the statement after which the hold is armed; "" from the start
    std::string hold;   // the first statement from then on that starts so is held
    bool replaces;
  };
  const std::string insert = "INSERT INTO \"user_asset\"";
  const std::vector<Case> cases = {
      {"before the new assignment is written", {{"p1", "u1"}, {"p2", "u2"}}, "", insert, true},
      {"after the new assignment is written", {{"p1", "u1"}, {"p2", "u2"}}, insert, "SELECT", true},
      {"a transfer with no PIN held", {{"p2", "u2"}}, "", insert, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Given(c.pins);
    logs.Clear();
    std::atomic<bool> held{false};
    bool armed = c.after.empty();
    seam->before = [&](const lib::Context& ctx, std::string_view sql) {
      if (held) return;
      if (!armed) {
        armed = sql.starts_with(c.after);
        return;
      }
      if (!sql.starts_with(c.hold)) return;
      held = true;
      (void)ctx.WaitFor(std::chrono::seconds(10));
    };
    // Enough for the statements before the hold on a loaded machine (400 ms
    // was not, with builds beside the tests); the hold ends with it.
    auto [request, cancel] = lib::Context().WithTimeout(std::chrono::milliseconds(1500));
    auto got = AssignPin(request, "p2", true);
    cancel();
    seam->before = nullptr;
    ASSERT_TRUE(held) << "the deadline passed before the statement to hold";
    ASSERT_FALSE(got);
    EXPECT_TRUE(lib::Is(got.error(), lib::DeadlineExceeded())) << got.error().Text();
    std::vector<std::string> want = {"p2 u2/USER"};
    if (c.replaces) want.insert(want.begin(), "p1 u1/USER");
    EXPECT_EQ(Holders(), want);
    EXPECT_EQ(Topics(), std::vector<std::string>{});
    if (c.replaces) {
      EXPECT_EQ(logs.Count("restored pin_code [p1] to subject u1 after a failed assignment"), 1u);
    }
  }
}

}  // namespace replace_on_store_test
}  // namespace service::user_radidi_service
