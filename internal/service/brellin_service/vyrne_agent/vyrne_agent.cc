/*
 * Implements the agent client as a thin layer over a shared REST client. Each method takes a fresh
 * request from Impl::Req, adds a body or path parameters and a place for the result, and hands it
 * to Run, which sends it and reports any failure as an error. The two record types at the top give
 * the JSON shapes that are private to this client.
 */
#include "internal/service/brellin_service/vyrne_agent/vyrne_agent.h"

#include <utility>

#include "internal/model/bo/json_fields.h"
#include "internal/service/brellin_service/api/vyrne_client.h"
#include "lib/log/logger.h"
#include "lib/restclient/client.h"

namespace service::brellin_service::vyrne_agent {
namespace {

namespace rc = lib::restclient;
namespace rt = lib::records;
using api::detail::Run;
using model::bo::fields::Member;
using model::bo::fields::Put;

// {"resource", "object"}.
struct SyncRequest {
  std::string Resource;
  rt::JsonValue Object;

  lib::Error ReadJSON(const rt::JsonValue& v, const rt::FieldRef&) {
    if (auto e = Member(v, "SyncRequest", "resource", Resource)) return e;
    return Member(v, "SyncRequest", "object", Object);
  }
  // Fields go out in the order written here, for example {"resource":"nfc","object":[...]}, and
  // the test compares that text exactly.
  void WriteJSON(rt::JsonWriter& w) const {
    w.BeginObject();
    Put(w, "resource", Resource);
    Put(w, "object", Object);
    w.EndObject();
  }
};

// {"vyrne_id", "tovel_id"}.
struct UserIdAnswer {
  std::string VyrneId;
  std::string TovelId;

  // A null answer passes the check and leaves both strings empty. GetVyrneUserID depends on this
  // to return an empty id without an error.
  lib::Error ReadJSON(const rt::JsonValue& v, const rt::FieldRef& where) {
    if (auto err = model::bo::fields::CheckObjectOrNull(v, where, "vyrne_agent.UserIdAnswer")) return err;
    if (auto e = Member(v, "UserIdAnswer", "vyrne_id", VyrneId)) return e;
    return Member(v, "UserIdAnswer", "tovel_id", TovelId);
  }
  void WriteJSON(rt::JsonWriter& w) const {
    w.BeginObject();
    Put(w, "vyrne_id", VyrneId);
    Put(w, "tovel_id", TovelId);
    w.EndObject();
  }
};

}  // namespace

struct VyrneAgentAPI::Impl {
  lib::log::LoggerPtr log = lib::log::NewForSubModule("api-client/vyrne-agent");
  rc::ClientPtr client;

  // A new request for each call, tied to the caller's context, so concurrent calls share the
  // client but no request state.
  rc::Request Req(const lib::Context& ctx) { return client->R().SetContext(ctx); }
};

// Impl is created first because the REST client is given the logger that lives in it.
VyrneAgentAPI::VyrneAgentAPI(VyrneAgentAPIOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->client = api::detail::NewVyrneRestClient(options.BaseURL, options.Timeout, impl_->log);
}

// Defined here, where Impl is complete; unique_ptr can't destroy it from the header, which only
// declares it.
VyrneAgentAPI::~VyrneAgentAPI() = default;

lib::Error VyrneAgentAPI::SyncUserRadidi(const lib::Context& ctx, const std::string& resource,
                                         const rt::JsonValue& payload) {
  auto r = impl_->Req(ctx).SetBody(SyncRequest{resource, payload});
  // One warning text for every resource.
  return Run(r, "POST", "/proxy/vyrne/api/v1/access/user_radidi/sync", impl_->log, "SyncUserRadidiNfc failed: %v");
}

lib::Result<std::string> VyrneAgentAPI::GetVyrneUserID(const lib::Context& ctx, const std::string& tovelUserId) {
  UserIdAnswer answer;
  // The request keeps a pointer to answer and Run fills it in, so answer must outlive Run and is
  // read only after Run succeeded.
  auto r = impl_->Req(ctx).SetPathParams({{"userId", tovelUserId}}).SetResult(&answer);
  if (auto err = Run(r, "GET", "/ipc/api/v1/users/{userId}", impl_->log, "getVyrneUserID failed:%v"))
    return lib::Fail(err);
  return std::move(answer.VyrneId);
}

lib::Result<device_bo::InvitationLink> VyrneAgentAPI::GetInvitationLink(const lib::Context& ctx,
                                                                        const std::string& vyrneUserId) {
  device_bo::InvitationLink link;
  auto r = impl_->Req(ctx).SetPathParams({{"userId", vyrneUserId}}).SetResult(&link);
  // No logger or text is passed, unlike the calls above, so a failure adds no warning that names
  // this call; the caller learns of it from the returned error. SendEmail does the same.
  if (auto err = Run(r, "GET", "/proxy/vyrne/api/v1/user/{userId}/invitation_link")) return lib::Fail(err);
  return link;
}

lib::Error VyrneAgentAPI::SendEmail(const lib::Context& ctx, const device_bo::SendEmailParam& param) {
  auto r = impl_->Req(ctx).SetBody(param);
  return Run(r, "POST", "/proxy/vyrne/api/v1/email/send");
}

VyrneAgentAPIPtr NewVyrneAgentAPI(VyrneAgentAPIOptions options) {
  return std::make_shared<VyrneAgentAPI>(std::move(options));
}

}  // namespace service::brellin_service::vyrne_agent
