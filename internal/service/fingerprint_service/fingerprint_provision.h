// The fingerprint service's roads for the sets peers push, the hub's single
// prints and the pull by fp id. The service owns one and forwards to it; only
// the service's own sources include this header.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/data/query/gen.h"
#include "internal/pkg/db_hook_helper/provision.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/service/fingerprint_service/fp_id_pool.h"
#include "lib/clock.h"
#include "lib/log/logger.h"
#include "lib/utils/timer.h"
#include "wrapper/prop/prop.h"

namespace event::pub {
class EventPub;
}
namespace service::tovel_rpc_service {
class UserRPCInterface;
}

namespace service::fingerprint_service {

// What the roads use of the service that owns them.
struct FingerprintProvisionDeps {
  data::query::Query q;
  // The owner, for the record and assignment operations; it outlives this.
  FingerprintService* service = nullptr;
  // The owner's current id pool.
  std::function<std::shared_ptr<FpIdPool>()> pool;
  // Queue the directory scope changes of a user; called only after the
  // transaction that asks for them committed.
  std::function<void(const std::string& userId)> grantScope;
  std::function<void(const std::string& userId)> withdrawScopeIfLast;
  std::shared_ptr<event::pub::EventPub> pub;
  std::shared_ptr<tovel_rpc_service::UserRPCInterface> users;
  lib::ClockPtr clock;
  lib::utils::TimersPtr timers;    // the Nexil owner-change wait
  wrapper::prop::PropsPtr props;   // null: the process-wide object
};

class FingerprintProvision {
 public:
  explicit FingerprintProvision(FingerprintProvisionDeps deps);
  // Pending owner-change re-creations that have not started never run; one
  // that runs is waited for.
  ~FingerprintProvision();

  lib::Result<bool> ProvisionFingerprintData(const lib::Context& ctx, const ProvisionFingerprints& prints);
  lib::Result<PullFingerprintsResult> PullFingerprints(const lib::Context& ctx, const std::vector<int64_t>& fpIds,
                                                       std::optional<int64_t> count);
  lib::Result<bool> ProvisionNexilFingerprints(const lib::Context& ctx, const FingerprintForProvisons& prints);
  lib::Error CreateFingerprintIncrement(const lib::Context& ctx, const FingerprintIncrement& increment);

 private:
  using Outcome = pkg::db_hook_helper::WriteOutcome;

  // The door-access set.
  lib::Result<ProvisionFingerprints> provisionList(const lib::Context& ctx);
  Outcome provisionUpdate(const lib::Context& ctx, const ProvisionFingerprint& old, const ProvisionFingerprint& pushed);
  Outcome provisionCreate(const lib::Context& ctx, const ProvisionFingerprint& pushed);
  Outcome provisionDelete(const lib::Context& ctx, const ProvisionFingerprint& old);
  Outcome createOrUpdateFingerprint(const lib::Context& ctx, const ProvisionFingerprint* old,
                                    const ProvisionFingerprint& pushed);
  // The live print of the pushed key, or a new one under a new fp id, which
  // *acquired names so the caller can give it back when the transaction fails.
  lib::Result<data::model::UserAssetFingerprint> createOrGetFingerprint(const lib::Context& ctx,
                                                                        data::query::Query& tx,
                                                                        const ProvisionFingerprint& pushed,
                                                                        std::optional<FpId>* acquired);
  // Points the print's first assignment row at the subject (or adds one);
  // true when it wrote. *previousHolder: the subject a rewritten row named.
  lib::Result<bool> assignAsset(data::query::Query& tx, const std::string& id, const std::string& subjectId,
                                const std::string& subjectType, const std::string& assetId,
                                const std::string& assetType, std::string* previousHolder);

  // The Nexil set.
  lib::Result<FingerprintForProvisons> listLocalFingerprintForProvision(const lib::Context& ctx);
  lib::Error createFingerprintForProvison(const lib::Context& ctx, const FingerprintForProvison& pushed);
  lib::Result<bool> deleteFingerprintForProvision(const lib::Context& ctx, const FingerprintForProvison& old);
  // An owner change deletes the old print and adds the pushed one to *later,
  // to be made for its new owner after the wait.
  Outcome nexilUpdate(const lib::Context& ctx, const FingerprintForProvison& old, const FingerprintForProvison& pushed,
                      FingerprintForProvisons* later);
  // Makes the prints of a run's owner changes once the wait has passed, on a
  // timer: the request has been answered and no lock is held while waiting.
  void recreateLater(const lib::Context& ctx, FingerprintForProvisons later);
  Outcome nexilDelete(const lib::Context& ctx, const FingerprintForProvison& old);

  // "data_changed" after a run that changed anything.
  void announceChanged(const lib::Context& ctx, const pkg::db_hook_helper::Result& result);
  int64_t nowUnix() const;

  FingerprintProvisionDeps d;
  lib::log::LoggerPtr l;       // "service/fingerprint/provision_fingerprint"
  // Held by a running re-creation; alive turns false when this object goes.
  struct Lifetime {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Lifetime> lifetime = std::make_shared<Lifetime>();
};

// The mutex every write road of this file holds for its whole run: the two
// reconciles and the increment all write prints and take fp ids.
std::mutex& FingerprintProvisionMutex();

}  // namespace service::fingerprint_service
