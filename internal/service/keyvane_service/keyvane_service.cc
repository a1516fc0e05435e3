/*
 * Builds the pass service, runs its timed checks and does follow-up work away from the caller's
 * thread. The factory functions construct the object and call Start, which registers the cron
 * jobs, arms a delayed startup check and launches a thread that stores the host's serial number.
 * The daily, three-minute and startup checks go on only when an access instance id is stored and
 * the setup flags allow it. Scope grants, scope removals and credential notices pass through queue
 * to one executor, so their failures reach the log and not the caller. The owner id and the
 * organisation name are shared between threads under mu_.
 */
#include <chrono>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/model/bo/message_box_bo/message_box_bo.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/host_service/host_service.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/message_box_service/message_box_service.h"
#include "internal/service/tovel_rpc_service/role_rpc.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "lib/cron/cron.h"
#include "lib/format.h"
#include "lib/retry/retry.h"
#include "lib/utils/executor.h"
#include "lib/utils/keyed_serial.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::keyvane_service {

namespace keys = wrapper::prop::keys;

namespace {

constexpr char kPassLoggerName[] = "keyvane-service/keyvane";
constexpr char kPassConsoleSerialNo[] = "console_serialno";
constexpr char kPassVyrneSetup[] = "vyrne-setup";
constexpr char kPassSupportKeyvane[] = "support-keyvane";
constexpr char kPassActiveUserNum[] = "active_user_num";
constexpr char kPassApplePassScope[] = "access:apple-pass";
constexpr char kPassCredentialUpdatedEvent[] = "access_identity_user_credential_updated";
constexpr auto kPassStartupDelay = std::chrono::seconds(60);
constexpr auto kPassGrantSpacing = std::chrono::milliseconds(100);
// User-change reactions waiting or running at once, over all users. A
// directory import of thousands of users arrives as a burst of events, and
// a dropped reaction is a pass left out of step; each waiting one is a user
// id and a pointer, so the bound only stops runaway growth.
constexpr size_t kPassReactionBound = 65536;

}  // namespace

KeyvaneServiceImpl::KeyvaneServiceImpl(KeyvaneServiceDeps deps, KeyvaneServiceOptions options)
    : d_(std::move(deps)),
      o_(std::move(options)),
      l(lib::log::NewForSubModule(kPassLoggerName)),
      loc(lib::timezone::Local()) {
  // Options left empty get their defaults here, before anything reads them: the region key below
  // is already derived from o_.props.
  if (!o_.props) o_.props = wrapper::prop::Get();
  if (!o_.q.Available()) o_.q = data::query::Q;
  if (!o_.clock) o_.clock = lib::SystemClock();
  if (!o_.sleeper) o_.sleeper = lib::RealSleeper();
  if (!o_.timers) o_.timers = lib::utils::NewTimers();
  configRegionKey = lib::Sprintf("%s-%s", identity_cloud_service::GetCloudEnv(o_.props.get()), "cloud_endpoint_region");
  lib::utils::Executor::Options eo;
  eo.name = "keyvane-service";
  eo.workers = o_.workers ? o_.workers : 1;
  eo.capacity = kPassReactionBound;  // each user with reactions waiting holds one task
  executor_ = std::make_unique<lib::utils::Executor>(eo);
  // Holds a reference to the executor, which therefore has to exist first.
  reactions_ = std::make_unique<lib::utils::KeyedSerial>(*executor_, kPassReactionBound);
}

// The sources of new work are stopped first. The serial-number context is cancelled before the
// join, because that thread may be in the middle of a long series of retries and the join would
// otherwise wait for it to end by itself. The null and joinable tests cover an object whose Start
// never ran.
KeyvaneServiceImpl::~KeyvaneServiceImpl() {
  if (startupTimer_) startupTimer_->Stop();
  stopTransferTimers();
  if (cron) cron->Stop();
  if (stopSerial_) stopSerial_();
  if (serialThread_.joinable()) serialThread_.join();
}

void KeyvaneServiceImpl::Start() {
  prepareCron();
  auto [ctx, cancel] = lib::Context::Background().WithCancel();
  stopSerial_ = std::move(cancel);
  // The context is copied into the closure, since the local one is gone once Start returns while
  // the thread goes on using it.
  serialThread_ = lib::utils::StartSafeThread("keyvane-serial-no", [this, ctx = ctx] { cacheSerialNo(ctx); });
  // Tokens already stored in clear are rewritten as a background step, so Start does not wait for
  // the database. A failure is only logged; the next Start tries again.
  if (data::model::ColumnCipherOn())
    queue([this] {
      auto n = wrapStoredAccessTokens();
      if (!n) l->Warnf("wrap stored access tokens failed: %v", n.error());
    });
}

bool KeyvaneServiceImpl::brellin() const { return o_.props->GetString(keys::kUserAssetServe) == "brellin"; }

void KeyvaneServiceImpl::called(std::string_view op) const {
  if (o_.onCall) o_.onCall(op);
}

// False means the executor refused the step, which is then lost: nothing here keeps it or tries
// again. The callers in this file ignore the result, so the warning is the only trace.
bool KeyvaneServiceImpl::queue(std::function<void()> step) {
  if (executor_->Submit(std::move(step))) return true;
  l->Warnf("background step dropped: %d dropped so far", executor_->Dropped());
  return false;
}

void KeyvaneServiceImpl::Drain() {
  {
    // Follow-ups are waited for before the executor, so steps they queued while running are
    // drained as well. The inner scope releases the mutex before the second wait.
    std::unique_lock<std::mutex> lock(followUps_->mu);
    followUps_->idle.wait(lock, [this] { return followUps_->running == 0; });
  }
  executor_->Drain();
}

// Returns a copy made under the lock, so the caller's string stays valid when the stored one is
// replaced.
std::string KeyvaneServiceImpl::OwnerId() {
  std::lock_guard<std::mutex> lock(mu_);
  return ownerId;
}

std::string KeyvaneServiceImpl::OrgName() {
  std::lock_guard<std::mutex> lock(mu_);
  return orgName;
}

void KeyvaneServiceImpl::SetOrgName(std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  orgName = std::move(name);
}

// ---- serial number

void KeyvaneServiceImpl::cacheSerialNo(const lib::Context& ctx) {
  // Allows up to 50 retries with the wait between them capped at one hour, so a host that cannot
  // name its serial number at boot is asked again later.
  std::vector<lib::retry::Option> opts = {lib::retry::MaxRetryCount(50), lib::retry::BackoffMaxIntervalSeconds(3600),
                                          [s = o_.sleeper](lib::retry::Config& c) { c.Put("sleeper", s); }};
  auto err = lib::retry::NewBackOff()->Do(
      ctx,
      [&](lib::retry::RetryContext&) -> lib::retry::RetryResult {
        auto stored = d_.localConfigs->GetDefString(ctx, kPassConsoleSerialNo, "");
        if (stored.err) {
          l->Warnf("failed to get console serial no: %v", stored.err);
          return {lib::NewError("failed to get console serial no"), true};
        }
        // A serial number stored earlier is kept, and the host is not asked at all.
        if (!stored.value.empty()) return {};
        std::string serial = d_.host->GetHardWareSerialNo(ctx);
        if (serial.empty()) {
          l->Warnf("empty serialNo");
          return {lib::NewError("empty serialNo"), true};
        }
        // A failed write still ends the loop as a success; only a failed read or an empty serial
        // number is reported as an error to the retry helper.
        lib::IgnoreError(d_.localConfigs->SetString(ctx, kPassConsoleSerialNo, serial), "the next reader caches it again");
        return {};
      },
      opts);
  lib::IgnoreError(err, "nothing waits for the serial number");
}

// ---- mode tests

bool KeyvaneServiceImpl::isQXMode() {
  // True only when the serve property is not brellin and neither setup flag is set. A flag that
  // cannot be read gives false, so work reserved for this mode is left out when in doubt.
  const lib::Context ctx;
  auto pavix = d_.localConfigs->GetDefBool(ctx, kPavixSetupKey, false);
  if (pavix.err) {
    l->Warnf("failed to get pavix setup: %v", pavix.err);
    return false;
  }
  auto vyrne = d_.localConfigs->GetDefBool(ctx, kPassVyrneSetup, false);
  if (vyrne.err) {
    l->Warnf("failed to get vyrne setup: %v", vyrne.err);
    return false;
  }
  return !brellin() && !pavix.value && !vyrne.value;
}

// True tells the caller to stop. In brellin mode the flags are not consulted; otherwise either
// flag being set, or unreadable, means skip. With pavix false and vyrne true, for example, the
// check is skipped and the log names both values. The scene only labels the log lines.
bool KeyvaneServiceImpl::skipCloudKeyvaneSync(std::string_view scene) {
  if (brellin()) return false;
  const lib::Context ctx;
  auto pavix = d_.localConfigs->GetDefBool(ctx, kPavixSetupKey, false);
  if (pavix.err) {
    l->Warnf("%s skipped: failed to get pavix setup: %v", scene, pavix.err);
    return true;
  }
  auto vyrne = d_.localConfigs->GetDefBool(ctx, kPassVyrneSetup, false);
  if (vyrne.err) {
    l->Warnf("%s skipped: failed to get vyrne setup: %v", scene, vyrne.err);
    return true;
  }
  if (!pavix.value && !vyrne.value) return false;
  l->Infof("%s skipped: console is adopted (pavix:%v vyrne:%v)", scene, pavix.value, vyrne.value);
  return true;
}

bool KeyvaneServiceImpl::SupportKeyvane() {
  auto flag = d_.localConfigs->GetDefBool(lib::Context(), kPassSupportKeyvane, false);
  if (flag.err) {
    l->Warnf("failed to get support keyvane: %v", flag.err);
    return false;
  }
  // Both switches must be on: the flag in the local configuration and the property. An unreadable
  // flag has already counted as off.
  return flag.value && o_.props->GetBool(keys::kSupportKeyvane);
}

void KeyvaneServiceImpl::notifyDeviceKeyvaneChange(const lib::Context& ctx) {
  if (!d_.eventPub) return;
  model::bo::event_bo::DeviceNotifyChangeEvent ev;
  // Whole seconds since the epoch, with the fraction cut off: 1,999 ms becomes 1.
  ev.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(o_.clock->Now().time_since_epoch()).count();
  ev.Reason = "keyvane.update";
  if (auto err = d_.eventPub->Pub(ctx, "device_notify_change", ev))
    l->Warnf("publish device-notify-change event failed: %v", err);
}

// ---- schedules

void KeyvaneServiceImpl::prepareCron() {
  const lib::Context ctx;
  auto tz = d_.host->GetTimezone(ctx);  // a failure reads as no name
  const std::string name = tz ? *tz : std::string();
  // No name is the process's zone, and so is one that does not load.
  loc = name.empty() ? lib::timezone::Local() : lib::timezone::LoadOrLocal(name);

  lib::cron::Options co;
  co.clock = o_.clock;
  co.sleeper = o_.cronSleeper;
  co.logger = l;
  cron = std::make_unique<lib::cron::Cron>(co);

  hourlySpec_ = pkg::helper::GetRandomCronEveryTime(1, 2, 30);
  // The debug property replaces the randomised schedule with a short fixed one. The spec is logged
  // in either mode, though the job is added only under brellin.
  if (o_.props->GetBool(keys::kLogDebug)) hourlySpec_ = "@every 3m";
  l->Infof("Set regular check wallte time as %s", hourlySpec_);
  if (brellin()) {
    auto id = cron->AddFunc(hourlySpec_, [this](const lib::Context&) {
      if (auto err = handleWalletNfcNewDayUpdateStatus(lib::Context()))
        l->Warnf("handleWalletNfcNewDayUpdateStatus failed: %v", err);
    });
    // Records whether the cron accepted the job, as a rejected spec yields no id.
    hourlyJob_ = static_cast<bool>(id);
  }

  dailySpec_ = pkg::helper::GetRandomCronEveryTime(24, 2, 30);
  // Read before the cron starts, so no job runs ahead of this first lookup. If it fails, ownerId
  // stays as it was.
  if (auto owner = d_.tovelRoleRpc->GetOwnerUserId(ctx)) {
    std::lock_guard<std::mutex> lock(mu_);
    ownerId = *owner;
  }
  // The jobs capture a plain this pointer, which is why the destructor has to stop the cron before
  // the members go away.
  auto daily = cron->AddFunc(dailySpec_, [this](const lib::Context&) { dailyCheck(); });
  lib::IgnoreError(daily ? lib::Error() : daily.error(), "only the three-minute job's failure is reported");
  auto every3m = cron->AddFunc("@every 3m", [this](const lib::Context&) { threeMinuteCheck(); });
  if (!every3m) l->Warnf("Prepare cron failed %v", every3m.error());

  // The timer holds only a weak pointer, so a pending check does not keep the service alive. If
  // the last owner has let go by then, lock returns null and nothing runs; otherwise self keeps
  // the object alive for the length of the check.
  startupTimer_ = o_.timers->AfterFunc("keyvane-startup-check", kPassStartupDelay, [w = weak_from_this()] {
    if (auto self = w.lock()) self->startupCheck();
  });
  // Started last, once the jobs have been added and the startup timer is set.
  cron->Start();
}

void KeyvaneServiceImpl::dailyCheck() {
  if (skipCloudKeyvaneSync("daily keyvane check")) return;
  const lib::Context ctx;
  auto id = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    return;
  }
  // An empty id means no access instance is recorded, so there is nothing to bring into step.
  if (id.value.empty()) return;
  // The cloud's user count goes stale unless the settings push follows a
  // change in the directory's active users.
  auto told = d_.localConfigs->GetDefInt64(ctx, kPassActiveUserNum, 0);
  if (told.err) l->Warnf("failed to get active user num: %v", told.err);
  int64_t active = 0;
  if (auto counts = d_.tovelUserRpc->GetDifferentStatusUserNum(ctx))
    active = counts->ActiveNumber;
  else
    l->Warnf("GetDifferentStatusUserNum failed: %v", counts.error());
  // A stored count of 40 against 42 active users triggers a settings push, while equal counts do
  // not. If the stored count could not be read there is nothing to compare with and the push is
  // left out. The pass status check below runs in either case.
  if (!told.err && told.value != active) {
    if (auto err = UpdateBaseSetting(ctx)) l->Warnf("UpdateBaseSetting failed: %v", err);
  }
  CheckPassStatus(ctx);
}

void KeyvaneServiceImpl::threeMinuteCheck() {
  const lib::Context ctx;
  auto id = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    return;
  }
  auto pavix = d_.localConfigs->GetDefBool(ctx, kPavixSetupKey, false);
  if (pavix.err) {
    l->Warnf("failed to get pavix setup: %v", pavix.err);
    return;
  }
  // Unlike the daily check, this one stops on the pavix flag in brellin mode too.
  if (id.value.empty() || pavix.value) return;
  // Read once, so the name check and the owner check below act on the same answer even if the
  // property changes in between.
  const bool hub = brellin();
  if (hub) {
    if (auto err = CheckOrgNameChange(ctx)) l->Warnf("CheckOrgNameChange failed: %v", err);
  }
  // isQXMode also tests the vyrne flag. With pavix off, vyrne on and no brellin, both sides are
  // false and the owner is not checked.
  if (isQXMode() || hub) checkOwnerChange();
}

// Passes the same gates as the daily check but pushes the base settings without comparing user
// counts, so a change made while the process was down is carried over.
void KeyvaneServiceImpl::startupCheck() {
  if (skipCloudKeyvaneSync("startup keyvane check")) return;
  const lib::Context ctx;
  auto id = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (id.err) {
    l->Warnf("failed to get access instance id: %v", id.err);
    return;
  }
  if (id.value.empty()) return;
  if (auto err = UpdateBaseSetting(ctx)) l->Warnf("UpdateBaseSetting failed: %v", err);
  CheckPassStatus(ctx);
}

// ---- holder links

bool KeyvaneServiceImpl::hubOrAgentServes(const lib::Context& ctx) {
  auto pavix = d_.localConfigs->GetDefBool(ctx, kPavixSetupKey, false);
  if (pavix.err) {
    l->Warnf("failed to get pavix setup: %v", pavix.err);
    // An unreadable flag counts as served elsewhere, so both callers, the scope grant and the
    // credential notice, do nothing in that case.
    return true;
  }
  return brellin() || pavix.value;
}

// Returns at once; the ids are moved into the step, which owns them until it runs.
void KeyvaneServiceImpl::addApplePassAssignment(std::vector<std::string> userIds) {
  queue([this, userIds = std::move(userIds)] { grantApplePassScope(userIds); });
}

void KeyvaneServiceImpl::grantApplePassScope(const std::vector<std::string>& userIds) {
  const lib::Context ctx;
  // The mode is tested when the step runs, not when it was queued, so a change made in between is
  // respected.
  if (hubOrAgentServes(ctx)) return;
  auto api = o_.tovelAPI ? o_.tovelAPI : tovel_rpc_service::TovelAPIInstance();
  for (size_t i = 0; i < userIds.size(); ++i) {
    const std::string& id = userIds[i];
    if (id.empty()) continue;
    // A failure is logged and the loop goes on, so one refused user does not hold back the rest.
    if (auto err = api->AddAccessAssignment(ctx, id, {kPassApplePassScope}))
      l->Warnf("add ApplePass Assignment %s failed %v", id, err);
    else
      l->Infof("Successfully added ApplePass Assignment for user: %s", id);
    // Spaces out the calls to the API and leaves no pause after the last id: three ids cost two
    // pauses, 200 ms in total. An empty id is passed over above without a pause.
    if (i + 1 < userIds.size()) o_.sleeper->Sleep(ctx, kPassGrantSpacing);
  }
}

// The returned error is always empty, because the removal happens later in a queued step. It shows
// neither that the scope is gone nor that the step was accepted.
lib::Error KeyvaneServiceImpl::removeApplePassAssignment(const std::string& userId) {
  // Unlike the grant, the removal does not wait for the Pavix flag: a scope
  // left behind would outlive the pass.
  if (brellin()) return {};
  queue([this, userId] {
    auto api = o_.tovelAPI ? o_.tovelAPI : tovel_rpc_service::TovelAPIInstance();
    if (auto err = api->RemoveAccessAssignment(lib::Context(), userId, {kPassApplePassScope}))
      l->Warnf("remove ApplePass Assignment %s failed %v", userId, err);
  });
  return {};
}

void KeyvaneServiceImpl::notifyIdentityUserCredentialUpdated(std::string reason, std::vector<std::string> userIds) {
  queue([this, reason = std::move(reason), userIds = std::move(userIds)] {
    publishCredentialUpdated(reason, userIds);
  });
}

void KeyvaneServiceImpl::publishCredentialUpdated(const std::string& reason, const std::vector<std::string>& userIds) {
  const lib::Context ctx;
  if (hubOrAgentServes(ctx)) return;
  // The message box is optional; without it the notice is dropped with a debug line.
  if (!d_.messageBoxService) {
    l->Debugf("messageBoxService not available, skipping notification");
    return;
  }
  model::bo::message_box_bo::NotificationIdentityUserCredentialUpdated notice;
  notice.Reason = reason;
  notice.UserIds = userIds;
  if (auto err = d_.messageBoxService->PublishEvent(ctx, kPassCredentialUpdatedEvent, notice))
    l->Warnf("Failed to publish identity user credential updated notification: %v", err);
  else
    l->Infof("Published identity user credential updated notification: reason=%s, userIds=%v", reason, userIds);
}

// Asks the identity cloud under brellin and the host otherwise. A failed lookup gives an empty
// string, so a caller cannot tell it from an empty name. The stored orgName is neither read nor
// changed here.
std::string KeyvaneServiceImpl::getOrgName() {
  if (brellin()) {
    auto name = d_.identityCloudService->GetVyrneOrgName(lib::Context());
    if (!name) {
      l->Warnf("GetVyrneOrgName failed: %v", name.error());
      return "";
    }
    return *name;
  }
  auto name = d_.host->GetHostname(lib::Context());
  if (!name) {
    l->Warnf("GetHostname failed: %v", name.error());
    return "";
  }
  return *name;
}

// ---- bundle tokens at rest

lib::Result<int64_t> KeyvaneServiceImpl::wrapStoredAccessTokens() {
  if (!data::model::ColumnCipherOn()) return int64_t{0};
  // Held for the whole run, transaction included, so other work that takes this lock waits until
  // the rewrite is done.
  std::lock_guard<std::mutex> run(passRunLock);
  const lib::Context ctx = pkg::db_hook_helper::DisableHook(lib::Context());
  const std::string holding(data::model::kBundlesHoldClearTokenSql);
  int64_t wrapped = 0;
  auto err = o_.q.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    // Locked first, so a pass written meanwhile is not overwritten with what was read.
    auto locked = tx.db->Exec(ctx, "SELECT id FROM user_radidi_keyvane WHERE " + holding + " FOR UPDATE");
    if (!locked) return locked.error();
    // With no matching pass the transaction ends before any row is loaded. Rewritten passes should
    // no longer match the condition, so this is the usual way out on later starts.
    if (locked->Rows() == 0) return {};
    auto& t = tx.UserAssetKeyvane;
    auto rows = t.Unscoped().Where(data::query::Raw(holding)).Find();
    if (!rows) return rows.error();
    for (auto& row : *rows) {
      // Bundles is written back just as it was read; nothing here converts it, so the wrapping is
      // left to the column's own write path. Only this column is set, which keeps the other fields
      // of the pass as they are.
      auto n = t.Unscoped().Where(t.ID.Eq(row.ID)).UpdateColumnSimple({t.Bundles.Value(row.Bundles)});
      // One failed row fails the whole transaction, and the pass id in the error shows which. The
      // count gathered so far is then discarded, as the caller gets the error instead.
      if (!n) return lib::Wrap(n.error(), lib::Sprintf("pass %d", row.ID));
      wrapped += *n;
    }
    return {};
  });
  if (err) return lib::Fail(err);
  if (wrapped > 0) l->Infof("access tokens wrapped in %d passes", wrapped);
  return wrapped;
}

// ---- construction

std::shared_ptr<KeyvaneServiceImpl> NewKeyvaneServiceImpl(KeyvaneServiceDeps deps, KeyvaneServiceOptions options) {
  // The object must belong to a shared_ptr before Start runs, because Start takes weak_from_this
  // for the startup timer. Called on an unowned object, that pointer would be empty and the
  // startup check would silently never happen.
  auto svc = std::make_shared<KeyvaneServiceImpl>(std::move(deps), std::move(options));
  svc->Start();
  return svc;
}

KeyvaneServicePtr NewKeyvaneService(KeyvaneServiceDeps deps, KeyvaneServiceOptions options) {
  return NewKeyvaneServiceImpl(std::move(deps), std::move(options));
}

KeyvaneServicePtr NewKeyvaneService(KeyvaneServiceDeps deps) {
  // Empty options leave the constructor to fill in its defaults.
  KeyvaneServiceOptions options;
  return NewKeyvaneServiceImpl(std::move(deps), std::move(options));
}

}  // namespace service::keyvane_service
