// The transport of the door-access cloud agent client: the agent's data-sync
// proxy on loopback, with the channel, features and operation headers the
// agent expects on every call, and a deadline per call so that an agent that
// never answers cannot hold a committing transaction.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace lib::openapi {
class ClientTransport;
}
namespace wrapper::prop {
class Props;
}

namespace service::db_hook_service {

inline constexpr char kNexilAgentHost[] = "127.0.0.1:6080";
inline constexpr char kNexilAgentBasePath[] = "/agent/data_sync/sync_proxy/door-access";
inline constexpr std::chrono::seconds kNexilAgentDeadline{30};

struct NexilTransportOptions {
  std::string host = kNexilAgentHost;  // host and port, loopback
  std::chrono::nanoseconds deadline = kNexilAgentDeadline;  // per call, within the caller's context
};

// The runtime for the agent wrapped with the agent's headers.
std::shared_ptr<lib::openapi::ClientTransport> NewNexilTransport(NexilTransportOptions options = {});

// The agent's host and port: kNexilAgentHost unless the properties name
// another in nexil.agent.address (for tests), which must be a loopback
// address (127.0.0.0/8 or [::1]) with a port: the agent is spoken to in plain
// HTTP, so nothing may send the credentials off the machine. props may be null.
lib::Result<std::string> NexilAgentHost(const wrapper::prop::Props* props);

// A version that may go out in "x-zos-channel": 1 to 64 characters of
// letters, digits and ".", "_", "+", "-". It comes from a client's header.
bool IsForwardableAppVersion(std::string_view version);

}  // namespace service::db_hook_service
