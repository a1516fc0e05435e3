/*
 * Talks to the pass cloud over one shared REST client and keeps the bearer token its requests
 * carry. The constructor fixes environment and host and installs the hooks: a request is checked
 * for https and given the current token and User-Agent, and its answer is unwrapped or turned into
 * an error. R() fetches a missing token by a device-auth exchange, which goes through r() to avoid
 * recursion; the retry condition replaces a token the cloud rejects. mu_ guards the token and
 * User-Agent strings and is not held during a fetch, whose own request locks it.
 */
#include "internal/service/identity_cloud_service/identity_cloud_service.h"

#include <utility>

#include "internal/build/build.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/host_service/host_service.h"
#include "internal/service/identity_cloud_service/aes.h"
#include "internal/service/identity_cloud_service/identity_cloud_service_impl.h"
#include "internal/service/tovel_rpc_service/role_rpc.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "internal/model/bo/json_fields.h"
#include "lib/ascii.h"
#include "lib/errors/errors.h"
#include "lib/format.h"
#include "lib/json_text.h"
#include "lib/restclient/extension/extension.h"
#include "lib/utils/executor.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::identity_cloud_service {

namespace rc = lib::restclient;
namespace ext = lib::restclient::extension;
namespace keys = wrapper::prop::keys;
using namespace model::bo::fields;

namespace {

constexpr char kLoggerName[] = "identity-cloud-service/keyvane";
constexpr char kConsoleCountryCode[] = "console_country_code";
constexpr char kConsoleDeviceId[] = "console_device_id";

// A caller's pointer is wrapped with a deleter that does nothing, so the settings must outlive the
// result; null picks the process-wide ones.
std::shared_ptr<const wrapper::prop::Props> PropsOr(const wrapper::prop::Props* props) {
  if (props) return std::shared_ptr<const wrapper::prop::Props>(props, [](const wrapper::prop::Props*) {});
  return wrapper::prop::Get();
}

// The comparison ignores case, and an empty or unknown name falls to production: "stg" picks the
// STG host, "test" the production one.
std::string_view HostProperty(const wrapper::prop::Props& props) {
  const std::string env = lib::UpperAscii(props.GetString(keys::kCloudEnv));
  if (env == "DF") return keys::kKeyvaneCloudHostDf;
  if (env == "STG") return keys::kKeyvaneCloudHostStg;
  if (env == "CELLPROTO") return keys::kKeyvaneCloudHostCellproto;
  return keys::kKeyvaneCloudHostPrd;
}

// Codes that mean the token itself was refused; the retry condition fetches a new one for these.
bool IsTokenCode(const std::string& name) {
  return name == "E_U_UNAUTHORIZED" || name == "E_U_ACCESS_TOKEN_EXPIRED" || name == "E_U_ACCESS_TOKEN_INVALID";
}

// A bearer token must not leave over plain HTTP, also not after a redirect.
class HTTPSOnlyRedirects final : public rc::RedirectPolicy {
 public:
  lib::Error Apply(const rc::HttpRequest& next, const std::vector<rc::HttpRequest>&) override {
    if (!rc::IsHTTPS(next.URL)) return lib::Errorf("redirect to %q refused: the pass cloud is reached over https only", next.URL);
    return {};
  }
};

// A version with exactly one plus is split at it: "1.2.3+45" gives "User-Radidi/1.2.3/45". With
// none, or with several as in "1+2+3", it is kept whole.
std::string DefaultUserAgent() {
  const std::string version = build::VersionName;
  const size_t plus = version.find('+');
  if (plus != std::string::npos && version.find('+', plus + 1) == std::string::npos)
    return lib::Sprintf("%s/%s/%s", "User-Radidi", version.substr(0, plus), version.substr(plus + 1));
  return lib::Sprintf("%s/%s", "User-Radidi", version);
}

// The remote-access status as the log may show it: the device credential
// and the ids stay out.
std::string StatusForLog(const dorvik_service::CloudStatus& s) {
  return lib::Sprintf(R"({"enabled":%t,"connected":%t,"device_id_empty":%t})", s.Enabled, s.Connected,
                      s.DeviceId.empty());
}

}  // namespace

// ---- records of the token exchange

lib::Error DeviceInfoForRemoteAccess::ReadJSON(const bo::JsonValue& v, const bo::FieldRef& where) {
  // JSON null is accepted and leaves the record untouched. Otherwise the first bad member ends the
  // read, with the members before it already stored.
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_service.DeviceInfoForRemoteAccess")) return err;
  constexpr std::string_view r = "DeviceInfoForRemoteAccess";
  if (auto e = Member(v, r, "console_id", ConsoleId)) return e;
  if (auto e = Member(v, r, "owner_id", OwnerId)) return e;
  if (auto e = Member(v, r, "scope", Scope)) return e;
  if (auto e = Member(v, r, "standard_id", StandardId)) return e;
  return Member(v, r, "device_id", DeviceId);
}

// standard_id and device_id are written even when empty, so a console whose serial could not be
// read still sends device_id as "".
void DeviceInfoForRemoteAccess::WriteJSON(bo::JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "console_id", ConsoleId);
  PutUnlessEmpty(w, "owner_id", OwnerId);
  PutUnlessEmpty(w, "scope", Scope);
  Put(w, "standard_id", StandardId);
  Put(w, "device_id", DeviceId);
  w.EndObject();
}

lib::Error AccessStandardTokenResp::ReadJSON(const bo::JsonValue& v, const bo::FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "identity_cloud_service.AccessStandardTokenResp")) return err;
  if (auto e = Member(v, "AccessStandardTokenResp", "token", Token)) return e;
  return Member(v, "AccessStandardTokenResp", "expire_at", ExpireAt);
}

void AccessStandardTokenResp::WriteJSON(bo::JsonWriter& w) const {
  w.BeginObject();
  Put(w, "token", Token);
  Put(w, "expire_at", ExpireAt);
  w.EndObject();
}

// ---- free functions

std::string GetCloudEnv(const wrapper::prop::Props* props) {
  // Folds the environments into the three names used for the endpoint list and the region key: STG
  // and CELLPROTO share "dev" although each has a host setting of its own.
  auto p = PropsOr(props);
  const std::string env = lib::UpperAscii(p->GetString(keys::kCloudEnv));
  if (env == "DF") return "df";
  if (env == "STG" || env == "CELLPROTO") return "dev";
  return "ga";
}

// May return an empty string; the constructor keeps it, and the https hook then refuses requests
// with the name of the unset setting.
std::string GetEndpoint(const wrapper::prop::Props* props) {
  auto p = PropsOr(props);
  return p->GetString(HostProperty(*p));
}

// Covers the settings of every environment, not just the selected one, so a complete production
// setup can still be reported for a missing DF key.
std::vector<std::string> MissingKeyvaneSettings(const wrapper::prop::Props& props) {
  std::vector<std::string> missing;
  for (std::string_view key :
       {keys::kKeyvaneCloudHostDf, keys::kKeyvaneCloudHostStg, keys::kKeyvaneCloudHostCellproto,
        keys::kKeyvaneCloudHostPrd, keys::kKeyvaneSecretTransportKey, keys::kKeyvaneSecretAesKeyDf,
        keys::kKeyvaneSecretAesKeyStg, keys::kKeyvaneSecretAesKeyCellproto, keys::kKeyvaneSecretAesKeyPrd,
        keys::kKeyvaneSecretDeviceCredential})
    if (props.GetString(key).empty()) missing.emplace_back(key);
  return missing;
}

// The typed errors are tried first; the text search catches those that arrive as plain messages.
// Certificate failures count as unreachable too, through the "x509:" and "tls: failed to verify"
// needles.
bool isCloudUnreachable(const lib::Error& err) {
  if (!err) return false;
  if (lib::Is(err, lib::DeadlineExceeded()) || lib::Is(err, rc::ErrClientTimeout()) ||
      lib::Is(err, rc::ErrConnectionRefused()))
    return true;
  const std::string text = err.Text();
  for (std::string_view needle : {"context deadline exceeded", "i/o timeout", "network is unreachable",
                                  "no route to host", "connection refused", "no such host", "tls: failed to verify",
                                  "x509:"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

// Can be applied twice without nesting: an error that already has the unreachable code is returned
// unchanged, as is one that isCloudUnreachable does not recognise. A converted error is built from
// the text alone.
lib::Error wrapCloudErr(const lib::Error& err) {
  if (!err) return {};
  if (pkg::error::CodeIs(pkg::error::CODE_CLOUD_UNREACHABLE, err) || !isCloudUnreachable(err)) return err;
  return pkg::error::NewErrorResponse(pkg::error::CODE_CLOUD_UNREACHABLE, err.Text());
}

// Letters, digits and - _ . ~ stay, a space becomes a plus, and other bytes become %XX. For Base64
// this matters: "a+b/c=" turns into "a%2Bb%2Fc%3D".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The bytes are taken as unsigned: std::isalnum is undefined for most negative values, and a
  // negative shift result could not index the hex table. 0xE9 gives %E9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- construction

IdentityCloudServiceImpl::IdentityCloudServiceImpl(
    std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRpc,
    std::shared_ptr<tovel_rpc_service::RoleRPCInterface> roleRpc, std::shared_ptr<data::cfgs::LocalConfigs> configs,
    std::shared_ptr<host_service::HostService> hostService, std::shared_ptr<event::pub::EventPub> pub,
    std::shared_ptr<brellin_service::BrellinService> brellinSvc, IdentityCloudOptions options)
    : l(lib::log::NewForSubModule(kLoggerName)),
      accessStandardClient(rc::New()),
      tovelUserRpc(std::move(userRpc)),
      tovelRoleRpc(std::move(roleRpc)),
      host(std::move(hostService)),
      brellinService(std::move(brellinSvc)),
      localConfigs(std::move(configs)),
      eventPub(std::move(pub)),
      props_(options.props ? options.props : wrapper::prop::Get()),
      dorvik_(options.dorvik) {
  // env and endpoint are read once, so a later change of cloud.env does not move the host, while
  // the AES key is looked up at each call. The region key below is built from env and must come
  // after it: production gives "ga-cloud_endpoint_region".
  env = GetCloudEnv(props_.get());
  endpoint = identity_cloud_service::GetEndpoint(props_.get());
  checkSleeper_ = options.checkSleeper;
  timers_ = options.timers ? options.timers : lib::utils::NewTimers();
  lib::cache::Options co;
  co.defaultLife = std::chrono::seconds(30);
  co.sweepEvery = std::chrono::seconds(60);
  co.clock = options.clock;
  co.name = "keyvane-update-dedupe";
  updateWalletNfcSeen = std::make_unique<lib::cache::Cache<std::string, bool>>(co);
  configRegionKey = lib::Sprintf("%s-%s", env, "cloud_endpoint_region");
  // For brellin the string stays empty until R() fills it, and the pre-request hook sets no
  // User-Agent meanwhile.
  if (!brellin()) userAgent_ = DefaultUserAgent();
  if (!dorvik_) dorvik_ = [] { return std::shared_ptr<dorvik_service::DorvikAPIIntf>(dorvik_service::GetDorvikAPI()); };

  if (props_->GetBool(keys::kSupportKeyvane)) {
    auto missing = MissingKeyvaneSettings(*props_);
    if (!missing.empty()) l->Warnf("wallet passes are on but these settings are missing: %v", missing);
  }

  // The hooks below capture this, so a request must not be sent once the service is gone.
  rc::Client& c = *accessStandardClient;
  c.SetLogger(rc::DiscardLogger());
  if (std::string ca = props_->GetString(keys::kKeyvaneCloudCaFile); !ca.empty()) c.SetRootCertificate(ca);
  if (options.sleeper) c.sleeper = options.sleeper;
  if (options.random) c.random = options.random;
  c.SetRedirectPolicy({std::make_shared<HTTPSOnlyRedirects>()});
  c.SetRetryCount(3)
      .SetTimeout(options.timeout)
      .SetRetryWaitTime(std::chrono::seconds(1))
      .SetRetryMaxWaitTime(std::chrono::seconds(5))
      .SetHeader(rc::hdrContentTypeKey, rc::jsonContentType);
  // Nothing leaves for a host that is not a verified https address.
  c.OnBeforeRequest([this](rc::Client&, rc::Request& req) -> lib::Error {
    // An empty endpoint gets its own message, since the URL would not tell which setting is
    // absent.
    if (rc::IsHTTPS(req.RawRequest->URL)) return {};
    lib::Error err = endpoint.empty()
                         ? lib::Errorf("keyvane cloud host %s is not set", HostProperty(*props_))
                         : lib::Errorf("pass cloud address %q refused: the pass cloud is reached over https only",
                                       req.RawRequest->URL);
    l->Warnf("call cloud api refused: %v", err);
    return err;
  });
  // Puts the caller's result inside an envelope of code and data; checkEnvelope opens it again and
  // puts the data target back.
  c.OnBeforeRequest(ext::RestWrapResult2(ext::DefaultIsSuccessful));
  // The token and the User-Agent of each attempt, read under the one lock: a
  // retry goes with the token the retry condition installed. A request with
  // a token of its own (device-auth) keeps it.
  c.SetPreRequestHook([this](rc::Client&, rc::HttpRequest& hr) -> lib::Error {
    std::lock_guard<std::mutex> lock(mu_);
    // The old header is removed first, so that a retry cannot carry the rejected token, and with
    // an empty token_ none is added. The lock is held here, so nothing in this hook may call
    // Token() or setToken(), which lock mu_ themselves.
    if (rc::URLPath(hr.URL) != kDeviceAuthPath) {
      rc::HeaderDel(*hr.header, rc::hdrAuthorizationKey);
      if (!token_.empty()) rc::HeaderSet(*hr.header, rc::hdrAuthorizationKey, "Bearer " + token_);
    }
    if (!userAgent_.empty()) rc::HeaderSet(*hr.header, rc::hdrUserAgentKey, userAgent_);
    return {};
  });
  c.OnAfterResponse([this](rc::Client&, rc::Response& resp) { return checkEnvelope(resp); });
  c.AddRetryCondition(
      [this](const rc::Response* resp, const lib::Error& err) { return retryConditionForAccessStandard(resp, err); });

  // The thread uses this object, so it is started last, when the members it reads are set.
  if (options.startCheck) {
    auto [checkCtx, cancel] = lib::Context::Background().WithCancel();
    stopCheck_ = std::move(cancel);
    checkThread_ = lib::utils::StartSafeThread("keyvane-support-check",
                                               [this, checkCtx = checkCtx] { CheckSupportKeyvane(checkCtx); });
  }
}

IdentityCloudServiceImpl::~IdentityCloudServiceImpl() {
  // The order matters: the check is cancelled and joined first, since it can add a timer while it
  // runs; after that the list is complete and its timers can be stopped.
  if (stopCheck_) stopCheck_();
  if (checkThread_.joinable()) checkThread_.join();
  std::lock_guard<std::mutex> lock(timersMu_);
  for (auto& t : verdictTimers_) t->Stop();
}

bool IdentityCloudServiceImpl::brellin() const { return props_->GetString(keys::kUserAssetServe) == "brellin"; }

std::string IdentityCloudServiceImpl::Token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}

std::string IdentityCloudServiceImpl::UserAgent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return userAgent_;
}

void IdentityCloudServiceImpl::setToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
}

// ---- requests

rc::Request IdentityCloudServiceImpl::newRequest(const lib::Context& ctx) {
  // Slashes at the end are cut, as they would double up with a path that begins with one: "host//"
  // becomes "host".
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  accessStandardClient->SetHostURL(base);
  rc::Request req = accessStandardClient->R();
  req.SetContext(ctx);
  return req;
}

// Prepares a request after trying to have a token and a User-Agent ready. Failures are logged and
// not returned: if no token can be had, the request goes out without one. If the country cannot be
// read, both steps are skipped.
rc::Request IdentityCloudServiceImpl::R(const lib::Context& ctx) {
  auto country = localConfigs->GetDefString(ctx, kConsoleCountryCode, "");
  if (country.err) {
    l->Warnf("failed to get console country code: %v", country.err);
    return newRequest(ctx);
  }
  // The token is fetched on first use and after a 401 has cleared it. Token() has let go of mu_ by
  // then, which the device-auth request needs to lock in the hook.
  if (Token().empty()) {
    l->Infof("get access token");
    auto token = FetchAccessStandardAccessToken();
    if (!token)
      l->Warnf("failed to get access token: %v", token.error());
    else
      setToken(*token);
  }
  l->Debugf("accessStandardClient host: %s, env: %s, isoCode: %s", endpoint, env, country.value);
  if (brellin()) {
    std::string ua;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ua = vyrneUserAgent_;
    }
    // A successful lookup is cached. On failure "VYRNE" stands in but is not cached, so the next
    // call asks again. The lookup runs outside the lock.
    if (ua.empty()) {
      auto fetched = GetVyrneUserAgent(ctx);
      std::lock_guard<std::mutex> lock(mu_);
      if (fetched) {
        vyrneUserAgent_ = *fetched;
        ua = *fetched;
      } else {
        ua = "VYRNE";
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    userAgent_ = ua;
  }
  return newRequest(ctx);
}

// Leaves out the token fetch, because the token exchange itself uses this method: with an empty
// token, R() would start another exchange from inside the first, without end.
rc::Request IdentityCloudServiceImpl::r(const lib::Context& ctx) {
  auto country = localConfigs->GetDefString(ctx, kConsoleCountryCode, "");
  if (country.err)
    l->Warnf("failed to get console country code: %v", country.err);
  else
    l->Debugf("accessStandardClient host: %s, env: %s, isoCode: %s", endpoint, env, country.value);
  return newRequest(ctx);
}

// Goes from the owner's user id to the user record and its SsoUuid. A lookup that succeeds with no
// user yields an empty string, not an error; owner_id is then left out of the device-auth body.
lib::Result<std::string> IdentityCloudServiceImpl::getOwnerSsoId() {
  auto owner = tovelRoleRpc->GetOwnerUserId(lib::Context());
  if (!owner) {
    l->Warnf("GetOwnerId failed: %v", owner.error());
    return owner;
  }
  auto user = tovelUserRpc->GetUserInfoByUniqueId(lib::Context(), *owner);
  if (!user) {
    l->Warnf("GetUserInfoByUniqueId failed: %v", user.error());
    return lib::Fail(user.error());
  }
  return *user ? (*user)->SsoUuid : std::string();
}

// Best effort: if the serial is missing or cannot be encrypted, that is logged and DeviceId stays
// empty, but the exchange goes on.
DeviceInfoForRemoteAccess IdentityCloudServiceImpl::getDeviceInfo(const std::string& consoleId,
                                                                  const std::string& ownerId) {
  DeviceInfoForRemoteAccess info;
  const std::string serial = host->GetHardWareSerialNo(lib::Context());
  if (serial.empty()) l->Warnf("GetHardWareSerialNo failed:");
  info.Scope = brellin() ? "vyrne" : "user-assets";
  if (!serial.empty()) {
    // The IV is random, so the same serial gives a different value each time. The Base64 text is
    // escaped as well: a 12-character serial becomes 44 characters with one = at the end, sent as
    // %3D.
    auto enc = EncryptByAes(serial, props_.get());
    if (!enc)
      l->Warnf("getDeviceInfo failed :%s", enc.error());
    else
      info.DeviceId = QueryEscape(*enc);
  }
  info.ConsoleId = consoleId;
  info.OwnerId = ownerId;
  info.StandardId = consoleId;
  return info;
}

// Exchanges the device credential for a bearer token. It returns the token without storing it;
// callers install it through setToken(), and a failure here leaves the current one in place.
lib::Result<std::string> IdentityCloudServiceImpl::FetchAccessStandardAccessToken() {
  auto dorvik = dorvik_();
  if (!dorvik) return lib::Fail(lib::Errorf("platform client unavailable"));
  auto status = dorvik->GetCloudStatus(lib::Context());
  if (!status) {
    l->Warnf("GetCloudStatus failed: %v", status.error());
    return lib::Fail(status.error());
  }
  if (!status->Enabled || status->DeviceId.empty()) {
    l->Warnf("remote-access is disabled :%s", StatusForLog(*status));
    return lib::Fail(lib::Errorf("please enable remote-access"));
  }
  auto owner = getOwnerSsoId();
  if (!owner) {
    l->Warnf("GetOwnerId failed: %v", owner.error());
    return owner;
  }
  auto stored = localConfigs->GetString(lib::Context(), kConsoleDeviceId);
  if (!stored) {
    l->Warnf("failed to get console device id: %v", stored.error());
    return lib::Fail(stored.error());
  }
  // Written just when nothing is stored, so an id from an earlier run is kept; the request below
  // uses the id of the current status either way.
  if (!*stored || (*stored)->empty()) {
    if (auto err = localConfigs->SetString(lib::Context(), kConsoleDeviceId, status->DeviceId)) {
      l->Warnf("set console device id failed: %v", err);
      return lib::Fail(err);
    }
  }
  std::string credential = status->DeviceAuth;
  const std::string rawEnv = props_->GetString(keys::kCloudEnv);
  // When cloud.env is exactly one of these two names, a configured secret takes the place of the
  // device's own credential.
  if (rawEnv == "CELLPROTO" || rawEnv == "STG") {
    auto secret = pkg::crypto::Secret(*props_, keys::kKeyvaneSecretDeviceCredential);
    if (!secret) {
      l->Warnf("GetToken failed: %v", secret.error());
      return secret;
    }
    credential = *secret;
  }
  // What goes out as the bearer value is the Argon2 hash, not the credential.
  auto hash = pkg::helper::Argon2(credential);
  if (!hash) {
    l->Warnf("GetToken failed: %v", hash.error());
    return hash;
  }
  // The request is given a pointer to resp, so resp has to live until Post has filled it.
  AccessStandardTokenResp resp;
  rc::Request req = r(lib::Context());
  req.SetAuthToken(*hash);
  req.SetBody(getDeviceInfo(status->DeviceId, *owner));
  req.SetResult(&resp);
  rc::Outcome out = req.Post(kDeviceAuthPath);
  if (out.err) return lib::Fail(out.err);
  // Statuses from 400 up have already become errors in checkEnvelope; this catches the rest, such
  // as a 204, which brings no token.
  if (out.resp->StatusCode() != 200) return lib::Fail(lib::Errorf("WrongStatusCode: %v", out.resp->StatusCode()));
  return resp.Token;
}

lib::Error IdentityCloudServiceImpl::RefreshStandardClientAuthToken() {
  auto token = FetchAccessStandardAccessToken();
  if (!token) {
    l->Warnf("FetchAccessStandardAccessToken failed:%v", token.error());
    return token.error();
  }
  setToken(*token);
  return {};
}

lib::Result<std::string> IdentityCloudServiceImpl::GetVyrneUserAgent(const lib::Context& ctx) {
  auto info = brellinService->GetVyrneInfo(ctx);
  if (!info) {
    l->Warnf("GetVyrneInfo failed: %v", info.error());
    return lib::Fail(info.error());
  }
  return info->UserAgent;
}

lib::Result<std::string> IdentityCloudServiceImpl::GetVyrneOrgName(const lib::Context& ctx) {
  auto info = brellinService->GetVyrneInfo(ctx);
  if (!info) {
    l->Warnf("GetVyrneInfo failed: %v", info.error());
    return lib::Fail(info.error());
  }
  // No organization is a valid answer and gives an empty name.
  return info->Organization ? info->Organization->OrgName : std::string();
}

// ---- answers

lib::Error IdentityCloudServiceImpl::checkEnvelope(rc::Response& resp) {
  rc::Request& req = *resp.request;
  const int status = resp.StatusCode();
  // Errors made here carry no result code, so the retry condition asks for no retry: a 401 clears
  // the token, but the new one serves a later request.
  if (status >= 400) {
    l->Warnf("call cloud api %s [%s] failed, status code: %d", req.URL, req.Method, status);
    // A refused token is dropped, so that the next request fetches a new one.
    if (status == 401 && rc::URLPath(req.URL) != kDeviceAuthPath) setToken("");
    return lib::Errorf(status == 403 ? "api forbidden" : "invalid status code");
  }
  ext::CodeResult* result = ext::CodeResultOf(req.Result);
  if (!result) return {};
  // A failure can also come inside a successful HTTP answer; its code is kept in the error, where
  // the retry condition looks for it.
  if (!result->IsSuccessful()) {
    lib::Error err = result->ToCodeErrorWithSource("cloud");
    l->Warnf("call cloud api %s [%s] failed, err: %v", req.URL, req.Method, err);
    return err;
  }
  // result points into what req.Result holds, so the inner target is copied out before the
  // assignment replaces the envelope.
  rc::Target own = result->data;
  req.Result = std::move(own);
  return {};
}

bool IdentityCloudServiceImpl::retryConditionForAccessStandard(const rc::Response* resp, const lib::Error& err) {
  const std::string path = resp && resp->request ? rc::URLPath(resp->request->URL) : "";
  // A token request must not fetch a token in turn, as that would recurse. With no response the
  // path is empty and the error's code decides.
  if (path == kDeviceAuthPath) return false;
  auto coded = lib::errors::AsCode(err);
  if (!coded) return false;
  const std::string name = coded->Code()->Name();
  l->Debugf("url: %s, api result code: %v", path, name);
  if (!IsTokenCode(name)) return false;
  // The fetch runs between attempts, and the pre-request hook gives the next one the new token. If
  // the fetch fails, a retry is still asked for, with the token held before.
  auto token = FetchAccessStandardAccessToken();
  if (token) {
    setToken(*token);
    l->Debugf("it is unauthorized error, retry");
  } else {
    l->Debugf("attach token error: %v", token.error());
  }
  return true;
}

IdentityCloudServicePtr NewIdentityCloudService(std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelUserRpc,
                                                std::shared_ptr<tovel_rpc_service::RoleRPCInterface> tovelRoleRpc,
                                                std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                                                std::shared_ptr<host_service::HostService> host,
                                                std::shared_ptr<event::pub::EventPub> eventPub,
                                                std::shared_ptr<brellin_service::BrellinService> brellinService,
                                                IdentityCloudOptions options) {
  auto svc = std::make_shared<IdentityCloudServiceImpl>(std::move(tovelUserRpc), std::move(tovelRoleRpc),
                                                        std::move(localConfigs), std::move(host), std::move(eventPub),
                                                        std::move(brellinService), std::move(options));
  return svc;
}

}  // namespace service::identity_cloud_service
