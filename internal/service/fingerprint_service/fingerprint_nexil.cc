// The synchronisation with the Nexil set, matched by template.
#include <chrono>
#include <mutex>

#include "internal/pkg/helper/helper.h"
#include "internal/service/fingerprint_service/fingerprint_provision.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "lib/format.h"
#include "lib/utils/utils.h"
#include "wrapper/prop/keys.h"

namespace service::fingerprint_service {
namespace fp_nexil {

// An unassigned print younger than this may just have been registered on a
// device and is not known to Nexil yet.
constexpr int64_t kUnassignedGraceSeconds = 7200;
// Between deleting a print whose owner changed and creating it for the new one.
constexpr std::chrono::seconds kOwnerChangeWait{1};

}  // namespace fp_nexil

using pkg::db_hook_helper::WriteOutcome;

std::string FingerprintForProvison::GetID() const { return DataHash.empty() ? pkg::helper::Sha256(Data) : DataHash; }

std::string FingerprintForProvison::String() const {
  return lib::Sprintf("{id:%s user_id:%s user_type:%s data_hash:%s}", Id, UserId, UserType, DataHash);
}

lib::Result<bool> FingerprintProvision::ProvisionNexilFingerprints(const lib::Context& ctx,
                                                                   const FingerprintForProvisons& prints) {
  const auto props = d.props ? d.props : wrapper::prop::Get();
  if (!props || !props->GetBool(wrapper::prop::keys::kNexilFingerprintEnable)) {
    l->Debugf("nexil fingerprint disabled");
    return false;
  }
  FingerprintForProvisons later;  // owner changes whose new print waits
  std::unique_lock<std::mutex> lock(FingerprintProvisionMutex());
  pkg::db_hook_helper::ProvisionFrameWork<FingerprintForProvison> fw;
  fw.List = [this](const lib::Context& c) { return listLocalFingerprintForProvision(c); };
  fw.Update = [this, &later](const lib::Context& c, const FingerprintForProvison& old,
                             const FingerprintForProvison& pushed) { return nexilUpdate(c, old, pushed, &later); };
  fw.Create = [this](const lib::Context& c, const FingerprintForProvison& p) {
    auto err = createFingerprintForProvison(c, p);
    return WriteOutcome{!err, err};
  };
  fw.Delete = [this](const lib::Context& c, const FingerprintForProvison& p) { return nexilDelete(c, p); };
  fw.Equal = [](const FingerprintForProvison& a, const FingerprintForProvison& b) { return a.Equal(b); };
  fw.Log = l;
  // The key is the template's digest; the unique id, when pushed, names it.
  fw.LogKey = [](const FingerprintForProvison& p) { return p.Id.empty() ? std::string() : "id " + p.Id; };
  fw.Type = "fingerprint";
  pkg::db_hook_helper::Result took;
  auto result = fw.Provision(ctx, prints, &took);
  lock.unlock();
  // Also when the run was cut short: every print deleted for an owner change
  // is made again.
  if (!later.empty()) recreateLater(ctx, std::move(later));
  if (!result) l->Warnf("execute provision failed %v", result.error());
  // Also when the run was cut off: what it committed stays, and a later
  // equal push would find nothing left to announce.
  announceChanged(ctx, took);
  if (!result) return lib::Fail(result.error());
  return took.Changed();
}

void FingerprintProvision::recreateLater(const lib::Context& ctx, FingerprintForProvisons later) {
  // The request's values stay (change capture off), its end does not apply.
  auto run = [this, life = lifetime, ctx = ctx.Detach(), later = std::move(later)] {
    std::lock_guard<std::mutex> alive(life->mu);
    if (!life->alive) return;
    std::lock_guard<std::mutex> lock(FingerprintProvisionMutex());
    pkg::db_hook_helper::Result made;
    for (const auto& p : later) {
      if (auto err = createFingerprintForProvison(ctx, p)) {
        l->Warnf("createFingerprintForProvison %v failed, %v", p, err);
        continue;
      }
      ++made.Create;
    }
    announceChanged(ctx, made);
  };
  d.timers->AfterFunc("fingerprint_owner_change", fp_nexil::kOwnerChangeWait, std::move(run));
}

lib::Result<FingerprintForProvisons> FingerprintProvision::listLocalFingerprintForProvision(const lib::Context& ctx) {
  auto prints = d.service->ListFingerprint(ctx, true);
  if (!prints) {
    l->Warnf("ListFingerprint failed, %v", prints.error());
    return lib::Fail(prints.error());
  }
  FingerprintForProvisons out;
  out.reserve(prints->size());
  for (auto& p : *prints) {
    FingerprintForProvison f;
    f.Id = std::move(p.UniqueId);
    f.UserId = std::move(p.UserId);
    f.UserType = std::move(p.UserType);
    f.DataHash = pkg::helper::Sha256(p.Data);
    f.Data = std::move(p.Data);
    f.CreatedAt = std::chrono::duration_cast<std::chrono::seconds>(p.CreatedAt.time_since_epoch()).count();
    out.push_back(std::move(f));
  }
  return out;
}

WriteOutcome FingerprintProvision::nexilDelete(const lib::Context& ctx, const FingerprintForProvison& old) {
  if (old.UserId.empty() && nowUnix() - old.CreatedAt < fp_nexil::kUnassignedGraceSeconds) {
    l->Infof("ignore delete unassinged fingerprint %v, createdAt: %v", old, old.CreatedAt);
    return {};
  }
  auto deleted = deleteFingerprintForProvision(ctx, old);
  if (!deleted) {
    l->Warnf("deleteFingerprintForProvision %v failed, %v", old, deleted.error());
    return WriteOutcome{false, deleted.error()};
  }
  return WriteOutcome{*deleted, {}};
}

lib::Result<bool> FingerprintProvision::deleteFingerprintForProvision(const lib::Context& ctx,
                                                                      const FingerprintForProvison& old) {
  if (!old.UserId.empty() && old.UserType == "USER") {
    // Without the directory a local user's print cannot be told apart: keep it.
    if (!d.users) return lib::Fail(lib::NewError("no user directory to ask"));
    auto user = d.users->GetUserInfoByUniqueIdContainsDeleted(ctx, old.UserId);
    if (!user) {
      l->Warnf("GetUserInfoByUniqueIdContainsDeleted with userId %v failed, %v", old.UserId, user.error());
      if (user.error().Text().find("CODE_ACCOUNT_NOT_EXIST") == std::string::npos) return lib::Fail(user.error());
    } else if (*user && (*user)->DeactivatedTime <= 0 && (*user)->NexilSsoId.empty()) {
      l->Debugf("ignore deleted fingerprint %v of non-Nexil user %v", old.Id, old.UserId);
      return false;
    }
  }
  if (auto err = d.service->DeleteFingerprint(ctx, old.Id, true)) return lib::Fail(err);
  return true;
}

WriteOutcome FingerprintProvision::nexilUpdate(const lib::Context& ctx, const FingerprintForProvison& old,
                                               const FingerprintForProvison& pushed, FingerprintForProvisons* later) {
  if (old.UserId == pushed.UserId) return {};
  if (!old.UserId.empty()) {
    l->Warnf("unexpected update fingerprint, newUserId: %v, oldUserId: %v", pushed.UserId, old.UserId);
    auto deleted = deleteFingerprintForProvision(ctx, old);
    if (!deleted) {
      l->Warnf("deleteFingerprintForProvision %v failed, %v", old, deleted.error());
      return WriteOutcome{false, deleted.error()};
    }
    // A kept print still holds the template: a second one would duplicate it
    // under a new fp id.
    if (!*deleted) return {};
    later->push_back(pushed);
    return WriteOutcome{true, {}};
  }
  l->Infof("AssignFingerprint %v to %v:%v", old.Id, pushed.UserType, pushed.UserId);
  if (auto err = d.service->AssignFingerprint(ctx, old.Id, pushed.UserId, pushed.UserType)) {
    l->Warnf("AssignFingerprint %v to %v:%v failed, %v", old.Id, pushed.UserType, pushed.UserId, err);
    return WriteOutcome{false, err};
  }
  return WriteOutcome{true, {}};
}

lib::Error FingerprintProvision::createFingerprintForProvison(const lib::Context& ctx,
                                                              const FingerprintForProvison& pushed) {
  const std::string hash = pushed.GetID();
  l->Infof("createFingerprintForProvison for %v: %v, dataHash: %v", pushed.UserType, pushed.UserId, hash);
  auto pool = d.pool();
  auto fp = pool->Acquire();
  if (!fp) {
    l->Warnf("Failed to acquire fingerprint ID: %v", fp.error());
    return fp.error();
  }
  std::string uniqueId = pushed.Id;
  if (uniqueId.empty()) {
    l->Infof("new uuid for fingerprint with dataHash: %v", hash);
    auto id = lib::utils::NewUUID();
    if (!id) {
      lib::IgnoreError(pool->ReleaseWithoutVer(*fp), "the id was never stored");
      return id.error();
    }
    uniqueId = std::move(*id);
  }
  model::bo::fingerprint_bo::CreateFingerprintRequest req;
  req.UniqueId = uniqueId;
  req.Data = pushed.Data;
  req.FpId = *fp;
  if (auto err = d.service->CreateFingerprint(ctx, req)) {
    l->Warnf("CreateFingerprint failed, uniqueId: %v, %v", uniqueId, err);
    lib::IgnoreError(pool->ReleaseWithoutVer(*fp), "the id was never stored");
    return err;
  }
  // Also without a subject: the print then has a row that a later push fills.
  if (auto err = d.service->AssignFingerprint(ctx, uniqueId, pushed.UserId, pushed.UserType)) {
    l->Warnf("AssignFingerprint %v to %v:%v failed, %v", uniqueId, pushed.UserType, pushed.UserId, err);
    return err;
  }
  return {};
}

}  // namespace service::fingerprint_service
