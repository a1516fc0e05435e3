// The system-log calls of the user directory (JSON-RPC "logs_publish").
// LogsRPC, over the directory's JSON-RPC client, implements it.
#pragma once

#include <memory>

#include "internal/model/bo/logs_bo/logs_bo.h"
#include "lib/context.h"
#include "lib/error.h"

namespace service::tovel_rpc_service {

class LogsRPCInterface {
 public:
  virtual ~LogsRPCInterface() = default;
  // Sends the entry to the directory's system log. An entry without its source
  // part sends nothing and gives no error; otherwise the call's error.
  virtual lib::Error Publish(const lib::Context& ctx, const model::bo::logs_bo::SystemLog& entry) = 0;
};
using LogsRPCInterfacePtr = std::shared_ptr<LogsRPCInterface>;

}  // namespace service::tovel_rpc_service
