// The console's identity at the pass cloud: the transfer of another
// console's passes after a restore or on request, the owner's consoles, the
// owner-change check and the revision of the console's settings. Log lines
// name settings and ids, never reader keys.
#include <string>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/pkg/error/error.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/host_service/host_service.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/tovel_rpc_service/role_rpc.h"
#include "internal/spec/models/keyvane_console_list.h"
#include "lib/errors/errors.h"

namespace service::keyvane_service {

namespace icbo = model::bo::identity_cloud_bo;

namespace {

// The serial this console last stored about itself. When it differs from the hardware's, the
// stored settings came from another console, and HandlerConsoleTransfer starts a transfer.
constexpr char kXferConsoleSerialNo[] = "console_serialno";
constexpr char kXferConsoleDeviceId[] = "console_device_id";
constexpr char kXferTci[] = "apple_nfc_tci";
constexpr char kXferGoogleKey[] = "google_pass_auth_key";
// Searched for in the error's text by ReviseConsoleSettings; it is the one refusal there that
// leads to a new enrolment at once.
constexpr char kXferDuplicateInstance[] = "E_U_ACCESS_CONSOLE_REGISTRATION_INSTANCE_ID_DUPLICATE";
constexpr auto kXferReinitDelay = std::chrono::seconds(60);
constexpr auto kXferCheckDelay = std::chrono::seconds(120);

// True when the cloud answered and refused with a code of its own. A
// transport failure, a bad HTTP status or an unreachable cloud is not a
// refusal: the console's enrolment is still good, and dropping it would stop
// every pass job until the cloud is asked again. Nor is a refused bearer
// token: it says the device credential could not be renewed (often because
// the token endpoint was out of reach), nothing about this console.
bool xferCloudRefused(const lib::Error& err) {
  if (!err) return false;
  // Tested before the code name, because this error carries a code as well and would otherwise
  // pass for a refusal.
  if (pkg::error::CodeIs(pkg::error::CODE_CLOUD_UNREACHABLE, err)) return false;
  auto coded = lib::errors::AsCode(err);
  // An error without a code is not the cloud's own answer, so it counts as a failure on the way
  // there.
  if (!coded) return false;
  const std::string name = coded->Code()->Name();
  return name != "E_U_UNAUTHORIZED" && name != "E_U_ACCESS_TOKEN_EXPIRED" && name != "E_U_ACCESS_TOKEN_INVALID";
}

// An absent value and an empty one are treated alike, so a request with blank fields can't replace
// the stored identity.
bool xferSupplied(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

// Chooses whose passes are to be moved. Say the stored values are serial A, console c1 and
// instance i1. If the hardware says B, the result is A, c1, i1 whatever the caller supplied,
// because the stored identity is the old console's. If the hardware also says A and the caller
// supplies c2, B and i2, the result is B, c2, i2 with the flag set.
TransferParams determineTransferParams(const std::string& oldSerial, const std::string& oldConsoleId,
                                       const std::string& oldAccessInstanceId, const std::string& newSerial,
                                       const std::optional<std::string>& consoleId,
                                       const std::optional<std::string>& serialno,
                                       const std::optional<std::string>& accessInstanceId) {
  // The three supplied values count as a set. If one is missing the stored ones are returned
  // without the flag, and with equal serials the caller then starts no transfer, so values of two
  // consoles are not mixed.
  if (oldSerial == newSerial && xferSupplied(consoleId) && xferSupplied(serialno) && xferSupplied(accessInstanceId))
    return {*serialno, *consoleId, *accessInstanceId, true};
  return {oldSerial, oldConsoleId, oldAccessInstanceId, false};
}

// ---- helpers

std::shared_ptr<dorvik_service::DorvikAPIIntf> KeyvaneServiceImpl::dorvikAPI() {
  // Created at first use and then kept; a null result is not kept, so the next call tries again.
  // The factory runs under transferMu_, which the timer methods take too, so it must not call back
  // into them.
  std::lock_guard<std::mutex> lock(transferMu_);
  if (!dorvik_) dorvik_ = o_.dorvik ? o_.dorvik() : dorvik_service::GetDorvikAPI();
  return dorvik_;
}

// An empty result stands for "not known": there is no API, or the status could not be read. A
// caller that stores the id has to tell this from a real change, as ReviseConsoleSettings does.
std::string KeyvaneServiceImpl::currentConsoleDeviceId(const lib::Context& ctx) {
  auto api = dorvikAPI();
  if (!api) return "";
  auto status = api->GetCloudStatus(ctx);
  return status ? status->DeviceId : std::string();
}

// The callback may use a plain this: the shared pointer gained from the weak one keeps the service
// alive until fn returns. The timer is created before the lock is taken, so the lock covers just
// the list.
void KeyvaneServiceImpl::armTransferTimer(std::string name, std::chrono::nanoseconds delay, std::function<void()> fn) {
  // Weak: a timer that falls due while the service is being destroyed finds nothing to run.
  auto timer = o_.timers->AfterFunc(std::move(name), delay, [w = weak_from_this(), fn = std::move(fn)] {
    if (auto self = w.lock()) fn();
  });
  std::lock_guard<std::mutex> lock(transferMu_);
  // Kept so that stopTransferTimers can still reach the timer.
  transferTimers_.push_back(std::move(timer));
}

void KeyvaneServiceImpl::stopTransferTimers() {
  std::vector<lib::utils::TimerPtr> timers;
  {
    std::lock_guard<std::mutex> lock(transferMu_);
    // The list is emptied under the lock but the timers are stopped outside it. A callback that
    // needs transferMu_ itself, as any user of dorvikAPI does, is then not blocked by the loop
    // below.
    timers.swap(transferTimers_);
  }
  for (auto& t : timers)
    if (t) t->Stop();
}

// ---- transfer

lib::Result<ConsoleTransfer> KeyvaneServiceImpl::HandlerConsoleTransfer(
    const lib::Context&, const std::optional<std::string>& consoleId, const std::optional<std::string>& serialNo,
    const std::optional<std::string>& accessInstanceId) {
  // Reads the stored identity, compares it with the hardware and takes one of two ways. With a
  // transfer due and an instance id known, it asks the cloud to move the passes and returns the
  // site and the passes moved. Otherwise it queues a settings revision and returns an empty
  // result. A setting that can't be read ends the call before anything is written.
  called("HandlerConsoleTransfer");
  l->Infof("HandlerConsoleTransfer start");
  // The restore event and the HTTP request may end long before the cloud answers.
  const lib::Context ctx = lib::Context::Background();
  auto oldSerial = d_.localConfigs->GetDefString(ctx, kXferConsoleSerialNo, "");
  if (oldSerial.err) {
    l->Warnf("failed to get console serial no: %v", oldSerial.err);
    return lib::Fail(oldSerial.err);
  }
  auto oldConsoleId = d_.localConfigs->GetDefString(ctx, kXferConsoleDeviceId, "");
  if (oldConsoleId.err) {
    l->Warnf("failed to get console device id: %v", oldConsoleId.err);
    return lib::Fail(oldConsoleId.err);
  }
  auto oldInstance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (oldInstance.err) {
    l->Warnf("failed to get access instance id: %v", oldInstance.err);
    return lib::Fail(oldInstance.err);
  }
  const std::string newSerial = d_.host->GetHardWareSerialNo(ctx);
  const std::string newConsoleId = currentConsoleDeviceId(ctx);

  // Must be worked out from the values read above. The writes below replace the stored serial and
  // console id with this console's own, and reading them again would name the wrong console as the
  // source.
  const TransferParams p = determineTransferParams(oldSerial.value, oldConsoleId.value, oldInstance.value, newSerial,
                                                   consoleId, serialNo, accessInstanceId);
  // Two triggers: the hardware differs from the stored serial, as after a restore on another
  // console, or the caller named a source in full while the serials agree.
  const bool triggered = oldSerial.value != newSerial || p.UseSupplied;
  if (!triggered) {
    l->Infof("console transfer not triggered - oldMac:%v, newMac:%v, shouldUseProvidedParams:%v", oldSerial.value,
             newSerial, false);
    l->Infof("db values - oldConsoleId:%v, oldAccessInstanceId:%v", oldConsoleId.value, oldInstance.value);
  } else {
    l->Infof("console transfer triggered - oldMac:%v, newMac:%v, useProvidedParams:%v", oldSerial.value, newSerial,
             p.UseSupplied);
    // An unreadable hardware serial comes back empty and is not stored, so the known one is not
    // lost. It still differs from a stored serial, so it does trigger.
    if (!newSerial.empty())
      lib::IgnoreError(d_.localConfigs->SetString(ctx, kXferConsoleSerialNo, newSerial), "the next revision stores it");
    lib::IgnoreError(d_.localConfigs->SetString(ctx, kXferConsoleDeviceId, newConsoleId),
                     "the next revision stores it");
  }

  // A transfer without an instance id has nothing to ask the cloud for, so it takes the revision
  // path at the end, with the new identity already stored.
  if (triggered && !p.AccessInstanceId.empty()) {
    auto moved = ConsoleTransferAPI(ctx, p.AccessInstanceId, p.ConsoleId, p.SerialNo);
    if (!moved) {
      l->Warnf("ConsoleTransfer failed:%v, instance:%s", moved.error(), p.AccessInstanceId);
      // Only the cloud's own refusal says this console's environment is
      // wrong; after a network failure the stored keys and instance are
      // still the right ones.
      if (xferCloudRefused(moved.error())) {
        // Clears the settings before the timer is armed, so that the initialisation a minute later
        // starts without those the cloud has refused.
        lib::IgnoreError(ClearKeyvaneEnv(), "the re-initialisation writes them again");
        // With an empty hardware serial and A still stored, the next call would again see a
        // difference. Storing the empty value makes the two equal, so the serials alone no longer
        // trigger.
        if (newSerial.empty())
          lib::IgnoreError(d_.localConfigs->SetString(ctx, kXferConsoleSerialNo, ""), "only keeps a retry from triggering");
        armTransferTimer("keyvane-transfer-reinit", kXferReinitDelay, [this] {
          const lib::Context bg;
          // The pass status is checked after the initialisation even if that failed, since its
          // error is dropped here.
          lib::IgnoreError(InitBaseSettingByCloud(bg, false), "it logs its own failures");
          CheckPassStatus(bg);
        });
      }
      // The caller gets the error in both cases; clearing the settings and planning the
      // initialisation do not turn a refusal into success.
      return lib::Fail(moved.error());
    }
    l->Infof("console transfer success, instance:%s, transferIds:%v, site:%s", p.AccessInstanceId, moved->Ids,
             moved->Site);
    notifyDeviceKeyvaneChange(ctx);
    keyvane_service::ConsoleTransfer out;
    out.Site = moved->Site;
    // Without ids there is nothing to look up, and the result carries the site alone.
    if (!moved->Ids.empty()) {
      auto passes = ListKeyvaneByIds(ctx, moved->Ids);
      if (passes) {
        out.Passes = std::move(*passes);
      } else {
        l->Warnf("Failed to get transfer passes by IDs: %v", passes.error());
        // The passes have already moved at the cloud, so a failed lookup is handed over beside the
        // result instead of failing the transfer.
        out.PassesErr = passes.error();
      }
    }
    // A later check of the pass status, two minutes after the transfer; the caller does not wait
    // for it.
    armTransferTimer("keyvane-transfer-check", kXferCheckDelay, [this] {
      l->Infof("CheckPassStatus start");
      CheckPassStatus(lib::Context());
    });
    return out;
  }

  // Queued because the revision makes cloud calls of its own. The caller gets the empty result
  // straight away, and a failure shows in the log alone.
  queue([this] {
    if (auto err = ReviseConsoleSettings(lib::Context())) l->Warnf("ReviseConsoleSettings failed:%v", err);
  });
  return keyvane_service::ConsoleTransfer{};
}

lib::Result<icbo::RestoreConsoleResponse> KeyvaneServiceImpl::ConsoleTransferAPI(const lib::Context& ctx,
                                                                                 const std::string& accessInstanceId,
                                                                                 const std::string& oldConsoleId,
                                                                                 const std::string& oldSerialNo) {
  // The cloud call shared by HandlerConsoleTransfer and ConsoleTransfer. The devices are told of a
  // change after success, not after a failure. What a refusal means for the stored settings is
  // left to the caller.
  called("ConsoleTransferAPI");
  auto moved = d_.identityCloudService->ConsoleTransfer(ctx, accessInstanceId, oldConsoleId, oldSerialNo);
  if (!moved) {
    l->Warnf("ConsoleTransferAPI failed:%v", moved.error());
    return lib::Fail(moved.error());
  }
  notifyDeviceKeyvaneChange(ctx);
  return moved;
}

// Moves the passes of the console the caller names into the stored instance. Unlike
// HandlerConsoleTransfer it compares no serials, arms no timers and leaves the stored settings
// alone when the cloud refuses.
lib::Error KeyvaneServiceImpl::ConsoleTransfer(const std::string& oldConsoleId, const std::string& oldSerialNo) {
  const lib::Context ctx = lib::Context::Background();
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return instance.err;
  }
  // A console that is not enrolled has no instance to move passes into. That is reported as
  // success, with the warning as the one trace of it.
  if (instance.value.empty()) {
    l->Warnf("Ignore ConsoleTransferAPI, no access instance id: %v", instance.value);
    return {};
  }
  auto moved = ConsoleTransferAPI(ctx, instance.value, oldConsoleId, oldSerialNo);
  return moved ? lib::Error() : moved.error();
}

lib::Result<icbo::RestoreConsoleResponse> KeyvaneServiceImpl::TransferConsolePassesAPI(const lib::Context& ctx,
                                                                                       const std::string& consoleId) {
  // Moves passes by console id and then brings the local rows in line. Where ConsoleTransfer gives
  // up without an instance id, this method enrols the console first, and a failed enrolment ends
  // the call before the transfer is requested.
  called("TransferConsolePassesAPI");
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return lib::Fail(instance.err);
  }
  if (instance.value.empty()) {
    // Uses a context of its own, so an enrolment once begun is not cut off when the caller's
    // request ends.
    auto id = RegisterBillingSetting(lib::Context::Background());
    if (!id) {
      l->Warnf("RegisterBillingSetting failed:%v", id.error());
      return lib::Fail(id.error());
    }
  }
  l->Infof("TransferConsolePasses console id:%s", consoleId);
  auto moved = d_.identityCloudService->TransferConsolePasses(ctx, consoleId);
  if (!moved) return lib::Fail(moved.error());
  // The reconcile fetches the cloud's list so that the moved passes reach the local table. It
  // comes before the notification, so devices that react to it find the new rows if the reconcile
  // worked.
  lib::IgnoreError(handleWalletNfcNewDayUpdateStatus(lib::Context::Background()),
                   "the reconcile logs its own failures; the passes have moved");
  notifyDeviceKeyvaneChange(ctx);
  return moved;
}

lib::Error KeyvaneServiceImpl::TransferConsolePasses(const lib::Context& ctx, const std::string& consoleId) {
  auto moved = TransferConsolePassesAPI(ctx, consoleId);
  return moved ? lib::Error() : moved.error();
}

// ---- the owner's consoles

lib::Result<std::vector<icbo::ConsoleSetting>> KeyvaneServiceImpl::FetchAllConsolesByOwner(const lib::Context& ctx) {
  called("FetchAllConsolesByOwner");
  return d_.identityCloudService->FetchAllConsoles(ctx);
}

// Turns the cloud's records into the spec's list. An owner without consoles gives an empty list,
// not an error.
lib::Result<spec::models::KeyvaneConsoleList> KeyvaneServiceImpl::FetchAllConsoles(const lib::Context& ctx) {
  auto consoles = d_.identityCloudService->FetchAllConsoles(ctx);
  if (!consoles) {
    l->Warnf("FetchAllConsoles fail: %v", consoles.error());
    return lib::Fail(consoles.error());
  }
  spec::models::KeyvaneConsoleList out;
  out.reserve(consoles->size());
  // The strings are moved out of the fetched list, which belongs to this call and is not read
  // again.
  for (auto& c : *consoles) {
    spec::models::KeyvaneConsole k;
    k.ConsoleAlias = std::move(c.ConsoleAlias);
    k.ConsoleID = std::move(c.ConsoleId);
    k.ConsoleName = std::move(c.ConsoleName);
    k.ConsoleType = std::move(c.ConsoleType);
    k.KeyvaneQuantity = c.KeyvaneQuantity;
    out.push_back(std::move(k));
  }
  return out;
}

// ---- owner change

void KeyvaneServiceImpl::checkOwnerChange() {
  // Compares the present owner with the one remembered in memory. The first owner seen is just
  // remembered: from empty to u1 nothing more happens, and a later u2 renews the token and fetches
  // the settings. As ownerId is not read from the stored settings here, a change is noticed
  // against what this process has seen.
  called("checkOwnerChange");
  const lib::Context ctx;
  auto pavix = d_.localConfigs->GetDefBool(ctx, kPavixSetupKey, false);
  if (pavix.err) {
    l->Warnf("failed to get pavix setup: %v", pavix.err);
    return;
  }
  if (pavix.value || !SupportKeyvane()) return;
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return;
  }
  if (instance.value.empty()) return;
  auto owner = d_.tovelRoleRpc->GetOwnerUserId(ctx);
  if (!owner) {
    l->Warnf("GetOwnerUserId failed:%v", owner.error());
    return;
  }
  // An empty answer must not reach ownerId. It would make the next real owner look like the first
  // one seen, and a change of owner would pass unnoticed.
  if (owner->empty()) {
    l->Warnf("GetOwnerUserId is empty");
    return;
  }
  std::string old;
  {
    // The schedules set it at start and request threads read it.
    std::lock_guard<std::mutex> lock(mu_);
    // Comparing and replacing under one lock means that of two checks at once, one sees the old
    // owner and acts while the other finds them equal. The lock is released before the cloud
    // calls.
    old = ownerId;
    if (old != *owner) ownerId = *owner;
  }
  if (old.empty() || old == *owner) return;
  l->Infof("Owner change old:%v new:%v", old, *owner);
  // The token is renewed before the settings are fetched, so the fetch can go out under the new
  // owner. If the renewal fails the fetch is still tried.
  if (auto err = d_.identityCloudService->RefreshStandardClientAuthToken())
    l->Warnf("RefreshStandardClientAuthToken fail: %v", err);
  // The read itself brings the stored reader settings in line with the new owner's.
  if (auto setting = d_.identityCloudService->FetchConsoleBasicSetting(lib::Context::Background()); !setting)
    l->Warnf("fetch console basic setting failed:%v", setting.error());
}

// ---- settings revision

lib::Error KeyvaneServiceImpl::ReviseConsoleSettings(const lib::Context& ctx) {
  // Brings the stored settings in line with the hardware and the cloud: missing reader keys, then
  // serial and console id, then the instance id, and a check of the pass status at the end. A
  // setting that can't be read ends the revision there, while failed writes are left to a later
  // one.
  called("ReviseConsoleSettings");
  auto instance = d_.localConfigs->GetDefString(ctx, kAccessInstanceIdKey, "");
  if (instance.err) {
    l->Warnf("failed to get access instance id: %v", instance.err);
    return instance.err;
  }
  l->Infof("ReviseConsoleSettingss start:%s", instance.value);
  // Without an enrolment nothing is revised, and the pass status is not checked either.
  if (instance.value.empty()) return {};

  auto tci = d_.localConfigs->GetDefString(ctx, kXferTci, "");
  if (tci.err) {
    l->Warnf("failed to get apple nfc tci: %v", tci.err);
    return tci.err;
  }
  auto googleKey = d_.localConfigs->GetDefString(ctx, kXferGoogleKey, "");
  if (googleKey.err) {
    l->Warnf("failed to get google pass auth key: %v", googleKey.err);
    return googleKey.err;
  }
  // One missing key is enough for the fetch. If it fails the revision goes on, because the steps
  // below do not use the keys.
  if (tci.value.empty() || googleKey.value.empty()) {
    // The fetch stores what the cloud holds of them.
    if (auto setting = d_.identityCloudService->FetchConsoleBasicSetting(ctx); !setting)
      l->Warnf("fetch console basic setting failed:%v", setting.error());
  }

  auto serial = d_.localConfigs->GetDefString(ctx, kXferConsoleSerialNo, "");
  if (serial.err) {
    l->Warnf("failed to get console serial no: %v", serial.err);
    return serial.err;
  }
  const std::string hardware = d_.host->GetHardWareSerialNo(ctx);
  // An empty hardware serial means it could not be read and must not replace the stored one. Equal
  // values are skipped to save a write.
  if (!hardware.empty() && hardware != serial.value) {
    l->Infof("revise serialNo:%s->%s", serial.value, hardware);
    lib::IgnoreError(d_.localConfigs->SetString(ctx, kXferConsoleSerialNo, hardware), "the next revision tries again");
  }

  auto deviceId = d_.localConfigs->GetDefString(ctx, kXferConsoleDeviceId, "");
  if (deviceId.err) {
    l->Warnf("failed to get console device id: %v", deviceId.err);
    return deviceId.err;
  }
  const std::string now = currentConsoleDeviceId(ctx);
  // Same rule for the console id, where empty means that currentConsoleDeviceId got no status.
  if (!now.empty() && now != deviceId.value) {
    lib::IgnoreError(d_.localConfigs->SetString(ctx, kXferConsoleDeviceId, now), "the next revision tries again");
    l->Infof("revise console id:%s->%s", deviceId.value, now);
  }

  icbo::UpdateBillingSettingRequest req;
  req.AccessInstanceId = instance.value;
  auto updated = d_.identityCloudService->UpdateBillingSetting(ctx, req);
  // Holds a failure that is no refusal, so the pass status can still be checked before the error
  // is returned.
  lib::Error failed;
  if (!updated) {
    failed = updated.error();
    l->Warnf("UpdateBillingSetting failed:%v", failed);
    // A refusal says the cloud no longer knows this instance; a network
    // failure says nothing about it, and emptying the id would stop every
    // pass job until someone enrols the console again.
    if (xferCloudRefused(failed)) {
      // Emptied before the enrolment, which then writes a new id. For a refusal other than the
      // duplicate one the id stays empty, and later revisions return early until the console is
      // enrolled again.
      lib::IgnoreError(d_.localConfigs->SetString(ctx, kAccessInstanceIdKey, ""), "the enrolment below writes it");
      if (failed.Text().find(kXferDuplicateInstance) != std::string::npos) {
        auto id = RegisterBillingSetting(ctx);
        if (!id) {
          l->Warnf("RegisterBillingSetting failed: %v", id.error());
          // The one way out after the update request that skips the pass status check: the console
          // has no valid instance at this point.
          return id.error();
        }
      }
      // The refusal has been dealt with: the console is enrolled anew or
      // left for the next enrolment.
      failed = {};
    }
  } else if (!updated->AccessInstanceId.empty() && updated->AccessInstanceId != instance.value) {
    // The cloud's answer wins when it names another instance: with i1 stored and i2 returned, i2
    // is kept. An empty id in the answer leaves i1 in place.
    l->Infof("revise instance id:%s->%s", instance.value, updated->AccessInstanceId);
    lib::IgnoreError(d_.localConfigs->SetString(ctx, kAccessInstanceIdKey, updated->AccessInstanceId),
                     "the next revision tries again");
  }

  // Reached after a success, a network failure and a refusal already dealt with; just the network
  // failure is still returned as an error.
  CheckPassStatus(ctx);
  return failed;
}

}  // namespace service::keyvane_service
