// The test frame of the cloud reconcile, the settings exchange, the reader
// keys and the audit entries: the test database with the column cipher on,
// the fake directory on loopback behind the real user service, the real
// per-kind settings with a "common" salt, an in-process pass cloud client
// whose test keys the service decrypts with, and recording fakes of the
// event bus, the message box, the device service and the logs call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/model/bo/logs_bo/logs_rpc.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/message_box_service/message_box_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/tovel_rpc_service/tovel_rpc.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_service/user_service.h"
#include "lib/ciphers/ciphers.h"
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
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::keyvane_service::sync_test {

using Strings = std::vector<std::string>;
using PassRow = data::model::UserAssetKeyvane;
using Cloud = model::bo::identity_cloud_bo::CloudKeyvane;
using data::model::Bundle;

// SetUp stores it as the "common" salt and Hash appends it to a token, so expected hashes match
// those the service makes.
inline constexpr char kSalt[] = "SaLtY";

// Records the statements on the pass table; once armed, refuses the
// statement holding the needle after letting `skip` of them pass.
class SyncSeam final : public lib::pg::StatementSeam {
 public:
  // An empty error lets the statement run. Statements are recorded before the refusal is decided,
  // so a refused one shows up in the lists as well.
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args&) override {
    std::lock_guard<std::mutex> l(mu_);
    // Keeps reads and writes of the pass table, while the list below keeps non-reads of whatever
    // table.
    if (sql.find("user_radidi_keyvane") != std::string_view::npos) passes_.emplace_back(sql);
    if (!sql.starts_with("SELECT")) writes_.emplace_back(sql);
    if (!armed_ || sql.find(table_) == std::string_view::npos) return {};
    // Lets through what does not match: reads when the needle is empty, otherwise statements that
    // lack the needle.
    if (needle_.empty() ? sql.starts_with("SELECT") : sql.find(needle_) == std::string_view::npos) return {};
    // After Arm("UPDATE", 1) the first matching UPDATE runs and lowers skip_ to 0, and the second
    // is refused.
    if (skip_ > 0) {
      --skip_;
      return {};
    }
    // One refusal for each Arm; statements after it run normally.
    armed_ = false;
    return lib::NewError("refused by the seam");
  }
  // An empty needle: any statement but a read.
  void Arm(std::string needle, int skip = 0, std::string table = "user_radidi_keyvane") {
    // Replaces an earlier setting completely, including its remaining skip count and table.
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
    needle_ = std::move(needle);
    skip_ = skip;
    table_ = std::move(table);
  }
  // Returns the pass statements since the last call and also disarms the seam, so arm it again
  // afterwards if a refusal is still wanted. The list behind TakeWrites is left alone.
  Strings Take() {
    std::lock_guard<std::mutex> l(mu_);
    Strings out;
    out.swap(passes_);
    armed_ = false;
    return out;
  }
  // Every statement but a read, on any table, since the last call.
  Strings TakeWrites() {
    std::lock_guard<std::mutex> l(mu_);
    Strings out;
    out.swap(writes_);
    return out;
  }

 private:
  std::mutex mu_;
  bool armed_ = false;
  Strings writes_;
  std::string needle_;
  std::string table_;
  int skip_ = 0;
  Strings passes_;
};

// The unique id of a pass payload, or the payload itself.
inline std::string SyncPayloadId(const std::string& json) {
  // A plain text search, not a JSON parse: it takes the first match and ends at the next quote, so
  // ids must not contain escaped quotes. In {"unique_id":"p1"} the key starts at 1 and is 13 long,
  // so the value runs from 14 to 16.
  const std::string key = "\"unique_id\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  auto end = json.find('"', at + key.size());
  return json.substr(at + key.size(), end - at - key.size());
}

// "keyvane_update p1", "device_notify_change".
class SyncPub final : public event::pub::EventPub {
 public:
  lib::Error Pub(const lib::Context&, std::string_view topic, const event::pub::Payload& payload) override {
    auto json = payload.Encode();
    std::string id = json ? SyncPayloadId(*json) : "<encode failed>";
    // A payload without a pass id is recorded by its topic alone.
    seen.Add(id.empty() ? std::string(topic) : std::string(topic) + " " + id);
    return {};
  }
  testing_support::Recorder seen;
};

// "reason [users]" of each notice.
class SyncMessageBox final : public message_box_service::MessageBoxService {
 public:
  lib::Error PublishEvent(const lib::Context&, std::string_view, const event::pub::Payload& data) override {
    auto json = data.Encode();
    // Keeps the whole payload and not the topic, so tests compare it with the text that Notice
    // builds.
    seen.Add(json ? *json : "<encode failed>");
    return {};
  }
  testing_support::Recorder seen;
};

// Builds the expected payload as exact text, so the field order and the fixed fields must match
// what the service encodes. Users u1 and u2 give ["u1","u2"]; an empty list gives [].
inline std::string Notice(const std::string& reason, const Strings& users) {
  std::string ids;
  for (const auto& u : users) ids += (ids.empty() ? "\"" : ",\"") + u + "\"";
  return R"({"reason":")" + reason + R"(","all_users":false,"group_ids":null,"user_ids":[)" + ids + "]}";
}

// Records posted events only; the other methods return empty or zero results, so the service finds
// no devices.
class SyncDevices final : public device_service::DeviceService {
 public:
  template <class T>
  using R = lib::Result<T>;
  using Ctx = lib::Context;
  R<std::optional<device_service::device_bo::Device>> GetDevice(const Ctx&, const std::string&, const std::string&,
                                                               const spec::models::DeviceType&) override {
    // Reports success with no device found, not an error.
    return std::optional<device_service::device_bo::Device>();
  }
  R<device_service::device_bo::Devices> ListAccessRegisterCardDevices(const Ctx&) override { return none(); }
  R<device_service::device_bo::Devices> ListSentrelRegisterCardDevices(const Ctx&) override { return none(); }
  R<device_service::device_bo::Devices> ListAccessRegisterFingerprintDevices(const Ctx&) override { return none(); }
  R<device_service::device_bo::Devices> ListSentrelRegisterFingerprintDevices(const Ctx&) override { return none(); }
  R<device_service::device_bo::Devices> ListSupportKeyvaneDevices(const Ctx&) override { return none(); }
  R<int64_t> AccessGotoOrExitReadingNfcMode(const Ctx&, const std::string&,
                                            const device_service::nfc_bo::AccessNfcReaderMode*) override {
    return int64_t{0};
  }
  lib::Error SentrelGotoOrExitReadingNfcMode(const Ctx&, const std::string&,
                                             const device_service::nfc_bo::CameraNfaReaderMode*) override {
    return {};
  }
  R<int64_t> AccessGotoOrExitReadingFingerprintMode(
      const Ctx&, const std::string&, const device_service::fingerprint_bo::AccessFingerprintReaderMode*) override {
    return int64_t{0};
  }
  lib::Error SentrelGotoOrExitReadingFingerprintMode(
      const Ctx&, const std::string&, const device_service::fingerprint_bo::CameraFingerprintReaderMode*) override {
    return {};
  }
  lib::Error PostUserRadidiEvent(const Ctx& ctx, const std::string& type,
                                 const std::optional<lib::records::JsonValue>& data) override {
    // Notes data and an ended context in the text, so a test sees whether a queued post was given
    // a context that is still live.
    seen.Add(type + (data ? " with data" : "") + (ctx.Done() ? " (ended context)" : ""));
    return {};
  }
  testing_support::Recorder seen;

 private:
  static R<device_service::device_bo::Devices> none() { return device_service::device_bo::Devices{}; }
};

// Each entry as "type|key|category|target,target,..." with a target as
// "type:id:name" (and ":alternate id:alternate name" when set).
class SyncLogs final : public model::bo::logs_bo::LogsRPCInterface {
 public:
  lib::Error Publish(const lib::Context&, const model::bo::logs_bo::SystemLog& entry) override {
    // The source is dereferenced without a check, so an entry has to carry one.
    const auto& s = *entry.Source;
    std::string out = s.Event.Type + "|" + s.Event.LogKey + "|" + s.Event.LogCategory + "|";
    for (size_t i = 0; i < s.Target.size(); ++i) {
      const auto& t = s.Target[i];
      out += (i ? "," : "") + t.Type + ":" + t.TargetId + ":" + t.DisplayName;
      // The alternate pair is added when either half is set, so one of the two may be blank
      // between the colons.
      if (!t.AlternateId.empty() || !t.AlternateName.empty()) out += ":" + t.AlternateId + ":" + t.AlternateName;
    }
    std::lock_guard<std::mutex> l(mu_);
    entries.push_back(out);
    last = entry;
    return {};
  }
  // Empties the list but leaves last as it was.
  Strings Take() {
    std::lock_guard<std::mutex> l(mu_);
    Strings out;
    out.swap(entries);
    return out;
  }
  // The latest entry in full, for fields the short text leaves out. Tests read it without the
  // lock, so let queued work finish first.
  model::bo::logs_bo::SystemLog last;

 private:
  std::mutex mu_;
  Strings entries;
};

// A test stores rows and settings, changes the fakes it needs, then calls Make and drives the
// service. The fakes belong to the fixture and not to the service, so what they recorded stays
// readable and a second Make works on the same database.
class KeyvaneSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips only when there is no database and none is demanded. If one is demanded, the setup
    // goes on and fails at the open check instead.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    // Set before the database is opened, so encrypted columns are written and read with the same
    // cipher throughout. The 32-byte key selects AES-256, and the 16 bytes are one block of
    // initial vector.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    // The seam is given to the connection itself, so the fixture's own statements pass through it
    // too.
    db_ = data::testdb::OpenMigrated("keyvane_sync_test", 0, seam_);
    ASSERT_TRUE(db_);
    q_ = data::query::Use(db_.get());
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    {
      // The fake's store is filled under its own lock. It gets users u1 and u2, so tests need one
      // of these ids for a holder with a name.
      std::lock_guard<std::mutex> l(tovel_.Store().mu);
      tovel_.Store().statusUserNum.ActiveNumber = 7;
      for (const char* id : {"u1", "u2"}) {
        tovel_.Store().users[id].UserId = id;
        tovel_.Store().users[id].Name = std::string("Name ") + id;
      }
    }
    directory_ = testing_support::DialFakeTovel(tovel_);
    tovelAPI_ = tovel_rpc_service::NewTovelAPI({.baseURL = tovel_.Http().Base(), .errorLine = [](std::string_view) {}});
    host_->SetSerials({"SN-1"});
    // Gets its own publisher, so events of the settings service do not mix with those in pub_.
    configs_ = user_asset_config::NewUserAssetConfigService(std::make_shared<SyncPub>(), q_);
    user_asset_config::UserAssetConfigBO common;
    common.Type = "common";
    common.Salt = kSalt;
    ASSERT_TRUE(configs_->CreateUserAssetConfig(ctx_, common));
    // Without an instance id the reconcile ends at once as a success, and tests would pass through
    // it without doing anything.
    Set("access_instance_id", std::string("inst-1"));
  }
  // The cipher is global to the process, so it goes back to plain for the tests that follow.
  void TearDown() override { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }

  std::shared_ptr<KeyvaneServiceImpl> Make() {
    // The real user service over the fake directory; if it cannot be built, the test is marked
    // failed and the service gets null.
    auto users = user_service::UserServiceProvider(brellin_, nullptr, directory_.user, nullptr, props_);
    EXPECT_TRUE(users);
    KeyvaneServiceDeps d;
    d.identityCloudService = cloud_;
    d.localConfigs = cfg_;
    d.host = host_;
    d.tovelUserRpc = directory_.user;
    d.eventPub = pub_;
    d.tovelRoleRpc = tovel_rpc_service::NewRoleService(directory_.rpcClient);
    d.logsRPC = logs_;
    d.deviceService = devices_;
    d.userService = users ? *users : nullptr;
    d.brellinService = brellin_;
    d.messageBoxService = messageBox_;
    d.radidiConfigService = configs_;
    d.identityService = identity_;
    KeyvaneServiceOptions o;
    o.props = props_;
    o.q = q_;
    o.clock = clock_;
    o.sleeper = sleeper_;
    o.cronSleeper = cronSleeper_;
    o.timers = timers_;
    o.tovelAPI = tovelAPI_;
    // One worker runs queued tasks one at a time, which keeps the recorded order steady.
    o.workers = 1;
    o.random = random_;
    o.onCall = onCall_;
    // Applied last, so a test can override the options set above.
    if (tweak_) tweak_(o);
    auto svc = NewKeyvaneServiceImpl(std::move(d), std::move(o));
    // Waits for work queued at start-up, so that what is recorded later comes from the test's own
    // calls.
    svc->Drain();
    return svc;
  }

  // Pass text as std::string: a bare literal would choose the bool overload, because pointer to
  // bool is a standard conversion and ranks above building a string. A failed assertion leaves
  // only this helper, not the test.
  void Set(const std::string& key, const std::string& v) { ASSERT_FALSE(cfg_->SetString(ctx_, key, v)); }
  void Set(const std::string& key, bool v) { ASSERT_FALSE(cfg_->SetBool(ctx_, key, v)); }
  std::string Get(const std::string& key) {
    // The two markers keep an unset key and a failed read apart from a stored value.
    auto v = cfg_->GetDefString(ctx_, key, "<unset>");
    return v.err ? "<error>" : v.value;
  }

  // A bundle carrying the token as the cloud sends it (freshly encrypted).
  Bundle Bndl(const std::string& id, const std::string& token, const std::string& status = "ACTIVE",
              const std::string& hash = "") {
    // The other fields follow from the id, so two calls with the same arguments differ at most in
    // the ciphertext, which is the case the comparison copies exist for.
    Bundle b;
    b.BundleId = id;
    b.DeviceId = "dev-" + id;
    b.DeviceType = 1;
    b.DeviceName = "Phone " + id;
    b.BundleStatus = status;
    b.AccessToken = token.empty() ? "" : cloud_->Encrypt(token);
    // Empty by default, as for a bundle whose hash the service still has to fill; pass Hash(token)
    // for a stored bundle that is already complete.
    b.AccessTokenHash = hash;
    b.Source = "apple";
    return b;
  }
  // Token first, then salt, the same order as SyncFillHashes.
  static std::string Hash(const std::string& token) { return pkg::helper::Sha256(token + kSalt); }

  // Fixed values throughout, so storing Card("p1") and reconciling with another Card("p1") finds
  // no difference. Tests then change one field to provoke one kind of update.
  Cloud Card(const std::string& id, const std::string& status = "INACTIVE", const std::string& user = "") {
    Cloud c;
    c.UniqueId = id;
    c.Status = status;
    c.UserId = user;
    c.CardId = "card-" + id;
    c.CardType = "EMPLOYEE";
    c.CardName = "Card " + id;
    c.ActivatedAt = 1700000000;
    c.ExpiredAt = 1800000000;
    return c;
  }
  // The row the cloud card stands for, as it would be stored.
  void Store(const std::vector<Cloud>& cards, bool deleted = false) {
    // Uses the same conversion as the reconcile, so stored rows look like rows the service created
    // itself.
    std::vector<PassRow> rows;
    for (const auto& c : cards) {
      rows.push_back(c.ToDBModel("inst-1"));
      // The moment of deletion does not matter, only that it is set, so a fixed second after 1970
      // will do.
      if (deleted) rows.back().DeletedAt = data::query::DeletedAt{data::query::Timestamp(std::chrono::seconds(1))};
    }
    data::query::userAssetKeyvane t(db_.get());
    // These inserts are recorded by the seam; call Reset or Take before the step under test to
    // leave them out.
    ASSERT_FALSE(t.CreateInBatches(rows, 200));
  }
  // Plain SQL without a condition, so rows marked as deleted go too.
  void ClearPasses() { ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane")); }
  std::vector<PassRow> Live() {
    // Sorted by id, so results compare by position whatever the insert order was.
    auto rows = q_.UserAssetKeyvane.WithContext(ctx_).Order(q_.UserAssetKeyvane.UniqueID.Asc()).Find();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<PassRow>{};
  }
  // "id status user prev" of the live rows, by id.
  Strings Rows() {
    // An empty user or previous status leaves its blank in place: "p1 ACTIVE  " has two at the
    // end.
    Strings out;
    for (const auto& r : Live()) out.push_back(r.UniqueID + " " + r.Status.String() + " " + r.UserId + " " + r.PreviousStatus);
    return out;
  }
  Strings ScopeRequests() {
    Strings out;
    // Requests to the fake directory as method and path, in the order it recorded them; this shows
    // scope removals.
    for (const auto& r : tovel_.Http().Requests()) out.push_back(r.method + " " + r.Path());
    return out;
  }
  // For records whose order is not part of what a test checks.
  static Strings Sorted(Strings s) {
    std::sort(s.begin(), s.end());
    return s;
  }
  // Clears what setup steps recorded. Taking from the seam also disarms it, so arm a refusal after
  // this call; the list of TakeWrites is not cleared.
  void Reset() {
    pub_->seen.Clear();
    messageBox_->seen.Clear();
    devices_->seen.Clear();
    tovel_.Http().ResetRequests();
    seam_->Take();
    logs_->Take();
  }

  lib::Context ctx_;
  testing_support::LogCapture capture_;
  // Created with the fixture because SetUp hands it to the database when opening it.
  std::shared_ptr<SyncSeam> seam_ = std::make_shared<SyncSeam>();
  lib::pg::DBPtr db_;
  data::query::Query q_;
  data::cfgs::LocalConfigsPtr cfg_;
  testing_support::FakeTovel tovel_;
  testing_support::FakeTovelClient directory_;
  tovel_rpc_service::ITovelAPIPtr tovelAPI_;
  user_asset_config::UserAssetConfigServicePtr configs_;
  std::shared_ptr<testing_support::FakeBrellin> brellin_ = std::make_shared<testing_support::FakeBrellin>();
  std::shared_ptr<testing_support::FakeHostService> host_ = std::make_shared<testing_support::FakeHostService>();
  // Must stay declared before props_, which takes its keys from this object during construction;
  // members are initialised in order of declaration.
  std::shared_ptr<testing_support::FakeIdentityCloudService> cloud_ =
      std::make_shared<testing_support::FakeIdentityCloudService>();
  std::shared_ptr<SyncPub> pub_ = std::make_shared<SyncPub>();
  std::shared_ptr<SyncMessageBox> messageBox_ = std::make_shared<SyncMessageBox>();
  std::shared_ptr<SyncDevices> devices_ = std::make_shared<SyncDevices>();
  std::shared_ptr<SyncLogs> logs_ = std::make_shared<SyncLogs>();
  // The invitation mail and push; null: none (set before Make).
  std::shared_ptr<identity_service::IdentityService> identity_;
  // The fake cloud's test keys: the service decrypts bundle tokens with them.
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = cloud_->Props();
  // Starts at a fixed time, so results that depend on the time repeat. cronSleeper_ is built on
  // the same clock and therefore has to come after it.
  std::shared_ptr<testing_support::FakeClock> clock_ =
      std::make_shared<testing_support::FakeClock>(lib::Clock::time_point(std::chrono::seconds(1714564800)));
  std::shared_ptr<testing_support::FakeSleeper> sleeper_ = std::make_shared<testing_support::FakeSleeper>();
  std::shared_ptr<testing_support::ManualSleeper> cronSleeper_ =
      std::make_shared<testing_support::ManualSleeper>(clock_);
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>();
  lib::utils::RandomSource random_;
  std::function<void(std::string_view op)> onCall_;  // the service's call seam; empty: none
  // Changes the options Make hands the service (call seam, platform client).
  std::function<void(KeyvaneServiceOptions&)> tweak_;
};

}  // namespace service::keyvane_service::sync_test
