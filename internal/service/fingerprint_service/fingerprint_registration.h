// The registration road of the fingerprint service: capture sessions with
// their fp ids, the back ends that start and stop captures, and the capture
// report that stores the template. Only the service's own sources include it.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include <functional>
#include <memory>
#include <string>

#include "internal/data/query/gen.h"
#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/service/fingerprint_service/fingerprint_sessions.h"
#include "internal/service/fingerprint_service/fp_id_pool.h"
#include "internal/service/fingerprint_service/registry.h"
#include "lib/context.h"
#include "lib/utils/timer.h"

namespace event::pub {
class EventPub;
}
namespace service::dorvik_service {
class DorvikAPIIntf;
}

namespace service::fingerprint_service {

struct RegistrationDeps {
  FingerprintSessionsPtr sessions;
  std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvikAPI;
  RegistryPtr registry;
  std::shared_ptr<event::pub::EventPub> eventPub;
  data::query::Query q;
  lib::utils::TimersPtr timers;
  std::function<std::shared_ptr<FpIdPool>()> pool;    // the service's current pool
  std::function<void(const std::string&)> grantScope;  // queues the user's scope grant
};

class FingerprintRegistration {
 public:
  // Gives the sessions' fp ids back to the pool from now on.
  explicit FingerprintRegistration(RegistrationDeps deps);
  ~FingerprintRegistration();

  lib::Error CancelRegistration(const lib::Context& ctx, const std::string& source, const std::string& sessionId);
  lib::Result<FingerprintSession> CreateSession(const std::string& deviceId, const std::string& deviceMac,
                                                const std::string& source, const std::string& userId,
                                                const std::string& userType, const std::string& siteId);
  lib::Result<FingerprintSessionResult> GetRegistrationResult(const lib::Context& ctx, const std::string& sessionId);
  lib::Result<model::bo::device_bo::Devices> ListFingerprintDevices(const lib::Context& ctx,
                                                                   const std::string& source);
  lib::Error MarkSessionCancelled(const lib::Context& ctx, const std::string& sessionId);
  lib::Error ReportRegistrationResult(const lib::Context& ctx, const std::string& sessionId, int64_t progress,
                                      const std::string& message, const std::string& data, const std::string& result);
  lib::Error StartRegistration(const lib::Context& ctx, const std::string& source, const std::string& deviceMac,
                               const std::string& userId, int64_t fpId, const std::string& sessionId);
  // The minute's sweep of the session store.
  void Sweep();

 private:
  lib::Error cancelSession(const std::string& sessionId);
  lib::Error storePrint(const lib::Context& ctx, const FingerprintSession& s);

  // The removals of cancelled sessions, due in the order queued (one delay
  // for all), behind at most one pending timer however many are queued.
  struct Removals {
    FingerprintSessionsPtr sessions;
    lib::utils::TimersPtr timers;
    std::mutex mu;  // guards due and armed
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> due;
    bool armed = false;
  };
  static void schedule(const std::shared_ptr<Removals>& r, std::chrono::nanoseconds delay);
  static void removeDue(const std::shared_ptr<Removals>& r);

  std::shared_ptr<const lib::log::Logger> l;
  RegistrationDeps d;
  std::shared_ptr<Removals> removals;
};

}  // namespace service::fingerprint_service
