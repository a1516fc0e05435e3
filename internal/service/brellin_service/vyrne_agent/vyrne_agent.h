// The client of the Vyrne agent, the local process that passes requests under
// "/proxy/vyrne/" on to the hub's Vyrne service and maps directory user ids to
// hub user ids. Answers are read through the {code, msg, data} envelope with
// the hub's success rule; the REST machinery stays in the .cc file.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/model/bo/device_bo/device_bo.h"
#include "lib/records/record.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::brellin_service::vyrne_agent {

namespace device_bo = model::bo::device_bo;

// Where the client reaches the agent; tests aim it at loopback peers.
struct VyrneAgentAPIOptions {
  std::string BaseURL = "http://127.0.0.1:9680";                // trailing "/" removed
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);  // the whole exchange
};

// Shared by every thread. Each call is bounded by the caller's context and the
// time-out and opens a connection of its own; failures come back as the hub's
// device client gives them (transport error, "STATUS_ERROR", the envelope's
// coded error, a decoding error), never retried. Ids go into paths as one
// escaped segment; an empty, "." or ".." id is refused before anything is sent.
class VyrneAgentAPI {
 public:
  explicit VyrneAgentAPI(VyrneAgentAPIOptions options = {});
  ~VyrneAgentAPI();
  VyrneAgentAPI(const VyrneAgentAPI&) = delete;
  VyrneAgentAPI& operator=(const VyrneAgentAPI&) = delete;

  // Posts {"resource": resource, "object": payload}.
  lib::Error SyncUserRadidi(const lib::Context& ctx, const std::string& resource,
                            const lib::records::JsonValue& payload);
  // The hub user id of a directory user; empty (and no error) when the answer
  // names none, which callers take as a user without a hub account.
  lib::Result<std::string> GetVyrneUserID(const lib::Context& ctx, const std::string& tovelUserId);
  lib::Result<device_bo::InvitationLink> GetInvitationLink(const lib::Context& ctx, const std::string& vyrneUserId);
  lib::Error SendEmail(const lib::Context& ctx, const device_bo::SendEmailParam& param);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
using VyrneAgentAPIPtr = std::shared_ptr<VyrneAgentAPI>;

// The client with the agent's address and time-out; cannot fail.
VyrneAgentAPIPtr NewVyrneAgentAPI(VyrneAgentAPIOptions options = {});

}  // namespace service::brellin_service::vyrne_agent
