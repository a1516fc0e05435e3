/*
 * Posts JSON to the cloud and settles, for a try, whether it counts for the breaker and whether
 * another follows. CloudApi::post takes a request from Client::R, which sets host and token; the
 * before-request steps then check the address, ask the breaker and wrap the result. parseStep
 * judges the answer, retryCondition renews a rejected token, and retryAfter can still stop the
 * retry. The breaker's grant and a renewal error travel between these steps in the raw request's
 * context, while the token lives in the shared REST client.
 */
#include "internal/service/standard_cloud_service/client.h"

#include <atomic>
#include <utility>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"
#include "lib/errors/errors.h"
#include "lib/format.h"
#include "lib/restclient/extension/extension.h"
#include "wrapper/prop/prop.h"

namespace service::standard_cloud_service {
namespace {

namespace rc = lib::restclient;
namespace ext = lib::restclient::extension;

// Where the retry condition leaves a failure to renew the token, for the
// wait step of the same try.
const lib::ContextKey<lib::Error> tokenErr;

// Exact names only; another failing code, such as "E_OTHER", ends the call without a renewal.
bool IsTokenCode(const std::string& name) {
  return name == "E_U_UNAUTHORIZED" || name == "E_U_ACCESS_TOKEN_EXPIRED" || name == "E_U_ACCESS_TOKEN_INVALID";
}

// Settles the breaker's grant of one try exactly once, whichever step sees
// the try's end first; Leave counts the try neither way (a 4xx answer).
class OncePromise final : public pkg::breaker::Promise {
 public:
  explicit OncePromise(pkg::breaker::PromisePtr inner) : inner_(std::move(inner)) {}
  void Accept() override {
    // exchange returns the previous value, so just the first step to arrive reaches inner_, even
    // when two race.
    if (!done_.exchange(true)) inner_->Accept();
  }
  void Reject(const std::string& reason) override {
    if (!done_.exchange(true)) inner_->Reject(reason);
  }
  // Marks the grant as settled without telling inner_, so that a later Reject from SettleUnjudged
  // has no effect.
  void Leave() { done_.store(true); }

 private:
  pkg::breaker::PromisePtr inner_;
  std::atomic<bool> done_{false};
};

std::shared_ptr<OncePromise> PromiseOf(const rc::Request* r) {
  // Null when the try has no raw request or its context holds no OncePromise, for instance because
  // it ended before breakerStep; callers then have nothing to settle.
  if (!r || !r->RawRequest) return nullptr;
  return std::dynamic_pointer_cast<OncePromise>(pkg::breaker::PromiseFromContext(r->RawRequest->ctx));
}

// A try that ended before the parse step could judge it (a transport
// failure, a time-out, an answer that could not be decoded) is a failure.
void SettleUnjudged(const rc::Response* resp, const lib::Error& err) {
  // Also runs for tries that parseStep has judged, as their error arrives here too. OncePromise
  // drops that second verdict.
  if (!resp || !err) return;
  if (auto p = PromiseOf(resp->request)) p->Reject(err.Text());
}

// The token must not leave over plain HTTP, also not after a redirect.
class HTTPSOnlyRedirects final : public rc::RedirectPolicy {
 public:
  lib::Error Apply(const rc::HttpRequest& next, const std::vector<rc::HttpRequest>&) override {
    if (!rc::IsHTTPS(next.URL)) return lib::Errorf("redirect to %q refused: the cloud api is reached over https only", next.URL);
    return {};
  }
};

}  // namespace

Client::Client(std::shared_ptr<tovel_rpc_service::UserRPCInterface> rpc, ClientOptions options)
    : rest_(rc::New()),
      l(lib::log::NewForSubModule("StandardCloudClient")),
      userRpc(std::move(rpc)),
      prop(options.props ? options.props : wrapper::prop::Get()) {
  // These lambdas and the steps registered below capture this, so the REST client's callbacks
  // depend on the Client staying alive at the same address.
  getEndpointFn = [this] { return getEndpoint(); };
  getAuthTokenFn = [this] { return getAuthToken(); };
  std::vector<pkg::breaker::Option> bo{pkg::breaker::WithName("cloud client")};
  bo.insert(bo.end(), options.breaker.begin(), options.breaker.end());
  breaker_ = pkg::breaker::NewBreaker(bo);

  rc::Client& c = *rest_;
  if (!options.caFile.empty()) c.SetRootCertificate(options.caFile);
  if (options.sleeper) c.sleeper = options.sleeper;
  if (options.random) c.random = options.random;
  c.SetRedirectPolicy({std::make_shared<HTTPSOnlyRedirects>()});
  // Two retries on top of the first try give at most three tries for a call.
  c.SetRetryCount(2)
      .SetTimeout(options.timeout)
      .SetRetryWaitTime(std::chrono::seconds(1))
      .SetRetryMaxWaitTime(std::chrono::seconds(5))
      .SetHeader(rc::hdrContentTypeKey, rc::jsonContentType);
  // Nothing leaves without a verified https address: a missing or refused
  // cloud host ends the call here, before the breaker is asked.
  c.OnBeforeRequest([](rc::Client&, rc::Request& r) -> lib::Error {
    if (!rc::IsHTTPS(r.RawRequest->URL))
      return lib::Errorf("cloud api address %q refused: the cloud api is reached over https only", r.RawRequest->URL);
    return {};
  });
  c.OnBeforeRequest([this](rc::Client&, rc::Request& r) { return breakerStep(r); });
  // parseStep looks for this wrapper. Without it no envelope would be found, and an answer with a
  // status below 400 would count as a success whatever its code.
  c.OnBeforeRequest(ext::RestWrapResult());
  c.OnAfterResponse([this](rc::Client&, rc::Response& resp) { return parseStep(resp); });
  c.AddRetryCondition([this](const rc::Response* resp, const lib::Error& err) {
    // The finished try is settled before a renewal is considered; the next try needs a grant of
    // its own.
    SettleUnjudged(resp, err);
    return retryCondition(resp, err);
  });
  c.SetRetryAfter([this](rc::Client&, const rc::Response& resp) { return retryAfter(resp); });
  // The last try of a call is seen by no retry condition.
  c.SetAfterExecuteHook([](rc::Client&, rc::Request&, rc::Response* resp, const lib::Error& err) {
    SettleUnjudged(resp, err);
  });
}

std::string Client::getEndpoint() {
  {
    // The lock covers only the cached value and is released before the directory is asked.
    // Concurrent first callers may therefore both ask, and the later one overwrites the stored
    // address.
    std::lock_guard<std::mutex> lock(mu_);
    if (!endpoint_.empty()) {
      l->Debugf("get cloud host directly");
      return endpoint_;
    }
  }
  // A new context is passed, so the deadline or cancellation of the caller's request does not
  // reach this lookup.
  auto host = userRpc->GetStandardCloudHost(lib::Context());
  if (!host) {
    l->Warnf("failed to get cloud host: %v", host.error());
    // An empty address leaves endpoint_ unset, so the next request asks again; the present one is
    // stopped by the https step.
    return "";
  }
  // The bearer token travels only over verified https.
  if (!rc::IsHTTPS(*host)) {
    l->Warnf("failed to get cloud host: %q is not an https address, refused", *host);
    return "";
  }
  std::lock_guard<std::mutex> lock(mu_);
  endpoint_ = *host + "/standard";
  return endpoint_;
}

lib::Result<std::string> Client::getAuthToken() {
  auto token = userRpc->GetStandardAccessToken(lib::Context());
  if (!token) {
    l->Warnf("failed to get auth token: %v", token.error());
    return lib::Fail(token.error());
  }
  return token;
}

lib::Result<rc::Request> Client::prepare(bool failOnToken) {
  std::string base = getEndpointFn();
  // An existing token is reused without checking its age; an expired one is found out by the
  // cloud's answer and replaced in retryCondition.
  if (rest_->Token().empty()) {
    l->Infof("get access token");
    auto token = getAuthTokenFn();
    if (!token) {
      l->Warnf("failed to get auth token: %v", token.error());
      if (failOnToken) {
        l->Warnf("failed to get access token: %v", token.error());
        return lib::Fail(token.error());
      }
      rest_->SetAuthToken("");
    } else {
      rest_->SetAuthToken(*token);
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  rest_->SetHostURL(base);
  return rest_->R();
}

// prepare(false) has no failing return, so the result holds a request and can be dereferenced.
rc::Request Client::R() { return *prepare(false); }

lib::Result<rc::Request> Client::RWithError() { return prepare(true); }

void Client::ResetToken() { rest_->SetAuthToken(""); }

lib::Error Client::breakerStep(rc::Request& r) {
  auto promise = breaker_->Allow();
  // A refusal ends the try before anything is sent, and no promise is attached, so there is
  // nothing to settle later.
  if (!promise) {
    l->Infof("breaker allow error: %v", promise.error());
    return promise.error();
  }
  // The context carries the grant to parseStep and SettleUnjudged, which find it again through
  // PromiseOf.
  r.RawRequest->ctx = pkg::breaker::WithContext(r.RawRequest->ctx, std::make_shared<OncePromise>(*promise));
  return {};
}

lib::Error Client::parseStep(rc::Response& resp) {
  rc::Request& r = *resp.request;
  std::shared_ptr<OncePromise> promise = PromiseOf(&r);
  const int status = resp.StatusCode();
  // The status is judged before the envelope: a 403 fails even if its body says {"code":1}.
  if (status >= 400) {
    l->Warnf("call cloud api %s [%s] failed, status code: %d", r.URL, r.Method, status);
    // These errors carry no code, so retryCondition turns them down. A bare 401 status thus renews
    // nothing; only a token code inside an envelope does.
    lib::Error err = lib::errors::New(status == 403 ? "CLOUD_API_FORBIDDEN" : "CLOUD_API_INVALID_STATUS_CODE");
    // A refusal by the cloud says nothing of its health; a server error does.
    if (promise) {
      if (status >= 500)
        promise->Reject(err.Text());
      else
        promise->Leave();
    }
    return err;
  }
  lib::Error err;
  ext::CodeResult* result = ext::CodeResultOf(r.Result);
  if (result && result->IsSuccessful()) {
    // The caller's own record stands as the response's result again.
    lib::restclient::Target own = result->data;
    r.Result = std::move(own);
  } else if (result) {
    err = result->ToCodeError();
    l->Warnf("call cloud api %s [%s] failed, err: %v", r.URL, r.Method, err);
  }
  if (promise) {
    if (err) {
      // A rejected token counts as a failure here too: three tries with an expired token give the
      // breaker three rejections.
      promise->Reject(err.Text());
    } else {
      l->Debugf("call cloud api %s [%s] success", r.URL, r.Method);
      promise->Accept();
    }
  }
  return err;
}

bool Client::retryCondition(const rc::Response* resp, const lib::Error& err) {
  // Errors without a code, such as those for a bad status, are not retried.
  auto coded = lib::errors::AsCode(err);
  if (!coded) return false;
  std::string path = resp && resp->request ? rc::URLPath(resp->request->URL) : "";
  std::string name = coded->Code()->Name();
  l->Debugf("url: %s, api result code: %v", path, name);
  if (path == kDeviceAuthPath) return false;
  if (!IsTokenCode(name)) return false;
  auto token = getAuthTokenFn();
  if (token) {
    // Stored on the shared client, so later calls use the renewed token as well.
    rest_->SetAuthToken(*token);
    l->Debugf("it is unauthorized error, retry");
    return true;
  }
  l->Warnf("failed to get auth token: %v", token.error());
  l->Debugf("attach token error: %v", token.error());
  // This function can only answer yes or no, so the reason is left in the context for retryAfter
  // to read.
  if (resp && resp->request && resp->request->RawRequest)
    resp->request->RawRequest->ctx = resp->request->RawRequest->ctx.WithValue(tokenErr, token.error());
  // Still true, since retryAfter makes the final choice: it stops on a coded renewal error and
  // otherwise lets the old token be tried again.
  return true;
}

lib::Result<rc::Duration> Client::retryAfter(const rc::Response& resp) {
  const lib::Error* recorded = nullptr;
  if (resp.request && resp.request->RawRequest) recorded = resp.request->RawRequest->ctx.Value(tokenErr);
  lib::Error err = recorded ? *recorded : lib::Error();
  l->Debugf("try to get token, path: %s, err: %v", resp.request ? rc::URLPath(resp.request->URL) : "", err);
  if (auto coded = lib::errors::AsCode(err)) {
    l->Debugf("code err: %s", coded->Code()->Name());
    // Failing here ends the call without a wait or another try.
    return lib::Fail(err);
  }
  // Zero leaves the wait to the client's own settings of 1 to 5 seconds; it does not mean an
  // immediate retry.
  return rc::Duration(0);
}

ClientPtr NewClient(std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRpc, ClientOptions options) {
  return std::make_shared<Client>(std::move(userRpc), std::move(options));
}

// ---- CloudApi

CloudApi::CloudApi(ClientPtr c) : api(std::move(c)), l(lib::log::NewForSubModule("StandardCloudApi")) {}

lib::Error CloudApi::post(const lib::Context& ctx, std::string path, rc::Body body,
                          std::map<std::string, std::string> pathParams, const char* warning) {
  // R rather than RWithError: a failed token fetch does not end the call here, and the cloud gets
  // to judge the request.
  rc::Request r = api->R();
  r.SetContext(ctx).SetPathParams(pathParams);
  r.body = std::move(body);
  rc::Outcome out = r.Post(std::move(path));
  if (out.err) {
    l->Warnf(warning, out.err);
    return out.err;
  }
  // A 201 with a successful envelope passes parseStep, and the breaker has accepted it, yet the
  // call fails here.
  if (!out.resp || out.resp->StatusCode() != 200) return lib::errors::New("invalid status code");
  return {};
}

lib::Error CloudApi::SendEmail(const lib::Context& ctx, const SendEmailParam& param) {
  return post(ctx, "/api/v1/email/send", rc::MakeBody(param), {}, "failed to call cloud api to send email: %v");
}

lib::Error CloudApi::PushNotification(const lib::Context& ctx, const PushNotificationParam& param) {
  // The hash goes through the path parameters: one escaped segment, so that
  // no value reaches another endpoint of the cloud.
  return post(ctx, "/api/v1/console/{mac_hash}/push", rc::MakeBody(param), {{"mac_hash", param.MacHash}},
              "failed to call cloud api to send push notification: %v");
}

CloudApiPtr NewCloudApi(ClientPtr api) { return std::make_shared<CloudApi>(std::move(api)); }

}  // namespace service::standard_cloud_service
