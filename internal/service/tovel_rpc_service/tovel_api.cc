/*
 * Carries out the directory's HTTP calls for access scopes, invitation links, the manifest and
 * user searches. One REST client, given its host, timeout and user agent at construction, serves
 * them all. A method refuses unusable path values, sends its request and turns a transport error
 * or a status other than 200 into an error. The two scope changes share one reading of the
 * outcome, while a search takes a refusal code for no users. The process shares one instance, made
 * on first use under a lock and replaceable.
 */
#include "internal/service/tovel_rpc_service/tovel_api.h"

#include <cstdio>
#include <mutex>

#include "internal/model/bo/tovel_bo/record_fields.h"
#include "lib/format.h"
#include "lib/restclient/client.h"
#include "lib/utils/utils.h"

namespace service::tovel_rpc_service {
namespace {

namespace rt = lib::records;
namespace rc = lib::restclient;
using model::bo::tovel_bo::DorvikManifest;
using model::bo::tovel_bo::InvitationLinkInfo;
using model::bo::tovel_bo::InvitationLinkResponse;
using model::co::user_co::User;
using model::co::user_co::UserSearchParams;

// Pairs the JSON names with the members for reading. WriteJSON spells the same names by hand, so a
// renamed field must change in both places.
constexpr auto kAPIResultFields = [](auto& r, auto& f) {
  f("code", r.Code);
  f("msg", r.Msg);
  f("data", r.Data);
};

// Path parameters are escaped as one segment each; an empty value or a dot
// segment would still reach another endpoint, so it is refused unsent.
lib::Error CheckSegment(std::string_view what, const std::string& value) {
  if (value.empty() || value == "." || value == "..") return lib::Errorf("invalid %s %q", what, value);
  return {};
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

class TovelAPI final : public ITovelAPI {
 public:
  explicit TovelAPI(TovelAPIOptions options) : baseURL_(std::move(options.baseURL)), client_(rc::New()) {
    // The request paths begin with a slash, so trailing ones are removed from the host to avoid a
    // doubled slash.
    std::string host = baseURL_;
    while (!host.empty() && host.back() == '/') host.pop_back();
    client_->SetHostURL(host).SetTimeout(options.timeout).SetHeader(rc::hdrUserAgentKey, options.userAgent);
    errorLine_ = options.errorLine ? std::move(options.errorLine)
                                   : [](std::string_view line) { lib::utils::StdLog(stderr, line); };
  }

  lib::Error AddAccessAssignment(const lib::Context& ctx, const std::string& userId,
                                 const std::vector<std::string>& scopes) override {
    // No scopes means nothing to add, so the call succeeds unsent, even when the user id would be
    // refused below.
    if (scopes.empty()) return {};
    if (auto err = CheckSegment("user id", userId)) return err;
    rt::JsonValue::Array list;
    list.reserve(scopes.size());
    for (const auto& s : scopes) list.push_back(rt::JsonValue::String(s));
    APIResult res;
    auto out = client_->R()
                   .SetContext(ctx)
                   .SetPathParams({{"userId", userId}})
                   .SetBody(rt::JsonValue::MakeArray(std::move(list)))
                   .SetResult(&res)
                   .Post("/api/v2/user/{userId}/assignments/append");
    return ScopeOutcome(out, res);
  }

  lib::Error RemoveAccessAssignment(const lib::Context& ctx, const std::string& userId,
                                    const std::vector<std::string>& scopes) override {
    if (scopes.empty()) return {};
    // All scopes travel in one path segment: {"a", "b"} becomes "a,b". The joined text is what
    // gets checked, since a single empty scope would give an empty segment.
    std::string joined = Join(scopes, ",");
    if (auto err = CheckSegment("user id", userId)) return err;
    if (auto err = CheckSegment("scope list", joined)) return err;
    APIResult res;
    auto out = client_->R()
                   .SetContext(ctx)
                   .SetPathParams({{"userId", userId}, {"scopes", joined}})
                   .SetResult(&res)
                   .Delete("/api/v2/user/{userId}/assignment/{scopes}");
    return ScopeOutcome(out, res);
  }

  lib::Result<std::optional<InvitationLinkInfo>> GetInvitationLink(const std::string& userId) override {
    if (auto err = CheckSegment("user id", userId)) return lib::Fail(err);
    InvitationLinkResponse res;
    auto out = client_->R()
                   .SetPathParams({{"userId", userId}})
                   .SetResult(&res)
                   .Get("/api/v2/identity/user/{userId}/invitation_link");
    // The transport error is tested first, because resp is relied on only when there is none.
    if (out.err) return lib::Fail(out.err);
    if (int status = out.resp->StatusCode(); status != 200) return lib::Fail(lib::Errorf("WrongStatusCode: %v", status));
    return std::move(res.Data);
  }

  lib::Result<DorvikManifest> GetTovelManifest() override {
    DorvikManifest res;
    auto out = client_->R().SetResult(&res).Get("/api/dorvik/manifest");
    if (out.err) return lib::Fail(out.err);
    if (int status = out.resp->StatusCode(); status != 200) return lib::Fail(lib::Errorf("WrongStatusCode: %v", status));
    return res;
  }

  lib::Result<std::vector<User>> SearchUsers(const UserSearchParams& p) override {
    rc::Values query;
    if (!p.Keyword.empty()) query["condition"].push_back(p.Keyword);
    // Each list item is added as its own value under one key, unlike the comma-joined scopes of
    // RemoveAccessAssignment.
    for (const auto& s : p.Statuses) query["status"].push_back(s);
    for (const auto& s : p.UserNames) query["user_names"].push_back(s);
    for (const auto& s : p.UserIds) query["user_ids"].push_back(s);
    // The flag is text. Anything but exactly "true", such as "false", "1" or empty, leaves the
    // filter out.
    if (p.OnlyAdmin == "true") query["only_admin"].push_back("true");
    if (!p.PageNum.empty()) query["page_num"].push_back(p.PageNum);
    if (!p.PageSize.empty()) query["page_size"].push_back(p.PageSize);
    APIResult res;
    auto out = client_->R().SetQueryParamsFromValues(query).SetResult(&res).Get("/api/v2/users/search");
    if (out.err) return lib::Fail(out.err);
    if (int status = out.resp->StatusCode(); status != 200) return lib::Fail(lib::Errorf("WrongStatusCode: %v", status));
    // Its callers take a refusal for an empty page.
    if (res.Code != 1) return std::vector<User>{};
    // Entries are read as optionals so that a null one can be skipped: two users with a null
    // between them give a list of two.
    std::vector<std::optional<User>> decoded;
    if (auto err = rt::Read(res.Data, decoded, rt::FieldRef{"APIResult", "data"})) return lib::Fail(err);
    std::vector<User> users;
    users.reserve(decoded.size());
    for (auto& u : decoded)
      if (u) users.push_back(std::move(*u));
    return users;
  }

 private:
  // Judges in order the transport, the HTTP status and the code in the body, where only 1 is
  // success; a 200 answer with code 0 is thus still an error and carries its msg. After a
  // transport error there may be no response, and then an empty line is reported.
  lib::Error ScopeOutcome(const rc::Outcome& out, const APIResult& res) {
    if (out.err) {
      errorLine_(out.resp ? out.resp->Body() : std::string());
      return out.err;
    }
    int status = out.resp->StatusCode();
    if (status != 200) return lib::Errorf("WrongStatusCode: %v %s", status, out.resp->Body());
    if (res.Code != 1) return lib::Errorf("WrongStatusCode: %v msg:%v", res.Code, res.Msg);
    return {};
  }

  std::string baseURL_;
  rc::ClientPtr client_;
  std::function<void(std::string_view)> errorLine_;
};

// The process-wide instance and its one lock.
struct Shared {
  std::mutex mu;
  ITovelAPIPtr api;
};
Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

lib::Error APIResult::ReadJSON(const rt::JsonValue& v, const rt::FieldRef& where) {
  return model::bo::tovel_bo::detail::ReadFields(*this, v, where, "tovel_rpc_service.APIResult", kAPIResultFields);
}

void APIResult::WriteJSON(rt::JsonWriter& w) const {
  w.BeginObject();
  w.Key("code");
  w.Int(Code);
  w.Key("msg");
  w.String(Msg);
  // A null data is left out entirely, while code and msg are written even when zero or empty.
  if (!Data.is_null()) {
    w.Key("data");
    w.Value(Data);
  }
  w.EndObject();
}

ITovelAPIPtr NewTovelAPI(TovelAPIOptions options) { return std::make_shared<TovelAPI>(std::move(options)); }

ITovelAPIPtr TovelAPIInstance() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  // Making the instance under the lock keeps two first callers from building two. The returned
  // pointer shares ownership, so a caller can go on using an instance that has since been
  // replaced.
  if (!s.api) s.api = NewTovelAPI();
  return s.api;
}

// A null api clears the instance, and the next TovelAPIInstance call then builds one with the
// default options.
void SetTovelAPIInstance(ITovelAPIPtr api) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.api = std::move(api);
}

}  // namespace service::tovel_rpc_service
