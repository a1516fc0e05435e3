/*
 * Fetches JSON from the platform's local HTTP API and turns it into typed records. Each client
 * operation goes through Call, which counts it against the client's limit, and then through Get,
 * which sends the request, decodes the body and checks the status. Decoding ends in the ReadJSON
 * methods, whose keys must agree with those of the matching WriteJSON. The in-flight counter
 * belongs to one client object, so the limit spans several callers only when they share a client,
 * which GetDorvikAPI and OnFirstUse make possible.
 */
#include "internal/service/dorvik_service/dorvik_service.h"

#include <mutex>
#include <utility>

#include "internal/model/bo/json_fields.h"
#include "lib/format.h"
#include "lib/restclient/client.h"

namespace service::dorvik_service {
namespace {

namespace rt = lib::records;
using model::bo::fields::Member;
using model::bo::fields::Put;

constexpr char kUserAgent[] = "user-radidi/dorvik-client";

using model::bo::fields::CheckObjectOrNull;

}  // namespace

// ---- records

lib::Error Controller::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // The type check comes before the null check: a wrong kind of value is an error, while null
  // succeeds and leaves the fields as they were. The other records here follow the same pattern.
  if (auto err = CheckObjectOrNull(v, where, "dorvik_service.Controller")) return err;
  if (v.is_null()) return {};
  const char* r = "Controller";
  // Reading stops at the first member that fails, when earlier fields may already hold new values.
  // A record whose read failed is therefore to be discarded, as Get does.
  if (auto e = Member(v, r, "type", Type)) return e;
  if (auto e = Member(v, r, "name", Name)) return e;
  if (auto e = Member(v, r, "isConfigured", IsConfigured)) return e;
  if (auto e = Member(v, r, "isInstalled", IsInstalled)) return e;
  if (auto e = Member(v, r, "isRunning", IsRunning)) return e;
  return Member(v, r, "version", Version);
}

void Controller::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "type", Type);
  Put(w, "name", Name);
  Put(w, "isConfigured", IsConfigured);
  Put(w, "isInstalled", IsInstalled);
  Put(w, "isRunning", IsRunning);
  Put(w, "version", Version);
  w.EndObject();
}

// The pointer refers into the given vector, so it is valid only while that vector lives and is not
// changed; do not pass a temporary and keep the result.
const Controller* GetByName(const Controllers& controllers, std::string_view name) {
  for (const auto& c : controllers)
    if (c.Name == name) return &c;
  return nullptr;
}

// Null is accepted so that the result of GetByName can be passed straight in. IsInstalled plays no
// part in the answer.
bool IsRunningAndConfigured(const Controller* controller) {
  return controller && controller->IsRunning && controller->IsConfigured;
}

lib::Error CloudStatus::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "dorvik_service.CloudStatus")) return err;
  if (v.is_null()) return {};
  const char* r = "CloudStatus";
  if (auto e = Member(v, r, "ssoId", SsoId)) return e;
  if (auto e = Member(v, r, "deviceId", DeviceId)) return e;
  if (auto e = Member(v, r, "deviceAuth", DeviceAuth)) return e;
  if (auto e = Member(v, r, "enabled", Enabled)) return e;
  if (auto e = Member(v, r, "connected", Connected)) return e;
  if (auto e = Member(v, r, "deviceDomain", DeviceDomain)) return e;
  if (auto e = Member(v, r, "directConnectDomain", DirectConnectDomain)) return e;
  return Member(v, r, "env", Env);
}

void CloudStatus::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "ssoId", SsoId);
  Put(w, "deviceId", DeviceId);
  Put(w, "deviceAuth", DeviceAuth);
  Put(w, "enabled", Enabled);
  Put(w, "connected", Connected);
  Put(w, "deviceDomain", DeviceDomain);
  Put(w, "directConnectDomain", DirectConnectDomain);
  Put(w, "env", Env);
  w.EndObject();
}

lib::Error Metadata::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "dorvik_service.Metadata")) return err;
  if (v.is_null()) return {};
  if (auto e = Member(v, "Metadata", "features", Features)) return e;
  if (auto e = Member(v, "Metadata", "nfc", Nfc)) return e;
  return Member(v, "Metadata", "featureFlags", FeatureFlags);
}

void Metadata::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "features", Features);
  Put(w, "featureFlags", FeatureFlags);
  // An unset Nfc leaves the key out altogether, which keeps "unknown" distinct from false in the
  // written JSON.
  if (Nfc) Put(w, "nfc", *Nfc);
  w.EndObject();
}

lib::Error UIDB::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "dorvik_service.UIDB")) return err;
  if (v.is_null()) return {};
  if (auto e = Member(v, "UIDB", "id", Id)) return e;
  return Member(v, "UIDB", "guid", Guid);
}

void UIDB::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "id", Id);
  Put(w, "guid", Guid);
  w.EndObject();
}

lib::Error Device::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "dorvik_service.Device")) return err;
  if (v.is_null()) return {};
  const char* r = "Device";
  if (auto e = Member(v, r, "uniqueId", UniqueID)) return e;
  if (auto e = Member(v, r, "mac", Mac)) return e;
  if (auto e = Member(v, r, "ip", IP)) return e;
  if (auto e = Member(v, r, "name", Name)) return e;
  if (auto e = Member(v, r, "status", Status)) return e;
  if (auto e = Member(v, r, "firmwareStatus", FirmwareStatus)) return e;
  if (auto e = Member(v, r, "firmware", Firmware)) return e;
  if (auto e = Member(v, r, "startupTime", StartupTime)) return e;
  if (auto e = Member(v, r, "adoptionTime", AdoptionTime)) return e;
  if (auto e = Member(v, r, "model", Model)) return e;
  if (auto e = Member(v, r, "shortname", ShortName)) return e;
  if (auto e = Member(v, r, "isManaged", IsManaged)) return e;
  if (auto e = Member(v, r, "isConsole", IsConsole)) return e;
  // Inside Device the names Metadata and UIDB mean the members, which hide the record types of the
  // same name.
  if (auto e = Member(v, r, "metadata", Metadata)) return e;
  if (auto e = Member(v, r, "productLine", ProductLine)) return e;
  if (auto e = Member(v, r, "source", Source)) return e;
  if (auto e = Member(v, r, "note", Note)) return e;
  if (auto e = Member(v, r, "images", Images)) return e;
  return Member(v, r, "uidb", UIDB);
}

void Device::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "uniqueId", UniqueID);
  Put(w, "mac", Mac);
  Put(w, "ip", IP);
  Put(w, "name", Name);
  Put(w, "status", Status);
  Put(w, "firmwareStatus", FirmwareStatus);
  Put(w, "firmware", Firmware);
  Put(w, "startupTime", StartupTime);
  Put(w, "adoptionTime", AdoptionTime);
  Put(w, "model", Model);
  Put(w, "shortname", ShortName);
  Put(w, "isManaged", IsManaged);
  Put(w, "isConsole", IsConsole);
  Put(w, "metadata", Metadata);
  Put(w, "productLine", ProductLine);
  Put(w, "source", Source);
  Put(w, "note", Note);
  Put(w, "images", Images);
  Put(w, "uidb", UIDB);
  w.EndObject();
}

lib::Error User::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "dorvik_service.User")) return err;
  if (v.is_null()) return {};
  // The key is unique_id here but uniqueId in Device; the two spellings are not interchangeable.
  return Member(v, "User", "unique_id", UserId);
}

void User::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "unique_id", UserId);
  w.EndObject();
}

// ---- the client

namespace {

// One GET of path; the answer decoded into a fresh T when it is JSON.
template <class T>
lib::Result<T> Get(lib::restclient::Client& client, const lib::Context& ctx, const std::string& url,
                   const std::map<std::string, std::string>& path_params = {},
                   const std::map<std::string, std::string>& query = {}) {
  // The callback below holds its own share of out, so the record outlives the callback however
  // long the request keeps it.
  auto out = std::make_shared<T>();
  auto req = client.R();
  req.SetContext(ctx).SetPathParams(path_params).SetQueryParams(query);
  req.SetResult(lib::restclient::Target::Raw([out](std::string_view raw) -> lib::Error {
    auto doc = rt::ParseJSON(raw);
    if (!doc) return doc.error();
    return rt::Read(*doc, *out, FieldRef{});
  }));
  auto got = req.Get(url);
  // The error is ruled out before resp is read. After that any status but 200 fails, other
  // successes included: 204 gives "WrongStatusCode: 204".
  if (got.err) return lib::Fail(got.err);
  if (got.resp->StatusCode() != 200) return lib::Fail(lib::Errorf("WrongStatusCode: %v", got.resp->StatusCode()));
  return std::move(*out);
}

}  // namespace

const lib::Error& ErrTooManyCallsInFlight() {
  // The object is allocated once and not deleted, so the reference stays usable even while other
  // statics are being destroyed at exit.
  static const lib::Error& err = *new lib::Error(lib::NewError("dorvik: too many calls in flight"));
  return err;
}

template <class T>
lib::Result<T> DorvikAPI::Call(const lib::Context& ctx, const std::string& url,
                               const std::map<std::string, std::string>& path_params,
                               const std::map<std::string, std::string>& query) {
  // fetch_add returns the count before this call joined, and adding and reading in one atomic step
  // keeps two threads from both taking the last place.
  size_t before = inFlight.fetch_add(1, std::memory_order_acq_rel);
  // The destructor gives the place back on every way out, including a refusal, an error or an
  // exception. It is set up before the limit check because a refused call has been counted too.
  struct Leave {
    std::atomic<size_t>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_acq_rel); }
  } leave{inFlight};
  // With a limit of 4, calls that find 0 to 3 others go ahead, and one that finds 4 is refused
  // without a request; the counter reaches 5 for that moment and drops back.
  if (maxInFlight != 0 && before >= maxInFlight) return lib::Fail(ErrTooManyCallsInFlight());
  return Get<T>(*client, ctx, url, path_params, query);
}

DorvikAPI::DorvikAPI(DorvikOptions options)
    : baseUrl(std::move(options.baseUrl)), client(lib::restclient::New()), maxInFlight(options.maxInFlight) {
  // With no retries a call makes one attempt, so a failing platform does not hold a place in the
  // limit for several timeouts. The client's own log output is discarded; request URLs can contain
  // a token.
  client->SetTimeout(options.timeout)
      .SetHeader(lib::restclient::hdrUserAgentKey, kUserAgent)
      .SetRetryCount(0)
      .SetLogger(lib::restclient::DiscardLogger());
}

DorvikAPI::~DorvikAPI() = default;

lib::Result<CloudStatus> DorvikAPI::GetCloudStatus(const lib::Context& ctx) {
  return Call<CloudStatus>(ctx, baseUrl + "/api/cloud/status");
}

lib::Result<Controllers> DorvikAPI::GetControllers(const lib::Context& ctx) {
  return Call<Controllers>(ctx, baseUrl + "/api/controllers");
}

lib::Result<Devices> DorvikAPI::GetDevices(const lib::Context& ctx, const std::string& source) {
  // The source goes out as a query parameter, yet the answer is still a map keyed by source, so
  // the wanted list has to be picked out below.
  auto all = Call<ApplicationDevices>(ctx, baseUrl + "/api/applications/devices", {}, {{"source", source}});
  if (!all) return lib::Fail(all.error());
  auto it = all->find(source);
  // A missing key is a success with no devices: asking for "a" and receiving {"b": [...]} gives an
  // empty list, not b's devices.
  if (it == all->end()) return Devices{};
  return std::move(it->second);
}

lib::Result<User> DorvikAPI::GetUserByToken(const lib::Context& ctx, const std::string& token) {
  // The token fills the {token} placeholder as a path parameter instead of being joined to the
  // URL, so a slash inside it does not start a new path segment.
  return Call<User>(ctx, baseUrl + "/api/users/token/{token}", {{"token", token}});
}

std::shared_ptr<DorvikAPI> NewDorvikAPI(DorvikOptions options) { return std::make_shared<DorvikAPI>(std::move(options)); }

// Each call builds a separate client with its own in-flight counter, so clients made here do not
// share a limit.
DorvikAPIPtr NewDorvikAPIGeneric() { return NewDorvikAPI(); }

std::shared_ptr<DorvikAPI> GetDorvikAPI() {
  // Made once, whichever thread asks first.
  static const std::shared_ptr<DorvikAPI> shared = NewDorvikAPI();
  return shared;
}

// Copies of the returned provider share one Once, so they also share the single client. make must
// not call the provider itself, since it would wait on the call_once that is still running.
DorvikAPIProvider OnFirstUse(std::function<DorvikAPIPtr()> make) {
  struct Once {
    std::once_flag flag;
    std::function<DorvikAPIPtr()> make;
    DorvikAPIPtr client;
  };
  // The state sits behind a shared_ptr because std::function needs a copyable callable and a
  // once_flag cannot be copied.
  auto once = std::make_shared<Once>();
  once->make = std::move(make);
  return [once]() -> DorvikAPIPtr {
    // Threads arriving during the first call wait until it ends. If make throws, the flag stays
    // unset and make is still held, so the next call tries again.
    std::call_once(once->flag, [&] {
      if (once->make) once->client = once->make();
      once->make = nullptr;  // whatever it captured is not needed again
    });
    // Reading client without a lock is sound because call_once orders its write before each return
    // from here.
    return once->client;
  };
}

}  // namespace service::dorvik_service
