// The directory's real user calls dialled to a FakeTovel, with short waits and
// the JSON-RPC library's printed diagnostics dropped, for tests of the
// services that use the directory.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/service/tovel_rpc_service/reconnect_client.h"
#include "internal/service/tovel_rpc_service/tovel_rpc.h"
#include "testing/fake_tovel.h"

namespace testing_support {

struct FakeTovelClient {
  service::tovel_rpc_service::ReconnectAbleJsonRpcClientPtr rpcClient;
  service::tovel_rpc_service::UserRPCInterfacePtr user;
};

inline FakeTovelClient DialFakeTovel(const FakeTovel& tovel) {
  service::tovel_rpc_service::TovelRpcOptions o;
  o.Address = tovel.Path();
  o.InitWait = std::chrono::seconds(5);
  o.CallTimeout = std::chrono::seconds(5);
  o.Output = [](std::string_view) {};
  auto client = service::tovel_rpc_service::DialWithDefaultHealthCheck(nullptr, o);
  return {client, service::tovel_rpc_service::NewUserRPC(client)};
}

}  // namespace testing_support
