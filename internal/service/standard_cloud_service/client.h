// The cloud client: a REST client that finds the cloud's address and token
// through the user directory, renews the token when the cloud rejects it,
// passes every try through the "cloud client" breaker and reads the cloud's
// {code, msg, data} envelope. CloudApi holds its two calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/pkg/breaker/breaker.h"
#include "internal/service/standard_cloud_service/standard_cloud_service.h"
#include "lib/log/logger.h"
#include "lib/restclient/client.h"
#include "lib/result.h"

namespace service::standard_cloud_service {

// The path of the cloud's token endpoint, which is never retried.
inline constexpr char kDeviceAuthPath[] = "/standard/api/v1/auth/token/device-auth";

class Client {
 public:
  Client(std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRpc, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A new request, after setting the base address and, while the client has
  // no token, fetching one (a failure is logged and the request goes
  // without authorisation).
  lib::restclient::Request R();
  // The same, but a token that cannot be fetched is returned as the error.
  lib::Result<lib::restclient::Request> RWithError();
  // Forgets the token: the next request fetches a new one.
  void ResetToken();

  lib::restclient::Client& Rest() { return *rest_; }
  const pkg::breaker::BreakerPtr& Breaker() const { return breaker_; }

 private:
  // The cloud base address ("<host>/standard"), asked of the directory until known.
  std::string getEndpoint();
  // A fresh token from the directory, every time.
  lib::Result<std::string> getAuthToken();
  lib::Result<lib::restclient::Request> prepare(bool failOnToken);

  lib::Error breakerStep(lib::restclient::Request& r);
  lib::Error parseStep(lib::restclient::Response& resp);
  bool retryCondition(const lib::restclient::Response* resp, const lib::Error& err);
  lib::Result<lib::restclient::Duration> retryAfter(const lib::restclient::Response& resp);

  lib::restclient::ClientPtr rest_;  // the embedded REST client
  lib::log::LoggerPtr l;
  std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRpc;
  std::shared_ptr<wrapper::prop::Props> prop;  // held, not read
  std::function<std::string()> getEndpointFn;
  std::function<lib::Result<std::string>()> getAuthTokenFn;
  pkg::breaker::BreakerPtr breaker_;

  std::mutex mu_;  // guards endpoint_
  std::string endpoint_;
};
using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRpc, ClientOptions options = {});

class CloudApi {
 public:
  explicit CloudApi(ClientPtr api);
  // Errors: the call's (transport, breaker, envelope, status) or "invalid
  // status code" for a final answer other than 200.
  lib::Error SendEmail(const lib::Context& ctx, const SendEmailParam& param);
  lib::Error PushNotification(const lib::Context& ctx, const PushNotificationParam& param);

 private:
  lib::Error post(const lib::Context& ctx, std::string path, lib::restclient::Body body,
                  std::map<std::string, std::string> pathParams, const char* warning);

  ClientPtr api;
  lib::log::LoggerPtr l;
};
using CloudApiPtr = std::shared_ptr<CloudApi>;

CloudApiPtr NewCloudApi(ClientPtr api);

}  // namespace service::standard_cloud_service
