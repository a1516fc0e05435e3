// The construction of the fingerprint service. Only the assembly and tests
// include this header: it pulls in the query root.
#pragma once

#include <memory>
#include <optional>

#include "internal/data/query/gen.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/service/fingerprint_service/fingerprint_sessions.h"
#include "internal/service/fingerprint_service/registry.h"
#include "lib/clock.h"
#include "lib/utils/executor.h"
#include "lib/utils/timer.h"

namespace event::pub {
class EventPub;
}
namespace service::dorvik_service {
class DorvikAPIIntf;
}
namespace service::tovel_rpc_service {
class UserRPCInterface;
}
namespace wrapper::prop {
class Props;
}

namespace service::fingerprint_service {

// The pool's size: the indices 0 to 299.
inline constexpr int kFingerprintIDPoolLimit = 300;

struct FingerprintServiceOptions {
  std::optional<data::query::Query> q;  // none: the process-wide root
  lib::ClockPtr clock;                  // the clean-up's time and schedule; null: the system clock
  lib::SleeperPtr sleeper;              // the schedule's waits; null: real sleeps
  // Runs the scope changes after a commit; null: one of the service's own.
  std::shared_ptr<lib::utils::Executor> executor;
  // ---- the sets peers push and the hub's single prints
  std::shared_ptr<wrapper::prop::Props> props;   // read at every call; null: the process-wide object
  // The cancelled capture sessions' removal and the Nexil owner-change wait;
  // null: real timers of the service's own.
  lib::utils::TimersPtr timers;
};

// Builds the pool (limit 300), fills it from the stored rows and starts the
// hourly clean-up of unassigned fingerprints. A failing reload is returned
// and no service is built.
lib::Result<FingerprintServicePtr> NewFingerprintService(
    FingerprintSessionsPtr sessions, std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvikAPI, RegistryPtr registry,
    std::shared_ptr<event::pub::EventPub> eventPub, std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovel,
    FingerprintServiceOptions options = {});

}  // namespace service::fingerprint_service
