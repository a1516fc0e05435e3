// The user directory's local HTTP API: credential scopes of a user, the user
// search, the application manifest and invitation links. TovelAPI, over the
// REST client, implements it; instances hold nothing but their client, so
// several may coexist and each is safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/model/co/user_co/user_co.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::tovel_rpc_service {

// The answer envelope of the directory's version-2 user endpoints.
struct APIResult {
  int64_t Code = 0;                     // "code": 1 is success
  std::string Msg;                      // "msg"
  lib::records::JsonValue Data;        // "data", left out when null

  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);
  void WriteJSON(lib::records::JsonWriter& w) const;
};

class ITovelAPI {
 public:
  virtual ~ITovelAPI() = default;
  // Grants the scopes to the user (POST /api/v2/user/{id}/assignments/append,
  // the scopes as a JSON array); ctx bounds the request. An empty list sends
  // nothing. Errors: the REST client's (after one stderr line with the answer
  // body), "WrongStatusCode: <code> msg:<msg>" on 200 with another code,
  // "WrongStatusCode: <status> <body>" on another status.
  virtual lib::Error AddAccessAssignment(const lib::Context& ctx, const std::string& userId,
                                         const std::vector<std::string>& scopes) = 0;
  // The user's invitation link (GET /api/v2/identity/user/{id}/invitation_link);
  // none when the answer carries no data. "WrongStatusCode: <status>" on a
  // status other than 200. Neither the request nor the answer is logged.
  virtual lib::Result<std::optional<model::bo::tovel_bo::InvitationLinkInfo>> GetInvitationLink(
      const std::string& userId) = 0;
  // The directory's application manifest (GET /api/dorvik/manifest, no
  // envelope); "WrongStatusCode: <status>" on a status other than 200.
  virtual lib::Result<model::bo::tovel_bo::DorvikManifest> GetTovelManifest() = 0;
  // Withdraws the scopes (DELETE /api/v2/user/{id}/assignment/{scopes joined
  // by ","}); otherwise as AddAccessAssignment.
  virtual lib::Error RemoveAccessAssignment(const lib::Context& ctx, const std::string& userId,
                                            const std::vector<std::string>& scopes) = 0;
  // One page of users (GET /api/v2/users/search). A 200 answer with a code
  // other than 1 gives an empty list and no error; another status gives
  // "WrongStatusCode: <status>"; undecodable data gives the decoding error.
  virtual lib::Result<std::vector<model::co::user_co::User>> SearchUsers(
      const model::co::user_co::UserSearchParams& params) = 0;
};
using ITovelAPIPtr = std::shared_ptr<ITovelAPI>;

struct TovelAPIOptions {
  // Plain HTTP on loopback; a trailing "/" is dropped.
  std::string baseURL = "http://127.0.0.1:9080";
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // per request
  std::string userAgent = "Zelvo-User-Radidi";
  // Receives the answer-body line of a failed scope change; null: the
  // standard log on standard error.
  std::function<void(std::string_view line)> errorLine;
};

// Cannot fail; nothing is sent until the first call.
ITovelAPIPtr NewTovelAPI(TovelAPIOptions options = {});

// The process-wide instance the credential services share, made with the
// default options on first use (once, however many threads ask at once).
ITovelAPIPtr TovelAPIInstance();
// Replaces the process-wide instance (tests point it at a fake directory);
// null makes the next TovelAPIInstance build a fresh default one.
void SetTovelAPIInstance(ITovelAPIPtr api);

}  // namespace service::tovel_rpc_service
