// The capture mode and its setup poller, on a sleeper that records each wait
// and a loopback door-access application that answers as scripted.
#include "internal/service/db_hook_service/hook_passer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/access_service/api/access_api.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {
namespace {

using namespace std::chrono_literals;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// A flag read, or nothing when it failed.
std::optional<bool> FlagOf(const lib::Result<bool>& r) { return r ? std::optional<bool>(*r) : std::nullopt; }

// Back-off waits return at once; each tick waits until the test lets it pass.
class TickSleeper final : public lib::Sleeper {
 public:
  // Cancellation has to wake the tick wait below, so a callback is registered first. It is
  // declared before the lock and therefore destroyed after the lock is released, which matters
  // because the callback takes mu_ too.
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    // The wait is recorded before blocking, so WaitTicking and Tick can tell that the poller has
    // reached this sleep.
    waits_.push_back(d);
    cv_.notify_all();
    // Returning false once ctx is cancelled is what ends a back-off loop whose queries keep
    // failing, because these sleeps take no time.
    if (d != HookPasserImpl::kTick) return !ctx.Done();
    // released_ is a count, not a signal, so a tick let through before the poller gets here is not
    // lost.
    cv_.wait(l, [&] { return ctx.Done() || released_ > 0; });
    // Cancellation wins over a released tick, which then stays unspent.
    if (ctx.Done()) return false;
    --released_;
    return true;
  }
  // Lets one tick pass, then waits until the poller sleeps for the next.
  bool Tick() {
    // Call this only after WaitTicking has succeeded. Before the first tick sleep the count is 0,
    // and that sleep alone would satisfy the wait although no tick had passed.
    std::unique_lock<std::mutex> l(mu_);
    // Counted under the same lock as the release: with one tick sleep recorded, the wait below
    // ends when the second appears, so the work between the two sleeps is finished and its results
    // can be checked.
    const size_t ticks = Ticks();
    ++released_;
    cv_.notify_all();
    return cv_.wait_for(l, 10s, [&] { return Ticks() > ticks; });
  }
  // Waits until the poller sleeps for its first tick.
  bool WaitTicking() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return Ticks() > 0; });
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard<std::mutex> l(mu_);
    return waits_;
  }

 private:
  // Call with mu_ held; it takes no lock itself, since the callers already own this non-recursive
  // mutex.
  size_t Ticks() const {
    return static_cast<size_t>(std::count(waits_.begin(), waits_.end(), HookPasserImpl::kTick));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> waits_;
  int released_ = 0;
};

class HookPasserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a database the tests are skipped, unless the environment demands one, in which case
    // they fail.
    if (!testing_support::TestDatabase()) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster";
    }
    db_ = data::testdb::OpenMigrated("hook_passer");
    ASSERT_TRUE(db_);
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    door_.Route("GET", "/api/v2/agent_proxy/pavix/status", [this](const PeerRequest&) {
      std::lock_guard<std::mutex> l(mu_);
      // With the queue empty the previous answer is served again. Before any Answer call last_ is
      // empty, so queries fail with 500.
      std::string next = answers_.empty() ? last_ : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      last_ = next;
      if (next.empty()) return PeerReply::Json(500, R"({"code":0})");
      // The answer becomes the data member of a success envelope: {"enabled":false} is sent as
      // {"code":1,"data":{"enabled":false}}.
      return PeerReply::Json(200, R"({"code":1,"data":)" + next + "}");
    });
  }

  // Answers in order ("" fails with 500); the last one repeats.
  void Answer(std::vector<std::string> answers) {
    // Replaces whatever has not been served yet; last_ stays, but is used only once the new queue
    // is empty.
    std::lock_guard<std::mutex> l(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  HookPasserImplPtr Make(const std::string& serve = "") {
    // Set before construction, because the mode is read from the properties at start.
    props_->Set(wrapper::prop::keys::kUserAssetServe, serve);
    service::access_service::api::AccessAPIOptions o;
    o.BaseURL = door_.Base();
    return NewHookPasserImpl(cfg_, service::access_service::api::NewAccessAPI(o),
                             {.props = props_, .sleeper = sleeper_});
  }
  // Keeps an absent setting (nullopt) apart from a stored false, which the tests rely on to see
  // whether anything was written.
  std::optional<bool> Stored(std::string_view key) { return *cfg_->GetBool(lib::Context(), key); }

  testing_support::LogCapture logs_;
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::string last_;
  // Declared after mu_, answers_ and last_, so it is destroyed before the members its route
  // handler uses.
  testing_support::HttpPeer door_;
  std::shared_ptr<TickSleeper> sleeper_ = std::make_shared<TickSleeper>();
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  lib::pg::DBPtr db_;
  data::cfgs::LocalConfigsPtr cfg_;
  testing_support::Watchdog dog_{"hook passer", 60s};
};

TEST_F(HookPasserTest, BrellinModeAllowsEveryEnabledContextAndNeverAsks) {
  auto p = Make("brellin");
  const lib::Context enabled = pkg::db_hook_helper::InitHookCtx(lib::Context());
  const lib::Context disabled = pkg::db_hook_helper::DisableHook(lib::Context());
  EXPECT_TRUE(p->AllowHook(enabled).second);
  EXPECT_FALSE(p->AllowHook(disabled).second);
  EXPECT_FALSE(p->AllowHook(lib::Context()).second);
  EXPECT_TRUE(p->GetVyrneLibStatus());
  EXPECT_TRUE(logs_.Has("hook enable states, vyrne_lib: true"));
  // Destroying the passer joins its poller, so the two checks below cannot miss a query or a wait
  // that comes late.
  p.reset();
  EXPECT_TRUE(door_.Requests().empty());
  EXPECT_TRUE(sleeper_->Waits().empty());
}

TEST_F(HookPasserTest, FirstQueryBacksOffWithoutEndThenTicksEvery600Seconds) {
  // Ten failures and then one success give eleven queries, ten back-off waits and one tick wait.
  std::vector<std::string> answers(10, "");
  answers.push_back(R"({"enabled":true,"is_migrate_end":true,"vyrne_enabled":false})");
  Answer(answers);
  auto p = Make();
  ASSERT_TRUE(sleeper_->WaitTicking());
  const auto waits = sleeper_->Waits();
  ASSERT_EQ(waits.size(), 11u);
  // The base doubles from 2 up to 256; the next step, 512, is cut to 300 and stays there.
  const std::vector<int> base = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (size_t i = 0; i < base.size(); ++i) {
    EXPECT_GE(waits[i], std::chrono::seconds(base[i])) << i;
    // Up to 9 seconds are added on top of the base, after the cap as well, so the last two waits
    // may reach 309.
    EXPECT_LE(waits[i], std::chrono::seconds(base[i] + 9)) << i;
  }
  EXPECT_EQ(waits[10], 600s);
  EXPECT_EQ(door_.Requests().size(), 11u);
  EXPECT_TRUE(p->getNexilPavixStatus());
  EXPECT_FALSE(p->GetVyrnePavixStatus());
  EXPECT_EQ(Stored("pavix-setup"), std::optional<bool>(true));
  // A carried false is stored as false, not left absent.
  EXPECT_EQ(Stored("vyrne-setup"), std::optional<bool>(false));
  EXPECT_TRUE(logs_.Has("hook enable states, nexil_pavix: true, vyrne_pavix: false"));
  // The last answer repeats, and the tick costs exactly one more query, the twelfth.
  ASSERT_TRUE(sleeper_->Tick());
  EXPECT_EQ(sleeper_->Waits().back(), 600s);
  EXPECT_EQ(door_.Requests().size(), 12u);
}

// Each row: the answer of a query (the first one, then one per tick), and
// the flags and stored settings after it; nullopt: the setting absent.
TEST_F(HookPasserTest, AnswersSetTheFlagsOnlyWithWhatTheyCarry) {
  struct Step {
    std::string answer;
    bool nexil;
    bool vyrne;
    // What this step alone wrote, since both settings are deleted before each later step.
    std::optional<bool> storedPavix;
    std::optional<bool> storedVyrne;
  };
  // The first flag is on only when enabled and is_migrate_end are both true. The first row shows
  // that the first answer is stored even though the flag was already false; later rows store only
  // a flag that changed. In the last row only the first flag changes, so "vyrne-setup" stays
  // absent.
  const std::vector<Step> steps = {
      {R"({"enabled":true,"is_migrate_end":false})", false, false, false, std::nullopt},
      // The same answer again: nothing changes, so nothing is stored.
      {R"({"enabled":true,"is_migrate_end":false})", false, false, std::nullopt, std::nullopt},
      // Without is_migrate_end the flag stays, whatever enabled says.
      {R"({"enabled":false})", false, false, std::nullopt, std::nullopt},
      {R"({"enabled":true,"is_migrate_end":true})", true, false, true, std::nullopt},
      {"", true, false, std::nullopt, std::nullopt},  // a failed tick changes nothing
      {R"({"vyrne_enabled":true})", true, true, std::nullopt, true},
      {R"({"enabled":false,"is_migrate_end":true,"vyrne_enabled":true})", false, true, false, std::nullopt},
  };
  Answer({steps[0].answer});
  auto p = Make();
  HookStatusPtr status = p;  // what the identity service reads
  ASSERT_TRUE(sleeper_->WaitTicking());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    if (i > 0) {
      // The poller is asleep here, so the answer can be swapped and the settings cleared without a
      // race; both must happen before the tick is let through.
      Answer({s.answer});
      ASSERT_FALSE(cfg_->DeleteConfig(lib::Context(), "pavix-setup"));
      ASSERT_FALSE(cfg_->DeleteConfig(lib::Context(), "vyrne-setup"));
      ASSERT_TRUE(sleeper_->Tick());
    }
    EXPECT_EQ(p->getNexilPavixStatus(), s.nexil);
    EXPECT_EQ(status->GetVyrnePavixStatus(), s.vyrne);
    EXPECT_EQ(Stored("pavix-setup"), s.storedPavix);
    EXPECT_EQ(Stored("vyrne-setup"), s.storedVyrne);
  }
  EXPECT_TRUE(logs_.Has("query pavix status failed"));
}

TEST_F(HookPasserTest, StoredFlagsSeedTheModeAtStartAndContextsAreChecked) {
  // Stored before Make, because the constructor seeds the flags from the settings.
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "pavix-setup", true));
  // No query can succeed, so a flag that is on can only have come from the stored setting.
  Answer({""});  // the door-access application is down
  auto p = Make();
  const lib::Context enabled = pkg::db_hook_helper::InitHookCtx(lib::Context());
  EXPECT_TRUE(p->AllowHook(enabled).second) << "capture runs before the first poll";
  EXPECT_FALSE(p->AllowHook(pkg::db_hook_helper::DisableHook(lib::Context())).second);
  EXPECT_FALSE(p->AllowHook(lib::Context()).second);
  EXPECT_FALSE(p->GetVyrnePavixStatus());
  EXPECT_EQ(FlagOf(p->getPavixStatusFromConfig()), std::optional<bool>(true));
  // Cleared, nothing allows.
  ASSERT_FALSE(p->setNexilPavixStatus(false));
  EXPECT_FALSE(p->AllowHook(enabled).second);
  // The setter has overwritten the stored true as well as the flag in memory.
  EXPECT_EQ(FlagOf(p->getPavixStatusFromConfig()), std::optional<bool>(false));
}

}  // namespace
}  // namespace service::db_hook_service
