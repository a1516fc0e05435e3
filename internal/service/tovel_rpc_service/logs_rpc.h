// The system-log calls of the user directory (JSON-RPC "logs_publish").
// LogsRPC, over the directory's JSON-RPC client, implements it; the interface
// itself lives with the system-log records.
#pragma once

#include "internal/model/bo/logs_bo/logs_rpc.h"

namespace service::tovel_rpc_service {

using LogsRPCInterface = model::bo::logs_bo::LogsRPCInterface;
using LogsRPCInterfacePtr = model::bo::logs_bo::LogsRPCInterfacePtr;

}  // namespace service::tovel_rpc_service
