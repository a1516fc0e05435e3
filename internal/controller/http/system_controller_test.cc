/*
 * Exercises the system controller from two sides: its operations as HTTP requests through a
 * RestFront over a migrated test database, and its start timers on fake time. The first fixture
 * joins the controller to stored settings, a cleanup command that blocks until released and an
 * event recorder. The second builds controllers directly, from properties that each test sets
 * beforehand. Manual cleanup goes on after its answer, so those tests read its outcome from
 * captured log lines and from counters in the fake commands. A blocked run has to be released
 * before the controller is dropped, because dropping it waits for its runs.
 */
#include "internal/controller/http/system_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/commands/cleanup_commands/cleanup_commands.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/vault/vault.h"
#include "internal/event/pub/pub.h"
#include "internal/server/http/privileges.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/spec/restapi/operations/test/test.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/service/user_resource_cleanup_service/user_resource_cleanup_service.h"
#include "testing/fake_clock.h"
#include "testing/fake_timers.h"
#include "testing/log_capture.h"
#include "testing/refusing_seam.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace controller::http {
namespace system_controller_test {

using namespace std::chrono_literals;
using server::http::rest::testfront::RestFront;
using server::http::rest::testfront::TestAPISwitch;
using server::http::testutil::RawResponse;
namespace keys = wrapper::prop::keys;

// Cuts the newlines at the end so that a body compares with a plain literal: for "{}" and a
// newline the last other character is at index 1, so two characters are kept. When nothing else is
// in the body, npos + 1 wraps to 0 and the result is empty.
std::string Trimmed(const RawResponse& r) { return r.body.substr(0, r.body.find_last_not_of('\n') + 1); }

// Waits (briefly, never for seconds of real work) until the log holds the text.
bool LogShows(const testing_support::LogCapture& logs, std::string_view text) {
  // The log is looked at before each sleep, so a line already there costs no wait. A text that
  // never comes ends the loop after 2000 sleeps of at least 1 ms, about two seconds or more.
  for (int i = 0; i < 2000; ++i) {
    if (logs.Has(text)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Gives the settings constant key material, so a test needs no stored or generated secret.
struct SettingsVault final : data::vault::VaultService {
  lib::Result<std::string> GetLDBIV() override { return std::string("0123456789abcdef0123456789abcdef"); }
  lib::Result<std::string> GetLDBKey() override { return std::string("fedcba9876543210fedcba9876543210"); }
  lib::Result<std::string> GetPQIV() override { return std::string("unused"); }
  lib::Result<std::string> GetPQKey() override { return std::string("unused"); }
};

// Runs block until released; a run that overlaps one refuses as the real
// command's guard does.
class BlockingCleanupCommand final : public commands::cleanup_commands::CleanupCommand {
 public:
  // The wait below gives up the mutex, and that is what lets a second call in to find running_ set
  // and be refused. If the lock were held throughout, the overlap would queue instead of failing.
  lib::Result<commands::cleanup_commands::CleanupStats> ExecuteAll(const lib::Context&) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_) return lib::Fail(lib::NewError("cleanup already running"));
    running_ = true;
    ++started_;
    // WaitStarted and blocked runs wait on the same condition variable, so all waiters are woken
    // and each checks its own predicate.
    cv_.notify_all();
    // released_ is not set back, so a run that starts after Release() passes straight through, and
    // a release that comes before the wait is not lost.
    cv_.wait(lock, [this] { return released_; });
    running_ = false;
    return commands::cleanup_commands::CleanupStats{};
  }
  // One task with counts and one with zeros, so the stats test can see how each is written.
  commands::cleanup_commands::CleanupStats GetLastResults() const override {
    commands::cleanup_commands::CleanupStats s;
    s.LastRunTimestamp = 1700000123;
    s.LastRunDuration = 42;
    s.Tasks["orphan_nfc"] = {.Checked = 7, .Cleaned = 2};
    s.Tasks["orphan_face"] = {.Checked = 0, .Cleaned = 0};
    return s;
  }
  // Waits up to five seconds for the n-th accepted run. The count is of starts so far, not of runs
  // in progress, and a refused overlap does not add to it.
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return started_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool released_ = false;
  int started_ = 0;
};

struct PublishedEvent {
  std::string topic;
  std::string json;
};

// Encodes the payload at once and keeps the text, so a test compares the JSON as it stood when
// published. A failed encoding is kept as its error text and then shows up in the comparison.
struct EventRecorder final : ::event::pub::EventPub {
  std::mutex mu;
  std::vector<PublishedEvent> seen;
  lib::Error Pub(const lib::Context&, std::string_view topic, const ::event::pub::Payload& payload) override {
    auto json = payload.Encode();
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({std::string(topic), json ? *json : json.error().Text()});
    return {};
  }
  // Gives a copy taken under the lock, so the caller can look through it while more events arrive.
  std::vector<PublishedEvent> Items() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

struct CountingCleanup final : service::user_resource_cleanup_service::UserResourceCleanupService {
  std::mutex mu;
  int runs = 0;
  // Empty means success; once a test sets it, each run is counted and then fails with it.
  lib::Error err;
  lib::Error CleanUserResources(const lib::Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++runs;
    return err;
  }
  int Runs() {
    std::lock_guard<std::mutex> lock(mu);
    return runs;
  }
};

// ---- the operations through the assembled front, on the test database

class SystemControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing database skips the test, except where one is required: there it fails, so such a
    // run cannot pass by skipping everything. Both ways leave before the front is built.
    if (!testing_support::TestDatabase()) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster";
    }
    // The database is opened with this seam, through which a test can have a statement refused
    // later by arming it with a word such as "INSERT".
    seam_ = std::make_shared<testing_support::RefusingSeam>();
    db_ = data::testdb::OpenMigrated("system_controller_test", 0, seam_);
    ASSERT_TRUE(db_);
    auto cfg = data::cfgs::ProvideLocalConfigs(db_, props_, vault_);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg_ = *cfg;
    front_ = std::make_unique<RestFront>(Bound());
  }
  // The controller over the settings, the blocking command and the recorder.
  Controllers Bound() {
    SystemControllerDeps deps;
    deps.localConfigs = cfg_;
    deps.cleanupCommand = command_;
    deps.eventPub = pub_;
    SystemControllerOptions o;
    // Without properties of its own the controller would read the process-wide ones, and the
    // outcome would hang on the state of the process.
    o.props = std::make_shared<wrapper::prop::PropsImpl>();
    // No test of this fixture advances these timers, so no start timer fires among the requests.
    o.timers = timers_;
    Controllers c;
    c.SystemController = NewSystemController(std::move(deps), std::move(o));
    return c;
  }
  void TearDown() override {
    // A blocked run ignores its context and ends only by this release. Without it, a test that
    // stopped early would hang when the front and its controller are dropped. Releasing twice does
    // no harm.
    command_->Release();
    front_.reset();
  }

  // Declared first, so it exists before the other members are built and is destroyed after them.
  testing_support::LogCapture logs_;
  wrapper::prop::PropsImpl props_;
  SettingsVault vault_;
  std::shared_ptr<testing_support::RefusingSeam> seam_;
  lib::pg::DBPtr db_;
  data::cfgs::LocalConfigsPtr cfg_;
  std::shared_ptr<BlockingCleanupCommand> command_ = std::make_shared<BlockingCleanupCommand>();
  std::shared_ptr<EventRecorder> pub_ = std::make_shared<EventRecorder>();
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>();
  std::unique_ptr<RestFront> front_;
};

TEST_F(SystemControllerTest, SetupOnceThenRefused) {
  RawResponse first = front_->Send("POST", "/api/v1/setup");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  EXPECT_TRUE(logs_.Has("User Radidi setup completed"));
  RawResponse again = front_->Send("POST", "/api/v1/setup");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Trimmed(again), R"({"code":"CODE_ALREADY_SETUPED","msg":"vyrne already setup"})");
}

// A setup whose flag was not stored must not answer as done.
TEST_F(SystemControllerTest, SetupThatWasNotStoredIsAnError) {
  // One refusal is expected from one arming: the setup further down succeeds without any
  // disarming.
  seam_->Arm("INSERT");
  RawResponse refused = front_->Send("POST", "/api/v1/setup");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("\"code\":\"CODE_USER_RADIDI_ERROR\""), std::string::npos) << refused.body;
  EXPECT_FALSE(logs_.Has("User Radidi setup completed"));
  // Nothing was kept: the next setup is the first.
  EXPECT_EQ(front_->Send("POST", "/api/v1/setup").status, 200);

  // Now reading the flag fails. The state is unknown, so neither 409 for "already setup" nor 200
  // for a new setup may be answered.
  seam_->Arm("SELECT");
  RawResponse unread = front_->Send("POST", "/api/v1/setup");
  EXPECT_EQ(unread.status, 500) << unread.body;
}

// These requests must be answered although Bound() leaves the device, keyvane and face services
// null.
TEST_F(SystemControllerTest, FixedAnswers) {
  RawResponse check = front_->Send("GET", "/api/v1/check");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(Trimmed(check), R"({"code":"CODE_SUCCESS"})");
  // The false single-admin flag is left out, as the record writes it.
  RawResponse status = front_->Send("GET", "/api/dorvik/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(Trimmed(status),
            R"({"data":{"counts":{"limited_admins":0,"owner":0,"super_admins":0,"users":0}}})");
  // The operations whose services do not exist yet keep the default answer.
  EXPECT_EQ(front_->Send("GET", "/api/v1/info").status, 501);
}

TEST_F(SystemControllerTest, TriggerCleanupAnswersAtOnceAndAnOverlapIsLogged) {
  // A named object, so that it lasts until the end of the test and covers each request to the test
  // operations.
  TestAPISwitch on;
  RawResponse first = front_->Send("POST", "/api/v1/test/trigger-cleanup");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Trimmed(first), R"({"code":"CODE_SUCCESS"})");
  EXPECT_TRUE(logs_.Has("Manual cleanup triggered via API"));
  // The command is still blocked here, which shows that the 200 came before the run's end. It also
  // makes certain that the second trigger is the one refused.
  ASSERT_TRUE(command_->WaitStarted(1)) << "the run goes on after the answer";

  // The overlap is answered with 200 as well, since the refusal happens in the background; only
  // the log tells of it, hence the polling on the next line.
  EXPECT_EQ(front_->Send("POST", "/api/v1/test/trigger-cleanup").status, 200);
  ASSERT_TRUE(LogShows(logs_, "Manual cleanup execution failed: cleanup already running"));
  for (const auto& line : logs_.Lines()) {
    if (line.message.find("execution failed") != std::string::npos) {
      EXPECT_EQ(line.level, lib::log::Level::kWarning);
    }
  }
  // Must be checked before the release: the first run is still blocked and the second was refused,
  // so neither may have logged a completion.
  EXPECT_FALSE(logs_.Has("Manual cleanup execution completed"));

  command_->Release();
  EXPECT_TRUE(LogShows(logs_, "Manual cleanup execution completed"));
}

// Every run blocks until its context ends; counts starts and cancelled ends.
class StuckCleanupCommand final : public commands::cleanup_commands::CleanupCommand {
 public:
  lib::Result<commands::cleanup_commands::CleanupStats> ExecuteAll(const lib::Context& ctx) override {
    started_.fetch_add(1);
    // As a statement stuck on its connection: only the context ends it.
    if (ctx.WaitFor(1h)) cancelled_.fetch_add(1);
    // The ended context's error becomes the run's failure, and the test counts its text, "context
    // canceled", in the log.
    return lib::Fail(ctx.Err());
  }
  commands::cleanup_commands::CleanupStats GetLastResults() const override { return {}; }
  // Atomic because the executor's workers add to them while the test thread polls.
  std::atomic<int> started_{0}, cancelled_{0};
};

// Manual runs go to a bounded executor: a burst of triggers starts no thread
// per call, the surplus is dropped and logged, and dropping the controller
// ends the runs in progress through their context.
TEST_F(SystemControllerTest, TriggerCleanupIsBoundedAndEndsWithTheController) {
  auto command = std::make_shared<StuckCleanupCommand>();
  SystemControllerDeps deps;
  deps.cleanupCommand = command;
  SystemControllerOptions o;
  o.props = std::make_shared<wrapper::prop::PropsImpl>();
  o.timers = timers_;
  auto controller = NewSystemController(std::move(deps), std::move(o));
  auto trigger = [&] {
    // Even a dropped trigger gets a responder, so the caller does not learn of the drop from a
    // null answer.
    EXPECT_NE(controller->TriggerCleanup(::spec::restapi::operations::test::TriggerCleanupParams{}), nullptr);
  };
  // The triggers go one at a time, each waiting for its run to start. Fired together, a run might
  // still be queued when the burst begins, and the number of dropped ones would vary.
  for (int running = 1; running <= 2; ++running) {
    trigger();
    for (int i = 0; i < 5000 && command->started_ < running; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(command->started_, running);
  }
  // Both workers are held: one more waits, the rest are dropped.
  for (int i = 0; i < 4; ++i) trigger();
  // Six triggers in all: two runs hold the workers and one waits, so 6 - 3 = 3 are dropped.
  EXPECT_EQ(command->started_, 2);
  EXPECT_EQ(logs_.Count("Manual cleanup dropped"), 3u);
  // The counters are read right after this without waiting, so the reset has to return only once
  // all three accepted runs have ended.
  controller.reset();
  EXPECT_EQ(command->started_, 3) << "the waiting run still runs, under the ended context";
  EXPECT_EQ(command->cancelled_, 3);
  EXPECT_EQ(logs_.Count("Manual cleanup execution failed: context canceled"), 3u);
}

TEST_F(SystemControllerTest, CleanupStatsShowTheLastResults) {
  TestAPISwitch on;
  RawResponse stats = front_->Send("GET", "/api/v1/test/cleanup-stats");
  EXPECT_EQ(stats.status, 200);
  // Counts of zero are left out, so orphan_face becomes {} while orphan_nfc shows 7 and 2. The
  // tasks come in name order, although the command sets orphan_nfc first.
  EXPECT_EQ(Trimmed(stats),
            R"({"code":"CODE_SUCCESS","data":{"last_run_duration_ms":42,"last_run_timestamp":1700000123,)"
            R"("tasks":{"orphan_face":{},"orphan_nfc":{"checked":7,"cleaned":2}}}})");
}

// The privilege check refuses remote callers before any binding, here too.
TEST_F(SystemControllerTest, RemoteCallersAreRefused) {
  TestAPISwitch on;
  auto api = server::http::rest::NewSwaggerAPISpec();
  ASSERT_TRUE(api);
  auto privileges = server::http::NewSwaggerPrivilegesMiddleware(nullptr, (*api)->Context(), nullptr);
  // The front gets the same API object whose context the privilege check uses, and a controller of
  // its own from Bound().
  RestFront guarded(Bound(),
                    {[privileges](server::http::Handler next) { return privileges->Wrap(std::move(next)); }}, *api);
  const std::string refused = R"({"code":"CODE_UNAUTHORIZED","msg":"user has no permission to access this resource"})";
  for (const char* target : {"/api/v1/check", "/api/v1/test/cleanup-stats"}) {
    SCOPED_TRACE(target);
    // The forwarding header is what makes this caller remote; the same request without it passes
    // below.
    RawResponse remote = guarded.Send("GET", target, "X-Forwarded-For: 203.0.113.7\r\n");
    EXPECT_EQ(Trimmed(remote), refused);
    EXPECT_EQ(guarded.Send("GET", target).status, 200) << "the console itself passes";
  }
}

// ---- the two timers of the constructor, on fake time

class SystemTimersTest : public ::testing::Test {
 protected:
  // Properties have to be set before this call, because the constructor already decides which
  // timers to start.
  std::shared_ptr<SystemController> Make(bool restoreStart) {
    SystemControllerDeps deps;
    deps.eventPub = pub_;
    deps.userResourceCleanupService = withCleanup_ ? cleanup_ : nullptr;
    SystemControllerOptions o;
    o.props = props_;
    o.restoreStart = [restoreStart] { return restoreStart; };
    o.clock = clock_;
    o.timers = timers_;
    return NewSystemController(std::move(deps), std::move(o));
  }

  testing_support::LogCapture logs_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  // Shares the controller's clock, so timers and published time run on the same fake time. It must
  // stay below clock_, which its initializer reads.
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>(clock_);
  std::shared_ptr<EventRecorder> pub_ = std::make_shared<EventRecorder>();
  std::shared_ptr<CountingCleanup> cleanup_ = std::make_shared<CountingCleanup>();
  bool withCleanup_ = true;
};

TEST_F(SystemTimersTest, RestoreIsAnnouncedAfterAMinuteOnlyAfterARestore) {
  // With user events off the departed-user cleanup is not scheduled, which leaves the announcement
  // alone.
  props_->Set(keys::kUserEventEnabled, "false");
  // Kept in a variable, since a dropped controller cancels its timers and the empty list would
  // then prove nothing.
  auto plain = Make(false);
  timers_->Advance(60s);
  EXPECT_TRUE(pub_->Items().empty());

  auto restored = Make(true);
  // 59 s and then 1 s pin the delay to exactly 60 s.
  timers_->Advance(59s);
  EXPECT_TRUE(pub_->Items().empty());
  timers_->Advance(1s);
  auto items = pub_->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].topic, "data_changed");
  // The event carries whole seconds of the fake clock, which has not moved since the timer fired.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  EXPECT_EQ(items[0].json, R"({"timestamp":)" + std::to_string(now) + R"(,"reason":"restore"})");
}

TEST_F(SystemTimersTest, DepartedUserCleanupAfterARestore) {
  struct Case {
    const char* serve;
    bool events, debug, restore;
    std::chrono::seconds delay;  // 0: never runs
  };
  // The first three rows run: debug logging shortens the delay from 30 minutes to 60 s, and
  // "standard" behaves like an empty mode. Each of the last three takes away one condition: the
  // mode, the user events, the restore.
  const Case cases[] = {
      {"", true, true, true, 60s},
      {"", true, false, true, 30min},
      {"standard", true, false, true, 30min},
      {"brellin", true, true, true, 0s},
      {"", false, true, true, 0s},
      {"", true, true, false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serve) + (c.events ? " events" : "") + (c.debug ? " debug" : "") +
                 (c.restore ? " restore" : ""));
    props_->Set(keys::kUserAssetServe, c.serve);
    props_->Set(keys::kUserEventEnabled, c.events ? "true" : "false");
    props_->Set(keys::kLogDebug, c.debug ? "true" : "false");
    cleanup_->runs = 0;
    // The controller lives for one pass of the loop, so a timer left over from one case cannot
    // count in the next.
    auto ctrl = Make(c.restore);
    if (c.delay == 0s) {
      // Two hours lie well beyond the longest delay in the table, 30 minutes.
      timers_->Advance(2h);
      EXPECT_EQ(cleanup_->Runs(), 0);
      continue;
    }
    // For the 30 minute case nothing may have run at 29:59, and exactly one run at 30:00.
    timers_->Advance(c.delay - 1s);
    EXPECT_EQ(cleanup_->Runs(), 0);
    timers_->Advance(1s);
    EXPECT_EQ(cleanup_->Runs(), 1);
    EXPECT_TRUE(logs_.Has("CleanUserResources after self-restore (delay: "));
  }
  cleanup_->err = lib::NewError("directory down");
  props_->Set(keys::kUserAssetServe, "");
  props_->Set(keys::kUserEventEnabled, "true");
  auto failing = Make(true);
  // Debug is still on from the last case, so the delay is 60 s; an hour would cover the long delay
  // too.
  timers_->Advance(1h);
  EXPECT_TRUE(logs_.Has("CleanUserResources after self-restore failed: directory down"));
}

TEST_F(SystemTimersTest, WithoutTheCleanupServiceOnlyALineIsLogged) {
  withCleanup_ = false;
  props_->Set(keys::kUserEventEnabled, "true");
  auto ctrl = Make(true);
  // Read without advancing the time: the missing service is noticed while the controller is built.
  EXPECT_EQ(timers_->Delays(), std::vector<std::chrono::nanoseconds>{60s}) << "the announcement alone";
  EXPECT_EQ(logs_.Count("CleanUserResources after self-restore not scheduled"), 1u);
}

TEST_F(SystemTimersTest, NothingRunsAfterShutdownOrOnceTheControllerIsGone) {
  props_->Set(keys::kUserEventEnabled, "true");
  props_->Set(keys::kLogDebug, "true");
  auto stopped = Make(true);
  // The announcement and the cleanup are both pending, so the empty results below come from the
  // stop.
  EXPECT_EQ(timers_->Delays().size(), 2u);
  timers_->StopAll();
  timers_->Advance(1h);
  EXPECT_TRUE(pub_->Items().empty());
  EXPECT_EQ(cleanup_->Runs(), 0);

  // Fresh timers, so that the second half cannot pass merely because the first set was stopped.
  auto other = std::make_shared<testing_support::FakeTimers>(clock_);
  timers_ = other;
  auto dropped = Make(true);
  EXPECT_EQ(other->Delays().size(), 2u);
  dropped.reset();
  // Dropping the controller takes its timers off the list; they do not stay behind as callbacks
  // that do nothing.
  EXPECT_TRUE(other->Delays().empty());
  other->Advance(1h);
  EXPECT_TRUE(pub_->Items().empty());
  EXPECT_EQ(cleanup_->Runs(), 0);
}

}  // namespace system_controller_test
}  // namespace controller::http
