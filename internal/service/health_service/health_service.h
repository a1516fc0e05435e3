// The health checker service: runs the registered checkers at start and then
// every minute, keeps each checker's newest result and files every result in
// the time wheels, from which the current health and the history are answered.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/service/health_service/timewheel/timewheel.h"
#include "internal/service/health_service/types/types.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/result.h"

namespace data {
class DatabaseService;
}

namespace service::health_service {

// What the long-running parts need of the service: its start and stop.
class HealthService {
 public:
  virtual ~HealthService() = default;
  virtual lib::Error Start() = 0;
  virtual lib::Error Stop() = 0;
};
using HealthServicePtr = std::shared_ptr<HealthService>;

class HealthCheckerService : public HealthService {
 public:
  // The newest result of each named checker (names without a result are
  // skipped), or of every checker when names is empty, with their summary.
  // Never fails.
  virtual lib::Result<types::AggregatedHealthStatus> GetCurrentHealth(const lib::Context& ctx,
                                                                      const std::vector<std::string>& names) = 0;
  // The points filed within the last span, of the named checkers or of all,
  // grouped by checker in the wheels' order. Never fails.
  virtual lib::Result<types::HealthHistory> GetHealthHistory(const lib::Context& ctx, std::chrono::nanoseconds span,
                                                             const std::vector<std::string>& names) = 0;
  // Refuses a second checker of the same name.
  virtual lib::Error RegisterChecker(types::HealthCheckerPtr checker) = 0;
  // Starts the time wheels and the collection schedule and runs one
  // collection at once; a second call does nothing. Refused after Stop.
  lib::Error Start() override = 0;
  // Stops the schedule and the wheels, once; a running collection's checks
  // see their context end. Never fails.
  lib::Error Stop() override = 0;
  virtual lib::Error UnregisterChecker(const std::string& name) = 0;
  virtual std::map<timewheel::Resolution, timewheel::TimewheelStats> GetTimewheelStats() const = 0;
};
using HealthCheckerServicePtr = std::shared_ptr<HealthCheckerService>;

struct HealthServiceOptions {
  std::string collectionSpec = "@every 60s";
  // How long each check of a collection may take with its context.
  std::chrono::nanoseconds checkTimeout = std::chrono::seconds(30);
  lib::ClockPtr clock;      // null: the system clock
  lib::SleeperPtr sleeper;  // the schedule's waits; null: real ones
  timewheel::Options wheels;
  size_t workers = 4;  // threads running the checks
};

HealthCheckerServicePtr NewHealthCheckerService(HealthServiceOptions options = {});

// The service with the database, system and HTTP latency checkers registered
// in that order. The database service is the assembly's; the checker holds it.
HealthCheckerServicePtr ProvideHealthCheckerService(std::shared_ptr<data::DatabaseService> databaseService,
                                                    types::HealthCheckerPtr databaseChecker,
                                                    types::HealthCheckerPtr systemChecker,
                                                    types::HealthCheckerPtr httpChecker);

}  // namespace service::health_service
