// The three call sets over the shared directory client: users, roles and the
// system log. Each operation is one JSON-RPC method with positional params.
#pragma once

#include "internal/service/tovel_rpc_service/logs_rpc.h"
#include "internal/service/tovel_rpc_service/reconnect_client.h"
#include "internal/service/tovel_rpc_service/role_rpc.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "lib/log/logger.h"

namespace service::tovel_rpc_service {

// The user calls (logger "rpc-tovel/user" unless l is given).
UserRPCInterfacePtr NewUserRPC(ReconnectAbleJsonRpcClientPtr rpcClient, lib::log::LoggerPtr l = nullptr);
// The role calls (logger "rpc-tovel/role"); their Close closes rpcClient.
RoleRPCInterfacePtr NewRoleService(ReconnectAbleJsonRpcClientPtr rpcClient);
// The system-log calls (logger "rpc-tovel/logs" unless l is given).
LogsRPCInterfacePtr NewLogsRPC(ReconnectAbleJsonRpcClientPtr rpcClient, lib::log::LoggerPtr l = nullptr);

}  // namespace service::tovel_rpc_service
