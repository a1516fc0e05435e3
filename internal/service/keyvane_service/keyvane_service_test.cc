// The pass service frame: mode tests, serial caching, schedules and jobs,
// holder links and the start-up token pass, on the test database with a
// fake directory (JSON-RPC and HTTP on loopback), a fake host service and
// an in-process pass cloud client. The jobs' calls of later operations are
// seen through the service's call seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/model/bo/message_box_bo/message_box_bo.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/message_box_service/message_box_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/tovel_rpc_service/tovel_rpc.h"
#include "lib/ciphers/ciphers.h"
#include "testing/fake_clock.h"
#include "testing/fake_host_service.h"
#include "testing/fake_identity_cloud_service.h"
#include "testing/fake_timers.h"
#include "testing/fake_tovel.h"
#include "testing/fake_tovel_client.h"
#include "testing/log_capture.h"
#include "testing/manual_sleeper.h"
#include "testing/recorder.h"
#include "testing/statement_gate.h"
#include "testing/watchdog.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::keyvane_service {
namespace {

using namespace std::chrono_literals;
namespace keys = wrapper::prop::keys;
using Strings = std::vector<std::string>;

// Refuses reads of a chosen setting and records the writes to the pass
// table with whether change capture was off for them.
class Seam final : public lib::pg::StatementSeam {
 public:
  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx*, std::string_view sql,
                       const lib::pg::Args& args) override {
    // Statements reach this hook from the service's own threads as well as from the test, so the
    // counters and the chosen key are touched only under the lock.
    std::lock_guard<std::mutex> l(mu_);
    if (sql.starts_with("UPDATE") && sql.find("user_radidi_keyvane") != std::string_view::npos) {
      // The hook state travels in the context of the statement itself. A context without one
      // counts as "capture on", so a writer that forgets to switch capture off shows up in the
      // list.
      auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
      passWrites_.push_back(hook && hook->Disabled() ? "capture off" : "capture on");
    }
    if (!sql.starts_with("SELECT")) return {};
    // Counting comes before the refusal below, so a refused read is counted too. A key counts
    // whenever it is bound as a string argument of a SELECT.
    for (const auto& a : args)
      if (auto* s = std::get_if<std::string>(&a)) ++reads_[*s];
    if (failKey_.empty()) return {};
    // Arguments hold the full stored key, so the short name a test gives, such as "pavix-setup",
    // is expanded before the comparison.
    for (const auto& a : args)
      if (auto* s = std::get_if<std::string>(&a); s && *s == data::cfgs::LocalConfigs::FullKey(failKey_))
        return lib::NewError("read refused");
    return {};
  }
  void FailReadsOf(std::string key) {
    std::lock_guard<std::mutex> l(mu_);
    failKey_ = std::move(key);
  }
  int Reads(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    // A key that was never read yields 0, because the map lookup inserts a zero entry.
    return reads_[data::cfgs::LocalConfigs::FullKey(key)];
  }
  Strings PassWrites() {
    std::lock_guard<std::mutex> l(mu_);
    return passWrites_;
  }

 private:
  std::mutex mu_;
  std::string failKey_;
  std::map<std::string, int> reads_;
  Strings passWrites_;
};

class RecordingPub final : public event::pub::EventPub {
 public:
  lib::Error Pub(const lib::Context&, std::string_view topic, const event::pub::Payload& payload) override {
    auto json = payload.Encode();
    // A payload that cannot be encoded is recorded as a marker text instead of being dropped, so a
    // comparison of the recorded items fails visibly.
    seen.Add(std::string(topic) + " " + (json ? *json : "<encode failed>"));
    return {};
  }
  testing_support::Recorder seen;
};

class FakeMessageBox final : public message_box_service::MessageBoxService {
 public:
  lib::Error PublishEvent(const lib::Context&, std::string_view name, const event::pub::Payload& data) override {
    auto json = data.Encode();
    // The event is recorded before the configured error is returned, so a refused publish is still
    // seen by the test.
    seen.Add(std::string(name) + " " + (json ? *json : "<encode failed>"));
    return fail;
  }
  testing_support::Recorder seen;
  // The default value means success. It has no lock of its own, so a test sets it before it starts
  // the call that publishes.
  lib::Error fail;
};

class KeyvaneServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a database the tests are skipped, unless the environment demands one. In that case
    // set-up goes on and the assertion on db_ below reports the failure.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    db_ = data::testdb::OpenMigrated("keyvane_service_test", 0, gate_);
    ASSERT_TRUE(db_);
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    {
      std::lock_guard<std::mutex> l(tovel_.Store().mu);
      tovel_.Store().ownerUserId = "owner-1";
      tovel_.Store().statusUserNum.ActiveNumber = 3;
      for (const char* id : {"u1", "u2"}) tovel_.Store().users[id].UserId = id;
    }
    directory_ = testing_support::DialFakeTovel(tovel_);
    tovelAPI_ = tovel_rpc_service::NewTovelAPI({.baseURL = tovel_.Http().Base(), .errorLine = [](std::string_view) {}});
    host_->SetSerials({"SN-1"});
  }

  // The fixture's members are read at the moment of the call. A test that wants another host,
  // sleeper, timer set, publisher or message box must replace the member first; a service built
  // earlier keeps what it was given.
  std::shared_ptr<KeyvaneServiceImpl> Make() {
    KeyvaneServiceDeps d;
    d.identityCloudService = cloud_;
    d.localConfigs = cfg_;
    d.host = host_;
    d.tovelUserRpc = directory_.user;
    d.eventPub = pub_;
    d.tovelRoleRpc = tovel_rpc_service::NewRoleService(directory_.rpcClient);
    d.messageBoxService = messageBox_;
    KeyvaneServiceOptions o;
    o.props = props_;
    // The query object gets a plain pointer to the database, so a service must be gone before db_
    // is. The tests ensure this by holding services as locals of the test body, which end before
    // the fixture's members do.
    o.q = data::query::Use(db_.get());
    o.clock = clock_;
    o.sleeper = sleeper_;
    o.cronSleeper = cronSleeper_;
    o.timers = timers_;
    o.tovelAPI = tovelAPI_;
    // Calls of later operations end up in calls_ by name and in order. The callback holds the
    // fixture itself, which is a second reason why no service may outlive the test.
    o.onCall = [this](std::string_view op) { calls_.Add(std::string(op)); };
    return NewKeyvaneServiceImpl(std::move(d), std::move(o));
  }

  // Text values must be passed as std::string: a bare literal would convert to bool and silently
  // choose this overload instead of the next one. A failed assertion here ends only the helper,
  // not the calling test.
  void Set(const std::string& key, bool v) { ASSERT_FALSE(cfg_->SetBool(ctx_, key, v)); }
  void Set(const std::string& key, const std::string& v) { ASSERT_FALSE(cfg_->SetString(ctx_, key, v)); }
  // Empties the whole settings table, so a case starts with every setting absent, which is not the
  // same as stored false. Enrolment and both setup flags have to be written again afterwards.
  void ClearSettings() { ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM leveldb")); }
  void Brellin(bool on) { props_->Set(keys::kUserAssetServe, on ? "brellin" : ""); }
  // The directory's scope requests ("POST /api/v2/user/u1/assignments/append").
  Strings ScopeRequests() {
    Strings out;
    for (const auto& r : tovel_.Http().Requests()) out.push_back(r.method + " " + r.Path());
    return out;
  }

  lib::Context ctx_;
  testing_support::LogCapture logs_;
  std::shared_ptr<Seam> seam_ = std::make_shared<Seam>();
  // Built around seam_, so seam_ has to be declared above it: members are initialised in the order
  // of their declaration.
  std::shared_ptr<testing_support::StatementGate> gate_ = std::make_shared<testing_support::StatementGate>(seam_);
  lib::pg::DBPtr db_;
  data::cfgs::LocalConfigsPtr cfg_;
  testing_support::FakeTovel tovel_;
  testing_support::FakeTovelClient directory_;
  tovel_rpc_service::ITovelAPIPtr tovelAPI_;
  std::shared_ptr<testing_support::FakeHostService> host_ = std::make_shared<testing_support::FakeHostService>();
  std::shared_ptr<testing_support::FakeIdentityCloudService> cloud_ =
      std::make_shared<testing_support::FakeIdentityCloudService>();
  std::shared_ptr<RecordingPub> pub_ = std::make_shared<RecordingPub>();
  std::shared_ptr<FakeMessageBox> messageBox_ = std::make_shared<FakeMessageBox>();
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  // Records the waits of the serial retries and of the spaced scope grants. The schedules wait on
  // cronSleeper_ instead, so moving schedule time does not disturb these records.
  std::shared_ptr<testing_support::FakeSleeper> sleeper_ = std::make_shared<testing_support::FakeSleeper>();
  // Built on the clock that Make() also hands to the service, so clock_ must be declared before
  // it.
  std::shared_ptr<testing_support::ManualSleeper> cronSleeper_ =
      std::make_shared<testing_support::ManualSleeper>(clock_);
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>();
  testing_support::Recorder calls_;
};

// ---- mode tests

TEST_F(KeyvaneServiceTest, QXModeAndCloudSyncSkipOverModesAndFlags) {
  struct Case {
    const char* name;
    bool brellin;
    // An empty optional leaves the setting absent, so a case can tell an unset flag from one
    // stored as false.
    std::optional<bool> pavix, vyrne;
    std::string failRead;  // a setting whose read fails
    bool qx, skip;
    // The start of the single log line expected from each call; an empty text demands that nothing
    // is logged at all.
    std::string qxLine, skipLine;
  };
  // QX mode needs three things: not brellin, and both flags read as not set. Cloud sync is skipped
  // outside brellin mode when either flag is set or cannot be read. An unreadable flag therefore
  // gives qx false and skip true, the cautious answer to both questions. In brellin mode isQXMode
  // still reads the pavix flag and logs its failure, while the skip check logs nothing.
  const Case cases[] = {
      {"neither setup: QX mode", false, std::nullopt, false, "", true, false, "", ""},
      {"pavix setup", false, true, false, "", false, true, "", "scene skipped: console is adopted (pavix:true vyrne:false)"},
      {"vyrne setup", false, false, true, "", false, true, "", "scene skipped: console is adopted (pavix:false vyrne:true)"},
      {"brellin, both set", true, true, true, "", false, false, "", ""},
      // Brellin mode never skips and reads nothing for it.
      {"brellin, pavix unreadable", true, std::nullopt, std::nullopt, "pavix-setup", false, false,
       "failed to get pavix setup: ", ""},
      {"pavix unreadable", false, std::nullopt, std::nullopt, "pavix-setup", false, true, "failed to get pavix setup: ",
       "scene skipped: failed to get pavix setup: "},
      {"vyrne unreadable", false, false, std::nullopt, "vyrne-setup", false, true, "failed to get vyrne setup: ",
       "scene skipped: failed to get vyrne setup: "},
  };
  // One line beginning with the text (and naming the refused read), or none.
  auto expectLine = [&](const std::string& line) {
    const auto messages = logs_.Messages();
    if (line.empty()) {
      EXPECT_EQ(messages, Strings{});
      return;
    }
    ASSERT_EQ(messages.size(), 1u) << line;
    // Only the start is compared, since the text of the underlying error follows it. For failures
    // the next check makes sure that this cause is really passed on.
    EXPECT_EQ(messages[0].rfind(line, 0), 0u) << messages[0];
    if (line.find("failed") != std::string::npos) {
      EXPECT_NE(messages[0].find("read refused"), std::string::npos);
    }
  };
  // One service serves all cases, which also shows that the mode is worked out anew on each call
  // and not fixed at construction.
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    Brellin(c.brellin);
    if (c.pavix) Set("pavix-setup", *c.pavix);
    if (c.vyrne) Set("vyrne-setup", *c.vyrne);
    seam_->FailReadsOf(c.failRead);
    logs_.Clear();
    EXPECT_EQ(svc->isQXMode(), c.qx);
    expectLine(c.qxLine);
    // The lines of the first call are dropped, so that the single line expected next can only come
    // from the skip check.
    logs_.Clear();
    EXPECT_EQ(svc->skipCloudKeyvaneSync("scene"), c.skip);
    expectLine(c.skipLine);
    seam_->FailReadsOf("");
  }
}

TEST_F(KeyvaneServiceTest, SupportNeedsTheVerdictAndTheProperty) {
  auto svc = Make();
  struct Case {
    std::optional<bool> stored;
    bool property;
    bool fail;
    bool want;
  };
  // Only a stored true together with the property set to "true" gives support. An absent verdict
  // counts as false without a log line, and an unreadable one counts as false with a line that
  // names the cause.
  const Case cases[] = {
      {true, true, false, true},          {true, false, false, false}, {false, true, false, false},
      {std::nullopt, true, false, false}, {true, true, true, false},
  };
  for (const auto& c : cases) {
    ClearSettings();
    if (c.stored) Set("support-keyvane", *c.stored);
    props_->Set(keys::kSupportKeyvane, c.property ? "true" : "false");
    seam_->FailReadsOf(c.fail ? "support-keyvane" : "");
    logs_.Clear();
    EXPECT_EQ(svc->SupportKeyvane(), c.want);
    EXPECT_EQ(logs_.Has("failed to get support keyvane: "), c.fail);
    EXPECT_EQ(logs_.Has("read refused"), c.fail);
  }
  seam_->FailReadsOf("");
}

TEST_F(KeyvaneServiceTest, DeviceNoticeOnlyWithAPublisher) {
  auto svc = Make();
  svc->notifyDeviceKeyvaneChange(ctx_);
  // The timestamp comes from the fake clock, so the whole event can be compared as text.
  EXPECT_EQ(pub_->seen.Items(),
            (Strings{R"(device_notify_change {"timestamp":1700000000,"reason":"keyvane.update"})"}));
  // The service above keeps its publisher; only the one built next goes without.
  pub_ = nullptr;
  auto without = Make();
  logs_.Clear();
  without->notifyDeviceKeyvaneChange(ctx_);  // nothing to publish on, nothing fails
  EXPECT_TRUE(logs_.Messages().empty());
}

// ---- serial number

TEST_F(KeyvaneServiceTest, SerialNumberIsCachedOnceAndRetriedWithGrowingWaits) {
  testing_support::Watchdog dog("SerialNumberIsCachedOnceAndRetriedWithGrowingWaits", 30s);
  // Polls for about five seconds at most and does not fail by itself; the expectations after it
  // do. It looks at host_ through the fixture, so it follows a host that was replaced in between.
  auto waitCalls = [&](int n) {
    for (int i = 0; i < 5000 && host_->Calls("GetHardWareSerialNo") < n; ++i) std::this_thread::sleep_for(1ms);
  };
  {
    // A stored serial is kept: the host is not even asked.
    Set("console_serialno", std::string("SN-STORED"));
    host_->SetSerials({"SN-NEW"});
    // The host is never asked in this block, so its call count cannot show progress. The read
    // count of the stored key does: once it rises, the thread has begun its attempt.
    const int before = seam_->Reads("console_serialno");
    auto svc = Make();
    for (int i = 0; i < 5000 && seam_->Reads("console_serialno") == before; ++i) std::this_thread::sleep_for(1ms);
    svc.reset();  // joins the thread: its one attempt has ended
    EXPECT_GT(seam_->Reads("console_serialno"), before);
    EXPECT_EQ(cfg_->GetDefString(ctx_, "console_serialno", "").value, "SN-STORED");
    EXPECT_EQ(host_->Calls("GetHardWareSerialNo"), 0);
  }
  {
    // Two empty answers, then a serial.
    ClearSettings();
    // A fresh host starts its call count at zero and forgets the serial of the block above.
    host_ = std::make_shared<testing_support::FakeHostService>();
    host_->SetSerials({"", "", "SN-3"});
    auto svc = Make();
    waitCalls(3);
    // The third answer is given before the serial is stored. Waiting for the setting as well keeps
    // the end of the service from cutting in between the two.
    for (int i = 0; i < 5000 && cfg_->GetDefString(ctx_, "console_serialno", "").value.empty(); ++i)
      std::this_thread::sleep_for(1ms);
    svc.reset();
    EXPECT_EQ(cfg_->GetDefString(ctx_, "console_serialno", "").value, "SN-3");
    EXPECT_EQ(host_->Calls("GetHardWareSerialNo"), 3);
    // One line for each empty answer; the third answer brings none.
    EXPECT_EQ(logs_.Count("empty serialNo"), 2u);
  }
  {
    // Never a serial: 50 attempts, waits of 2, 4, 8 ... seconds capped at an
    // hour, each plus 0 to 9 s.
    ClearSettings();
    host_ = std::make_shared<testing_support::FakeHostService>();
    // A new sleeper holds only the waits of this block, so their number and order can be checked
    // from index 0.
    sleeper_ = std::make_shared<testing_support::FakeSleeper>();
    auto svc = Make();
    waitCalls(50);
    for (int i = 0; i < 5000 && sleeper_->Sleeps().size() < 49; ++i) std::this_thread::sleep_for(1ms);
    // Leaves time for a wrong 51st attempt or a 50th wait to appear before the counts are taken.
    std::this_thread::sleep_for(50ms);
    svc.reset();
    EXPECT_EQ(host_->Calls("GetHardWareSerialNo"), 50);
    auto waits = sleeper_->Sleeps();
    // Waits lie between attempts, so 50 attempts give 49 of them: nothing is waited for after the
    // last one.
    ASSERT_EQ(waits.size(), 49u);
    for (size_t i = 0; i < waits.size(); ++i) {
      // Index 0 gives 2 s, index 1 gives 4 s and index 10 gives 2048 s. Index 11 would give 4096
      // s, more than an hour, so from there on the base stays at 3600 s.
      const int64_t base = i < 11 ? (int64_t{2} << i) : 3600;
      const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(waits[i]).count();
      EXPECT_GE(s, base) << i;
      EXPECT_LE(s, base + 9) << i;
    }
    // The unusual default tells a setting that was never written from one stored as an empty text.
    EXPECT_EQ(cfg_->GetDefString(ctx_, "console_serialno", "<unset>").value, "<unset>");
  }
}

// Waits only for the cancellation of its caller's context.
class UntilCancelled final : public lib::Sleeper {
 public:
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds) override {
    // Registered before the mutex is taken below, because the callback locks the same mutex.
    // Taking that lock before notifying also means that a cancellation cannot slip in between the
    // check of ctx.Done() and the start of the wait.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    ++waiting;
    cv_.notify_all();
    // The given duration is ignored, and the condition is checked again after every wake-up, so
    // the notification meant for WaitWaiting() or a spurious one does not end the sleep.
    cv_.wait(l, [&] { return ctx.Done(); });
    ++cancelled;
    return false;
  }
  bool WaitWaiting() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return waiting > 0; });
  }
  // Both only ever grow: they count sleeps begun and sleeps ended by cancellation. The test reads
  // cancelled without the lock, which it may do once the service's thread has been joined.
  int waiting = 0, cancelled = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(KeyvaneServiceTest, TheSerialThreadEndsWithItsOwner) {
  testing_support::Watchdog dog("TheSerialThreadEndsWithItsOwner", 10s);
  host_ = std::make_shared<testing_support::FakeHostService>();  // never a serial
  auto waits = std::make_shared<UntilCancelled>();
  sleeper_ = nullptr;
  // Built by hand because Make() can pass on only the fixture's own type of sleeper. Dependencies
  // this test does not need are left out.
  auto svc = [&] {
    KeyvaneServiceDeps d;
    d.localConfigs = cfg_;
    d.host = host_;
    d.tovelRoleRpc = tovel_rpc_service::NewRoleService(directory_.rpcClient);
    KeyvaneServiceOptions o;
    o.props = props_;
    o.q = data::query::Use(db_.get());
    o.sleeper = waits;
    o.cronSleeper = cronSleeper_;
    o.timers = timers_;
    return NewKeyvaneServiceImpl(std::move(d), std::move(o));
  }();
  // The thread must already be inside its wait. If the service ended earlier, no sleep might have
  // begun and the count of cancelled sleeps below could be 0.
  ASSERT_TRUE(waits->WaitWaiting());
  svc.reset();  // returns only once the thread has ended
  EXPECT_EQ(waits->cancelled, 1);
  // A sleep that returns false ends the retry loop: there is no second question to the host after
  // the cancellation.
  EXPECT_EQ(host_->Calls("GetHardWareSerialNo"), 1);
}

// ---- schedules

TEST_F(KeyvaneServiceTest, IntervalsByModeAndDebugFlag) {
  struct Case {
    bool brellin, debug;
  };
  // Takes the minutes out of an interval, or gives -1 for another form, which then fails the lower
  // bound of 2. For "@every 24h17m" and hours "24" the head is 10 characters long, and of the 13
  // in all the two before the final "m" remain, so the result is 17.
  auto minutes = [](const std::string& spec, const std::string& hours) {
    const std::string head = "@every " + hours + "h";
    if (spec.rfind(head, 0) != 0 || spec.back() != 'm') return -1;
    return std::stoi(spec.substr(head.size(), spec.size() - head.size() - 1));
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.brellin ? "brellin" : "standalone") + (c.debug ? ", debug" : ""));
    Brellin(c.brellin);
    props_->Set(keys::kLogDebug, c.debug ? "true" : "false");
    logs_.Clear();
    std::set<std::pair<int, int>> drawn;
    // The minutes are drawn at construction, so twenty services give twenty samples for the ranges
    // and for the comparison at the end.
    for (int i = 0; i < 20; ++i) {
      auto svc = Make();
      EXPECT_EQ(svc->HasHourlyJob(), c.brellin);
      const int daily = minutes(svc->DailySpec(), "24");
      EXPECT_GE(daily, 2) << svc->DailySpec();
      EXPECT_LE(daily, 29) << svc->DailySpec();
      if (c.debug) {
        // The debug flag replaces the drawn hourly interval with a fixed one, in either mode. The
        // daily interval is still drawn, so it is checked above for every case.
        EXPECT_EQ(svc->HourlySpec(), "@every 3m");
      } else {
        const int hourly = minutes(svc->HourlySpec(), "1");
        EXPECT_GE(hourly, 2) << svc->HourlySpec();
        EXPECT_LE(hourly, 29) << svc->HourlySpec();
        drawn.insert({hourly, daily});
      }
      // The line appears once per service and names the hourly interval even in standalone mode,
      // where no hourly job exists.
      EXPECT_EQ(logs_.Count("Set regular check wallte time as " + svc->HourlySpec()), 1u) << svc->HourlySpec();
      logs_.Clear();
    }
    // Each interval is drawn on its own: the minutes are not always the same.
    if (!c.debug) {
      // If one draw served both intervals, hourly minus daily would be 0 in every sample, for
      // example 5 and 5, then 12 and 12, and the set would hold one value. Independent draws give
      // several differences over twenty samples.
      std::set<int> differences;
      for (auto [h, d] : drawn) differences.insert(h - d);
      EXPECT_GT(differences.size(), 1u);
    }
  }
}

TEST_F(KeyvaneServiceTest, TheSchedulesRunInTheConsolesZone) {
  struct Case {
    lib::Result<std::string> host;
    std::string want;
  };
  // A zone that is empty, unknown or not readable falls back to the local one, so a service can
  // always be built. Each case builds a new service after the host's answer has been changed.
  const Case cases[] = {
      {std::string("Asia/Taipei"), "Asia/Taipei"},
      {std::string(""), "Local"},
      {std::string("Nowhere/Atlantis"), "Local"},
      {lib::Result<std::string>(lib::Fail(lib::NewError("no platform info"))), "Local"},
  };
  for (const auto& c : cases) {
    host_->SetTimezone(c.host);
    EXPECT_EQ(Make()->Loc()->Name(), c.want);
  }
}

TEST_F(KeyvaneServiceTest, TheScheduleRunsTheThreeMinuteJobAndStopsWithItsOwner) {
  testing_support::Watchdog dog("TheScheduleRunsTheThreeMinuteJobAndStopsWithItsOwner", 30s);
  // The jobs do their work only for an enrolled console, that is, one with this setting; without
  // it the steps below would count no calls.
  Set("access_instance_id", std::string("inst-1"));
  auto svc = Make();
  // The schedule thread must have reached its wait before time is moved, so that its first due
  // time is reckoned from the start and the steps below add up to it.
  ASSERT_TRUE(cronSleeper_->WaitIdle());
  ASSERT_TRUE(cronSleeper_->Step(2min));
  EXPECT_EQ(calls_.Count("checkOwnerChange"), 0u);
  ASSERT_TRUE(cronSleeper_->Step(1min));
  EXPECT_EQ(calls_.Count("checkOwnerChange"), 1u);  // QX mode, enrolled
  ASSERT_TRUE(cronSleeper_->Step(3min));
  EXPECT_EQ(calls_.Count("checkOwnerChange"), 2u);
  EXPECT_EQ(svc->OwnerId(), "owner-1");  // read when the schedules were prepared

  // Gone with its owner: no timer left, no job runs.
  svc.reset();
  // The 60-second start-up check was still pending here, since only the schedule's time has been
  // moved so far. Ending the service has to withdraw it.
  EXPECT_TRUE(timers_->Delays().empty());
  // Ten more minutes would cover three further runs of the job, at minutes 9, 12 and 15, and the
  // next line would fire the start-up check. Neither may call anything now.
  cronSleeper_->Advance(10min);
  timers_->Advance(60s);
  EXPECT_EQ(calls_.Count("checkOwnerChange"), 2u);
  EXPECT_EQ(calls_.Count("UpdateBaseSetting"), 0u);
}

TEST_F(KeyvaneServiceTest, StartupCheckAfterSixtySeconds) {
  struct Case {
    const char* name;
    bool enrolled, pavix;
    Strings want;
  };
  const Case cases[] = {
      {"enrolled", true, false, {"UpdateBaseSetting", "CheckPassStatus"}},
      {"not enrolled", false, false, {}},
      {"adopted", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    if (c.enrolled) Set("access_instance_id", std::string("inst-1"));
    Set("pavix-setup", c.pavix);
    calls_.Clear();
    // New timers for each case, so that Delays() lists only what this service has armed.
    timers_ = std::make_shared<testing_support::FakeTimers>();
    auto svc = Make();
    // The timer is armed in all three cases, enrolled or not; the cases differ only in what
    // happens when it fires.
    EXPECT_EQ(timers_->Delays(), (std::vector<std::chrono::nanoseconds>{60s}));
    timers_->Advance(59s);
    EXPECT_TRUE(calls_.Items().empty());
    timers_->Advance(1s);
    EXPECT_EQ(calls_.Items(), c.want);
  }
}

TEST_F(KeyvaneServiceTest, DailyJobPushesSettingsOnlyWhenTheUserCountChanged) {
  struct Case {
    const char* name;
    bool enrolled, pavix, directoryDown;
    std::optional<int64_t> told;  // "active_user_num"; the directory counts 3 active users
    Strings want;
  };
  // The status check follows whenever the console is enrolled and not adopted; the stored count
  // decides only whether the settings are pushed before it. A directory that cannot answer counts
  // as 0 users, so a stored 0 is equal and pushes nothing, while a stored 5 differs and does. A
  // count that was never stored differs as well.
  const Case cases[] = {
      {"adopted", true, true, false, 3, {}},
      {"not enrolled", false, false, false, 2, {}},
      {"counts equal", true, false, false, 3, {"CheckPassStatus"}},
      {"counts differ", true, false, false, 2, {"UpdateBaseSetting", "CheckPassStatus"}},
      {"never told", true, false, false, std::nullopt, {"UpdateBaseSetting", "CheckPassStatus"}},
      {"directory down compares 0", true, false, true, 0, {"CheckPassStatus"}},
      {"directory down, 5 told", true, false, true, 5, {"UpdateBaseSetting", "CheckPassStatus"}},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    if (c.enrolled) Set("access_instance_id", std::string("inst-1"));
    Set("pavix-setup", c.pavix);
    if (c.told) {
      ASSERT_FALSE(cfg_->SetInt64(ctx_, "active_user_num", *c.told));
    }
    // Every case sets its own answer, up or down, so none depends on what the case before it left
    // behind.
    if (c.directoryDown)
      tovel_.Peer().AnswerError("user_getDifferentStatusUserNum", -32000, "down");
    else
      tovel_.Peer().Answer("user_getDifferentStatusUserNum", R"({"active":3})");
    calls_.Clear();
    // Called directly instead of through the schedule, so the recorded calls can be compared as
    // soon as it returns.
    svc->dailyCheck();
    EXPECT_EQ(calls_.Items(), c.want);
  }
}

TEST_F(KeyvaneServiceTest, ThreeMinuteJobByMode) {
  struct Case {
    const char* name;
    bool brellin, enrolled;
    std::optional<bool> pavix, vyrne;
    Strings want;
  };
  // The pavix flag stops the job in both modes. The vyrne flag alone ends QX mode without making
  // the console a brellin one, so neither branch applies. In brellin mode the organisation name is
  // checked before the owner.
  const Case cases[] = {
      {"QX mode: the owner check only", false, true, std::nullopt, std::nullopt, {"checkOwnerChange"}},
      {"brellin: both checks", true, true, std::nullopt, std::nullopt, {"CheckOrgNameChange", "checkOwnerChange"}},
      {"pavix setup stops it", false, true, true, std::nullopt, {}},
      {"pavix setup stops it in brellin mode too", true, true, true, std::nullopt, {}},
      {"vyrne setup: neither mode", false, true, false, true, {}},
      {"not enrolled", true, false, std::nullopt, std::nullopt, {}},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    Brellin(c.brellin);
    if (c.enrolled) Set("access_instance_id", std::string("inst-1"));
    if (c.pavix) Set("pavix-setup", *c.pavix);
    if (c.vyrne) Set("vyrne-setup", *c.vyrne);
    calls_.Clear();
    svc->threeMinuteCheck();
    EXPECT_EQ(calls_.Items(), c.want);
  }
}

TEST_F(KeyvaneServiceTest, CachedNamesAreSharedSafelyBetweenJobsAndRequests) {
  // Run under ThreadSanitizer: the schedule's threads and request threads
  // read and write the cached organisation name together.
  testing_support::Watchdog dog("CachedNamesAreSharedSafelyBetweenJobsAndRequests", 20s);
  auto svc = Make();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) svc->SetOrgName(i % 2 ? "Org A" : "Org B");
    stop = true;
  });
  size_t seen = 0;
  while (!stop) {
    const std::string name = svc->OrgName();
    // An empty name is allowed because the reader may come before the first write. Any other text
    // would mean that a half-written string was read.
    EXPECT_TRUE(name.empty() || name == "Org A" || name == "Org B") << name;
    seen += svc->OwnerId() == "owner-1";
  }
  writer.join();
  EXPECT_GT(seen, 0u);
}

// ---- holder links

TEST_F(KeyvaneServiceTest, ScopeGrantsRemovalsAndNoticesByMode) {
  struct Case {
    const char* name;
    bool brellin, pavix;
    Strings requests;
    size_t notices;
  };
  const Case cases[] = {
      {"standalone",
       false,
       false,
       {"POST /api/v2/user/u1/assignments/append", "POST /api/v2/user/u2/assignments/append",
        "DELETE /api/v2/user/u1/assignment/access:apple-pass"},
       1},
      {"pavix setup: only the removal", false, true, {"DELETE /api/v2/user/u1/assignment/access:apple-pass"}, 0},
      {"brellin: nothing", true, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    Brellin(c.brellin);
    Set("pavix-setup", c.pavix);
    // The fake directory lives as long as the test, so requests and notices of the previous case
    // are cleared before this one is compared.
    tovel_.Http().ResetRequests();
    messageBox_->seen.Clear();
    sleeper_ = std::make_shared<testing_support::FakeSleeper>();
    auto svc = Make();
    // The empty id is passed on purpose: it must lead to no request and to no extra wait.
    svc->addApplePassAssignment({"", "u1", "u2"});
    // Grants are queued, not finished on return. Draining after each step fixes the order of the
    // requests, which the comparison below depends on, and lets the removal find the scope already
    // granted.
    svc->Drain();
    EXPECT_FALSE(svc->removeApplePassAssignment("u1"));
    svc->Drain();
    svc->notifyIdentityUserCredentialUpdated("access_apple_pass_assigned", {"u1", "u2"});
    svc->Drain();
    EXPECT_EQ(ScopeRequests(), c.requests);
    EXPECT_EQ(messageBox_->seen.Items().size(), c.notices);
    {
      std::lock_guard<std::mutex> l(tovel_.Store().mu);
      // Only the standalone case grants anything, so only there does u2 keep the scope. The pavix
      // setup blocks grants and notices but still lets a removal through.
      EXPECT_EQ(tovel_.Store().scopes["user:u2"].count("access:apple-pass"), c.brellin || c.pavix ? 0u : 1u);
      EXPECT_EQ(tovel_.Store().scopes["user:u1"].count("access:apple-pass"), 0u);  // granted, then removed
      // Scopes granted in the standalone case would otherwise still be there in the next one,
      // where u2 is expected to have none.
      tovel_.Store().scopes.clear();
    }
    if (!c.brellin && !c.pavix) {
      // Two grants for three ids, 100 ms apart.
      EXPECT_EQ(sleeper_->Sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
      // The first request is the grant for u1, as grants go out in the order of the ids. The body
      // is a list even for a single scope.
      EXPECT_EQ(tovel_.Http().Requests()[0].body, R"(["access:apple-pass"])");
      EXPECT_EQ(messageBox_->seen.Items()[0],
                "access_identity_user_credential_updated "
                R"({"reason":"access_apple_pass_assigned","all_users":false,"group_ids":null,"user_ids":["u1","u2"]})");
      EXPECT_TRUE(logs_.Has("Successfully added ApplePass Assignment for user: u2"));
      EXPECT_TRUE(
          logs_.Has("Published identity user credential updated notification: reason=access_apple_pass_assigned"));
    }
  }
}

TEST_F(KeyvaneServiceTest, HolderLinkFailuresAreLoggedOnly) {
  auto svc = Make();
  // The directory refuses: each failure is a warning, nothing is returned.
  tovel_.Http().Script("POST", "/api/v2/user/u1/assignments/append", testing_support::FakeTovelHttp::Envelope(0, "no"));
  tovel_.Http().Script("DELETE", "/api/v2/user/u1/assignment/access:apple-pass",
                       testing_support::FakeTovelHttp::Envelope(0, "no"));
  svc->addApplePassAssignment({"u1"});
  // The refusal of the directory is not handed to the caller: the result is free of error, and
  // only the log tells of it.
  EXPECT_FALSE(svc->removeApplePassAssignment("u1"));
  // Set before the notice is queued, because the message box reads it when the queued work runs.
  messageBox_->fail = lib::NewError("box refused");
  svc->notifyIdentityUserCredentialUpdated("access_apple_pass_update", {"u1"});
  svc->Drain();
  EXPECT_TRUE(logs_.Has("add ApplePass Assignment u1 failed "));
  EXPECT_TRUE(logs_.Has("remove ApplePass Assignment u1 failed "));
  EXPECT_TRUE(logs_.Has("Failed to publish identity user credential updated notification: box refused"));

  // Without a message box the notice is skipped with a debug line.
  messageBox_ = nullptr;
  auto without = Make();
  logs_.Clear();
  without->notifyIdentityUserCredentialUpdated("access_apple_pass_update", {"u1"});
  without->Drain();
  ASSERT_EQ(logs_.Lines().size(), 1u);
  EXPECT_EQ(logs_.Lines()[0].message, "messageBoxService not available, skipping notification");
  EXPECT_EQ(logs_.Lines()[0].level, lib::log::Level::kDebug);

  // A failed pavix read stops the grant and the notice.
  seam_->FailReadsOf("pavix-setup");
  tovel_.Http().ResetRequests();
  without->addApplePassAssignment({"u2"});
  without->Drain();
  // The refusal is lifted only after the queue is empty, so that a read made by queued work is
  // refused as well.
  seam_->FailReadsOf("");
  EXPECT_TRUE(tovel_.Http().Requests().empty());
  EXPECT_TRUE(logs_.Has("failed to get pavix setup: "));
}

TEST_F(KeyvaneServiceTest, OrganisationName) {
  struct Case {
    const char* name;
    bool brellin, fail;
    std::string want, line;
  };
  const Case cases[] = {
      {"the host name", false, false, "console-1", ""},
      {"host name unreadable", false, true, "", "GetHostname failed: no host name"},
      {"the hub's in brellin mode", true, false, "Hub Org", ""},
      {"the hub unreachable", true, true, "", "GetVyrneOrgName failed: hub down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Brellin(c.brellin);
    // Both sources are made to fail or to answer together, though each mode asks only one. The
    // single expected line thus also proves that the other source was not consulted.
    host_->SetHostname(c.fail ? lib::Result<std::string>(lib::Fail(lib::NewError("no host name")))
                              : lib::Result<std::string>(std::string("console-1")));
    // A fresh cloud client for each case, so that a failure set for one is not carried into
    // another.
    cloud_ = std::make_shared<testing_support::FakeIdentityCloudService>();
    cloud_->orgName = "Hub Org";
    if (c.fail) cloud_->Fail("GetVyrneOrgName", lib::NewError("hub down"));
    auto svc = Make();
    logs_.Clear();
    EXPECT_EQ(svc->getOrgName(), c.want);
    EXPECT_EQ(logs_.Messages(), c.line.empty() ? Strings{} : Strings{c.line});
  }
}

// ---- bundle tokens at rest

class CipherScope {
 public:
  // Puts an AES cipher with a 32-byte key and a 16-byte IV in place for the whole process. The key
  // is one repeated letter, which lets a test search the log for it.
  CipherScope() {
    auto b = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
    EXPECT_FALSE(b->Prepare());
    lib::ciphers::SetCIPHER(b);
  }
  // Puts the plain cipher back, whatever was set before, so scopes must not be nested. Declared
  // ahead of the services and rows that need it, it outlasts them within the test.
  ~CipherScope() { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }
};

TEST_F(KeyvaneServiceTest, StartWrapsClearTokensOnceWithoutEventOrCapture) {
  CipherScope aes;
  // Written with plain SQL because a write through the model would pass the cipher, and the token
  // would not be stored in clear.
  auto insert = [&](const std::string& id, const std::string& bundles, bool deleted) {
    ASSERT_TRUE(db_->Exec(ctx_,
                          "INSERT INTO user_radidi_keyvane (unique_id, user_id, user_status, status, card_type, "
                          "bundles, deleted_at) VALUES ($1, 'u-" +
                              id + "', 'ACTIVE', 'ACTIVE', 'EMPLOYEE', $2::jsonb, " + (deleted ? "now()" : "NULL") +
                              ")",
                          {id, bundles}));
  };
  insert("clear", R"([{"bundle_id":"b1","access_token":"tok-clear-1","access_token_hash":"h1","source":"apple"}])",
         false);
  insert("gone", R"([{"bundle_id":"b2","access_token":"tok-clear-2","access_token_hash":"h2"}])", true);
  // A bundle without a token field: there is nothing to wrap, so the row must stay exactly as it
  // is.
  insert("none", R"([{"bundle_id":"b3","access_token_hash":"h3"}])", false);
  data::query::userAssetKeyvane t(db_.get());
  {
    // Created through the model while the cipher is on, so its token is already wrapped and the
    // start-up pass has to leave it alone.
    data::model::UserAssetKeyvane k;
    k.UniqueID = "wrapped";
    k.Status = "ACTIVE";
    data::model::Bundle b;
    b.BundleId = "b4";
    b.AccessToken = "tok-new-4";
    k.Bundles = data::model::Bundles({b});
    ASSERT_FALSE(t.Create(k));
  }
  auto stored = [&] {
    auto rs = db_->Exec(ctx_, "SELECT unique_id, bundles::text FROM user_radidi_keyvane ORDER BY unique_id");
    std::map<std::string, std::string> out;
    for (int i = 0; rs && i < rs->Rows(); ++i) out[std::string(rs->Text(i, 0))] = std::string(rs->Text(i, 1));
    return out;
  };
  const auto before = stored();
  // Only writes made after this point belong to the pass and are looked at below.
  const auto writesBefore = seam_->PassWrites().size();

  auto svc = Make();
  // The pass is queued when the service is built, so the rows may be read only after the queue has
  // been emptied.
  svc->Drain();
  auto after = stored();
  for (const char* id : {"clear", "gone"}) {
    EXPECT_NE(after[id].find("enc1:"), std::string::npos) << id << after[id];
    EXPECT_EQ(after[id].find("tok-clear"), std::string::npos) << id << after[id];
  }
  EXPECT_EQ(after["none"], before.at("none"));
  EXPECT_EQ(after["wrapped"], before.at("wrapped"));
  const Strings writes = seam_->PassWrites();
  const Strings pass(writes.begin() + static_cast<long>(writesBefore), writes.end());
  // Two updates, one each for "clear" and the soft-deleted "gone". The other two rows cause none,
  // and neither update may be captured or, as checked next, published.
  EXPECT_EQ(pass, (Strings{"capture off", "capture off"}));
  EXPECT_TRUE(pub_->seen.Items().empty());
  // Reading through the model unwraps the value, which proves that the original token survived and
  // was not merely replaced by something unreadable.
  auto back = t.Unscoped().Where(t.UniqueID.Eq("clear")).First();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Bundles.items()[0].AccessToken, "tok-clear-1");

  // A second start finds nothing to rewrite.
  svc.reset();
  auto again = Make();
  again->Drain();
  // Still the two writes of the first start. The unchanged rows in the next check show that
  // wrapped tokens are not wrapped a second time.
  EXPECT_EQ(seam_->PassWrites().size(), writesBefore + 2);
  EXPECT_EQ(stored(), after);

  // No line of the run shows a token.
  for (const auto& line : logs_.Messages()) {
    EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
    EXPECT_EQ(line.find("kkkkkkkk"), std::string::npos) << line;  // the column key
  }
  EXPECT_TRUE(logs_.Has("access tokens wrapped in 2 passes"));
}

TEST_F(KeyvaneServiceTest, TheTokenPassNeverOverwritesAWriteMadeMeanwhile) {
  auto svc = Make();  // cipher off: nothing queued at start
  svc->Drain();
  CipherScope aes;
  ASSERT_TRUE(db_->Exec(ctx_,
                        "INSERT INTO user_radidi_keyvane (unique_id, user_id, user_status, status, card_type, bundles) "
                        "VALUES ('p', 'u', 'ACTIVE', 'ACTIVE', 'EMPLOYEE', $1::jsonb)",
                        {std::string(R"([{"bundle_id":"b","access_token":"tok-old","access_token_hash":"h"}])")}));
  data::query::userAssetKeyvane t(db_.get());
  // Armed only after the row is in place, so the update that meets the gate is that of the token
  // pass.
  gate_->Arm("UPDATE", "user_radidi_keyvane");
  // Starts at -1, a count no pass can return, so a pass that never ran would not be taken for a
  // result.
  lib::Result<int64_t> wrapped = int64_t{-1};
  // The first action is stopped at its update while the second tries to write the same row. The
  // result tells whether that second writer had to wait, which is what keeps the pass from writing
  // an old token over a newer one.
  const bool parked = testing_support::RaceAtGate(
      *gate_, *db_, [&] { wrapped = svc->wrapStoredAccessTokens(); },
      [&] {
        data::model::Bundle b;
        b.BundleId = "b";
        b.AccessToken = "tok-newer";
        b.AccessTokenHash = "h2";
        auto n = t.Where(t.UniqueID.Eq("p")).UpdateSimple({t.Bundles.Value(data::model::Bundles({b}))});
        EXPECT_TRUE(n) << n.error().Text();
      });
  EXPECT_TRUE(parked) << "the second writer was not held back by the token pass";
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  // The pass did wrap its one row, with the older token; the waiting writer then replaced it, so
  // the row read below holds the newer one.
  EXPECT_EQ(*wrapped, 1);
  auto row = t.Where(t.UniqueID.Eq("p")).First();
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Bundles.items()[0].AccessToken, "tok-newer");
  auto raw = db_->Exec(ctx_, "SELECT bundles::text FROM user_radidi_keyvane WHERE unique_id = 'p'");
  ASSERT_TRUE(raw);
  // Neither the old nor the newer token may stand in clear in the column: the second writer went
  // through the model and so through the cipher too.
  EXPECT_EQ(std::string(raw->Text(0, 0)).find("tok-"), std::string::npos);
}

}  // namespace
}  // namespace service::keyvane_service
