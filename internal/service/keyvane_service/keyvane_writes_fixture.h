// The fixture of the pass write tests: the test database with the column
// cipher on, the fake directory (JSON-RPC and HTTP on loopback) behind the
// real user service, the in-process pass cloud client, a recording identity
// service, event publisher and message box, and fake time. The notices, the
// e-mails and the pushes land on one timeline, in the order they happened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/service/identity_service/identity_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/message_box_service/message_box_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/tovel_rpc_service/tovel_rpc.h"
#include "internal/service/user_service/user_service.h"
#include "internal/service/validation_service/validation_service.h"
#include "lib/ciphers/ciphers.h"
#include "lib/records/codec.h"
#include "testing/fake_brellin.h"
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
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::keyvane_service::write_test {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using PassRow = data::model::UserAssetKeyvane;
namespace kbo = model::bo::keyvane_bo;

inline constexpr int64_t kWriteNow = 1714564800;  // 2024-05-01T12:00:00Z

inline data::query::Timestamp WriteAt(int64_t unix) { return data::query::Timestamp(std::chrono::seconds(unix)); }

// One stored pass; the defaults are an unassigned INACTIVE pass never activated.
struct Pass {
  // Add derives the card id from it: "p1" is stored with CardId "card-p1".
  std::string id;
  std::string status = "INACTIVE";
  std::string user;
  std::string userStatus;
  // Unset leaves the row's CardName as PassRow constructs it, which is not the same request as an
  // empty name.
  std::optional<std::string> name;
  // Unix seconds, turned into a timestamp by WriteAt; unset leaves ActivatedAt untouched.
  std::optional<int64_t> activated;
  std::optional<std::string> email;
  std::vector<data::model::Bundle> bundles;
};

inline data::model::Bundle WriteBundle(std::string id, std::string status) {
  data::model::Bundle b;
  b.BundleId = std::move(id);
  b.BundleStatus = std::move(status);
  // Reads b.BundleId and not id, which has been moved from by now; "b1" gives "dev-b1".
  b.DeviceId = "dev-" + b.BundleId;
  b.Source = "apple";
  return b;
}

// "b1=ACTIVE b2=DISABLED".
inline std::string StatusesOf(const std::vector<data::model::Bundle>& bundles) {
  std::string out;
  for (const auto& b : bundles) out += (out.empty() ? "" : " ") + b.BundleId + "=" + b.BundleStatus;
  return out;
}

// Records the statements on the pass table; refuses the first INSERT whose
// bound values hold the armed text.
class WriteSeam final : public lib::pg::StatementSeam {
 public:
  // Looks at each statement before it runs; an empty error lets it through. The armed refusals are
  // tried in a fixed order: the read after an update, the write by prefix and value, then the
  // insert. At most one fires per statement, and firing disarms it, so a retry of the same
  // statement passes.
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    std::lock_guard<std::mutex> l(mu_);
    if (sql.find("user_radidi_keyvane") == std::string_view::npos) return {};
    // Recorded ahead of the refusals, so a refused statement still shows up in what the Take
    // methods return.
    statements_.emplace_back(sql);
    Strings texts;
    // Only text arguments are kept. Numbers, times and other kinds are skipped, so a position in
    // this list is not the placeholder's number in the SQL.
    for (const auto& a : args)
      if (auto* s = std::get_if<std::string>(&a)) texts.push_back(*s);
    // Added even when no text was bound, which keeps args_[i] paired with statements_[i];
    // TakeWriteArgs relies on that.
    args_.push_back(std::move(texts));
    // The step from 1 to 2 happens when the UPDATE is issued, not when it succeeds. With the state
    // at 1, a SELECT passes, an UPDATE moves it to 2, and the next SELECT resets it to 0 and is
    // refused.
    if (readAfterUpdate_ == 1 && sql.starts_with("UPDATE")) readAfterUpdate_ = 2;
    if (readAfterUpdate_ == 2 && sql.starts_with("SELECT")) {
      readAfterUpdate_ = 0;
      return lib::NewError("read refused by the seam");
    }
    // An empty refuseWriteOf_ means nothing is armed, so an empty text cannot be chosen as the
    // trigger. The value must equal a whole bound text; a part of one does not match.
    if (!refuseWriteOf_.empty() && sql.starts_with(refuseWritePrefix_))
      for (const auto& a : args)
        if (auto* s = std::get_if<std::string>(&a); s && *s == refuseWriteOf_) {
          refuseWriteOf_.clear();
          return lib::NewError("write refused by the seam");
        }
    if (refuseInsertOf_.empty() || !sql.starts_with("INSERT")) return {};
    for (const auto& a : args)
      if (auto* s = std::get_if<std::string>(&a); s && *s == refuseInsertOf_) {
        refuseInsertOf_.clear();
        return lib::NewError("insert refused by the seam");
      }
    return {};
  }
  // Arms one refusal. A second call before it fires replaces the value, and an empty value disarms
  // it. It has its own slot beside RefuseWriteOf, so both can be armed together.
  void RefuseInsertOf(std::string value) {
    std::lock_guard<std::mutex> l(mu_);
    refuseInsertOf_ = std::move(value);
  }
  // Refuses the first write of the pass table that begins with prefix and
  // has the value among its bound texts.
  void RefuseWriteOf(std::string prefix, std::string value) {
    std::lock_guard<std::mutex> l(mu_);
    refuseWritePrefix_ = std::move(prefix);
    refuseWriteOf_ = std::move(value);
  }
  // Refuses the first read of the pass table after its next update.
  void RefuseReadAfterNextUpdate() {
    std::lock_guard<std::mutex> l(mu_);
    readAfterUpdate_ = 1;
  }
  // The statements that write the pass table, since the last take.
  Strings TakeWrites() {
    // Empties the whole record, including reads and bound texts. Calling TakeWriteArgs or
    // TakeStatements right after it therefore yields only what ran in between; pick one of the
    // three for each stretch of work.
    std::lock_guard<std::mutex> l(mu_);
    Strings out;
    // Whatever does not begin with SELECT counts as a write, so DELETE is included along with
    // INSERT and UPDATE.
    for (auto& s : statements_)
      if (!s.starts_with("SELECT")) out.push_back(std::move(s));
    statements_.clear();
    args_.clear();
    return out;
  }
  // The text values bound to each write of the pass table, since the last take.
  std::vector<Strings> TakeWriteArgs() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Strings> out;
    for (size_t i = 0; i < statements_.size(); ++i)
      if (!statements_[i].starts_with("SELECT")) out.push_back(std::move(args_[i]));
    statements_.clear();
    args_.clear();
    return out;
  }
  // Every statement on the pass table, reads too, since the last take.
  Strings TakeStatements() {
    std::lock_guard<std::mutex> l(mu_);
    Strings out = std::move(statements_);
    // A moved-from vector has an unspecified content, so it is cleared explicitly before it is
    // used again.
    statements_.clear();
    args_.clear();
    return out;
  }

 private:
  // Guards all the fields below, since statements may arrive from the service's background work
  // while the test arms or takes.
  std::mutex mu_;
  std::string refuseInsertOf_;
  std::string refuseWritePrefix_, refuseWriteOf_;
  // 0 is idle, 1 waits for an UPDATE, 2 refuses the next SELECT.
  int readAfterUpdate_ = 0;
  Strings statements_;
  std::vector<Strings> args_;  // beside statements_
};

class WritePub final : public event::pub::EventPub {
 public:
  // Publishing succeeds even when the payload cannot be encoded; the failure shows only as a
  // marker in the recorded text.
  lib::Error Pub(const lib::Context&, std::string_view topic, const event::pub::Payload& payload) override {
    auto json = payload.Encode();
    seen.Add(std::string(topic) + " " + (json ? *json : "<encode failed>"));
    return {};
  }
  // The topics published, in order.
  Strings Topics() const {
    Strings out;
    // Cuts at the first space, which Pub puts between topic and JSON, so this holds for topics
    // without spaces.
    for (const auto& s : seen.Items()) out.push_back(s.substr(0, s.find(' ')));
    return out;
  }
  // Separate from the fixture's timeline_, so the order of an event relative to a notice, e-mail
  // or push cannot be read from here.
  testing_support::Recorder seen;
};

class WriteMessageBox final : public message_box_service::MessageBoxService {
 public:
  explicit WriteMessageBox(testing_support::Recorder& timeline) : timeline_(timeline) {}
  // The event name is dropped; only the payload reaches the timeline, behind the word "notice".
  lib::Error PublishEvent(const lib::Context&, std::string_view, const event::pub::Payload& data) override {
    auto json = data.Encode();
    timeline_.Add("notice " + (json ? *json : "<encode failed>"));
    return {};
  }

 private:
  // Not owned: the recorder has to outlive this object.
  testing_support::Recorder& timeline_;
};

// The identity service as the pass service sees it: a scripted invitation
// link, the e-mails and pushes recorded as their JSON.
class RecordingIdentity final : public identity_service::IdentityService {
 public:
  explicit RecordingIdentity(testing_support::Recorder& timeline) : timeline_(timeline) {}
  lib::Result<identity_service::InvitationLink> GetInvitationLink(const lib::Context&,
                                                                  const std::string& userId) override {
    std::lock_guard<std::mutex> l(mu_);
    // Noted before the outcome is chosen, so calls that fail with linkError are listed too.
    linkAsked.push_back(userId);
    if (linkError) return lib::Fail(linkError);
    return link;
  }
  lib::Error PushNotification(const lib::Context&, const identity_service::PushNotificationParam& p) override {
    timeline_.Add("push " + *lib::records::Marshal(p));
    return {};
  }
  // The e-mail is put on the timeline before emailError is returned, so an entry there means that
  // sending was tried, not that it succeeded.
  lib::Error SendEmail(const lib::Context&, const identity_service::SendEmailParam& p) override {
    timeline_.Add("email " + *lib::records::Marshal(p));
    std::lock_guard<std::mutex> l(mu_);
    return emailError;
  }
  // Guards the scripted results and linkAsked. They are public, so a test that touches them while
  // background work may call in has to hold this itself.
  std::mutex mu_;
  identity_service::InvitationLink link{"inv-1", "https://app.example/invite?code=1", "hash", "824193"};
  lib::Error linkError, emailError;
  Strings linkAsked;

 private:
  testing_support::Recorder& timeline_;
};

class KeyvaneWritesTest : public ::testing::Test {
 public:  // the case tables' checks reach in
  void SetUp() override {
    // A missing database skips the test only where none is required; otherwise the set-up goes on.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    // 32 bytes is the key length of AES-256, and 16 bytes is the AES block size, which CBC needs
    // for its initialisation vector.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
    ASSERT_FALSE(aes->Prepare());
    // The cipher is process-wide, so it has to be in place before any row is written or read.
    lib::ciphers::SetCIPHER(aes);
    db_ = data::testdb::OpenMigrated("keyvane_writes_test", 0, gate_);
    ASSERT_TRUE(db_);
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    directory_ = testing_support::DialFakeTovel(tovel_);
    tovelAPI_ = tovel_rpc_service::NewTovelAPI({.baseURL = tovel_.Http().Base(), .errorLine = [](std::string_view) {}});
    host_->SetSerials({"sn-42"});
    props_->Set(wrapper::prop::keys::kKeyvaneSecretTransportKey, testing_support::FakePassCloud::kTransportKeyHex);
    ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", "inst-1"));
  }
  // GoogleTest calls this even after SetUp skipped or failed, so the plain cipher is put back for
  // the tests that follow in the same process.
  void TearDown() override { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }

  std::shared_ptr<KeyvaneServiceImpl> Make(bool brellin = false) { return MakeWith({.brellin = brellin}); }

  struct Variant {
    bool brellin = false;
    tovel_rpc_service::ITovelAPIPtr search;  // the directory's user search; null: none
    lib::SleeperPtr sleeper;                 // null: the fixture's fake sleeper
    bool personValidator = false;            // the real validator over the fake directory
    // Adds what a test needs beyond the fixture's (the logs call, the device service).
    std::function<void(KeyvaneServiceDeps&, KeyvaneServiceOptions&)> adjust;
  };
  // Builds a service over the fixture's shared fakes. Two services made in one test share the
  // database, clock, recorders and props_, so the user-asset property set here by the later call
  // also replaces the earlier one's.
  std::shared_ptr<KeyvaneServiceImpl> MakeWith(const Variant& v) {
    props_->Set(wrapper::prop::keys::kUserAssetServe, v.brellin ? "brellin" : "");
    auto users = user_service::UserServiceProvider(brellin_, v.search, directory_.user, nullptr, props_);
    // Does not stop the test: on failure the service is built with a null userService.
    EXPECT_TRUE(users);
    KeyvaneServiceDeps d;
    d.identityCloudService = cloud_;
    d.localConfigs = cfg_;
    d.host = host_;
    d.tovelUserRpc = directory_.user;
    d.eventPub = pub_;
    d.tovelRoleRpc = tovel_rpc_service::NewRoleService(directory_.rpcClient);
    d.brellinService = brellin_;
    d.userService = users ? *users : nullptr;
    d.identityService = identity_;
    d.messageBoxService = messageBox_;
    // Has to follow the assignment of d.userService. A userService swapped in later by adjust does
    // not reach this validator.
    if (v.personValidator) d.personValidator = validation_service::NewPersonValidator(d.userService, props_);
    KeyvaneServiceOptions o;
    o.props = props_;
    o.q = data::query::Use(db_.get());
    o.clock = clock_;
    o.sleeper = v.sleeper ? v.sleeper : sleeper_;
    o.cronSleeper = cronSleeper_;
    o.timers = timers_;
    o.tovelAPI = tovelAPI_;
    o.workers = workers_;
    // Runs last, so it can replace anything set above as well as add to it.
    if (v.adjust) v.adjust(d, o);
    auto svc = NewKeyvaneServiceImpl(std::move(d), std::move(o));
    svc->Drain();
    return svc;
  }

  struct User {
    std::string id;
    std::string status = "ACTIVE";
    std::string userEmail;
    std::string email;
    std::string name = "Ann Lee";
  };
  void AddUser(const User& u) {
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    // operator[] creates the user or reuses the existing entry, so adding the same id again
    // overwrites these fields.
    auto& r = tovel_.Store().users[u.id];
    r.UserId = u.id;
    r.Name = u.name;
    // "Ann Lee" gives "Ann"; a name without a space is taken whole.
    r.FirstName = u.name.substr(0, u.name.find(' '));
    r.UserStatus = u.status;
    r.UserEmail = u.userEmail;
    r.Email = u.email;
    r.EmployeeNumber = "E-" + u.id;
  }

  // A failed ASSERT returns from this method only, and the calling test carries on. All rows are
  // built before the first insert, so a failure while building stores nothing.
  void Add(const std::vector<Pass>& passes) {
    std::vector<PassRow> rows;
    for (const auto& p : passes) {
      PassRow r;
      r.UniqueID = p.id;
      r.Status = p.status;
      r.UserId = p.user;
      r.UserStatus = p.userStatus;
      if (p.name) r.CardName.Data = *p.name;
      r.CardId = "card-" + p.id;
      r.CardType = "EMPLOYEE";
      if (p.activated) r.ActivatedAt = WriteAt(*p.activated);
      if (p.email) r.UserEmail.Data = *p.email;
      r.Bundles = data::model::Bundles(p.bundles);
      // Called once the plain name and e-mail are in place and before the row is stored.
      ASSERT_FALSE(r.LoadEncryptData());
      rows.push_back(std::move(r));
    }
    data::query::userAssetKeyvane t(db_.get());
    // These inserts run on db_, which carries the seam: they are recorded like the service's own
    // and can set off an armed refusal. Take the statements after seeding to start from an empty
    // record.
    ASSERT_FALSE(t.CreateInBatches(rows, 200));
  }
  // The live row of the pass, as stored.
  std::optional<PassRow> Row(const std::string& id) {
    data::query::userAssetKeyvane t(db_.get());
    auto r = t.WithContext(ctx_).Where(t.UniqueID.Eq(id)).Take();
    // Any error becomes nullopt, so a failed read looks the same as a missing row. This SELECT
    // also uses up a read refusal that is waiting after an update.
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Returns what was sent since the last call. After three requests the first call returns three
  // and sets sentSeen_ to 3; after two more, the next call returns only those two. This needs a
  // Sent list that only grows.
  std::vector<model::bo::identity_cloud_bo::UpdateKeyvaneRequest> TakeSent() {
    auto all = cloud_->Sent();
    std::vector<model::bo::identity_cloud_bo::UpdateKeyvaneRequest> out(all.begin() + sentSeen_, all.end());
    sentSeen_ = all.size();
    return out;
  }
  // The directory's scope requests ("POST /api/v2/user/u1/assignments/append").
  Strings ScopeRequests() {
    // Nothing is consumed here: each call lists again all the requests that the HTTP fake holds.
    Strings out;
    for (const auto& r : tovel_.Http().Requests()) out.push_back(r.method + " " + r.Path());
    return out;
  }

  lib::Context ctx_;
  testing_support::LogCapture logs_;
  // Members are initialised in the order they are declared, and gate_ is built from seam_, so the
  // seam has to stay above it.
  std::shared_ptr<WriteSeam> seam_ = std::make_shared<WriteSeam>();
  std::shared_ptr<testing_support::StatementGate> gate_ = std::make_shared<testing_support::StatementGate>(seam_);
  lib::pg::DBPtr db_;
  data::cfgs::LocalConfigsPtr cfg_;
  testing_support::FakeTovel tovel_;
  testing_support::FakeTovelClient directory_;
  tovel_rpc_service::ITovelAPIPtr tovelAPI_;
  std::shared_ptr<testing_support::FakeBrellin> brellin_ = std::make_shared<testing_support::FakeBrellin>();
  std::shared_ptr<testing_support::FakeHostService> host_ = std::make_shared<testing_support::FakeHostService>();
  std::shared_ptr<testing_support::FakeIdentityCloudService> cloud_ =
      std::make_shared<testing_support::FakeIdentityCloudService>();
  std::shared_ptr<WritePub> pub_ = std::make_shared<WritePub>();
  // Declared before messageBox_ and identity_, which keep references to it; that order also
  // destroys it after the fixture lets go of them.
  testing_support::Recorder timeline_;
  std::shared_ptr<WriteMessageBox> messageBox_ = std::make_shared<WriteMessageBox>(timeline_);
  std::shared_ptr<RecordingIdentity> identity_ = std::make_shared<RecordingIdentity>(timeline_);
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  // Declared before cronSleeper_ and timers_, which are built on this same clock.
  std::shared_ptr<testing_support::FakeClock> clock_ =
      std::make_shared<testing_support::FakeClock>(lib::Clock::time_point(std::chrono::seconds(kWriteNow)));
  std::shared_ptr<testing_support::FakeSleeper> sleeper_ = std::make_shared<testing_support::FakeSleeper>();
  std::shared_ptr<testing_support::ManualSleeper> cronSleeper_ =
      std::make_shared<testing_support::ManualSleeper>(clock_);
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>(clock_);
  size_t sentSeen_ = 0;
  int workers_ = 1;  // the background steps in the order they were queued
};

}  // namespace service::keyvane_service::write_test
