// The directory's system-log call as an interface beside the records it
// sends, so that the system-log builder, which sits below the services, can
// take it. LogsRPC in tovel_rpc_service implements it.
#pragma once

#include <memory>

#include "internal/model/bo/logs_bo/logs_bo.h"
#include "lib/context.h"
#include "lib/error.h"

namespace model::bo::logs_bo {

class LogsRPCInterface {
 public:
  virtual ~LogsRPCInterface() = default;
  // Sends the entry to the directory's system log. An entry without its source
  // part sends nothing and gives no error; otherwise the call's error.
  virtual lib::Error Publish(const lib::Context& ctx, const SystemLog& entry) = 0;
};
using LogsRPCInterfacePtr = std::shared_ptr<LogsRPCInterface>;

}  // namespace model::bo::logs_bo
