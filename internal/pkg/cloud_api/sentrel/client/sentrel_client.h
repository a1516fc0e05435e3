// The typed client of the camera application's identity API: one transport
// of the client runtime and the identity operations over it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/cloud_api/sentrel/client/identity/identity_client.h"
#include "lib/openapi/runtime.h"

namespace pkg::cloud_api::sentrel::client {

namespace oa = lib::openapi;

// The camera application on this console.
inline constexpr char DefaultHost[] = "127.0.0.1:7080";
inline constexpr char DefaultBasePath[] = "/api";

// The peer's address.
struct TransportConfig {
  std::string Host;      // host and port
  std::string BasePath;  // a leading "/" is added when missing
  std::vector<std::string> Schemes;
};
// DefaultHost, DefaultBasePath and the scheme "http".
TransportConfig DefaultTransportConfig();

class Sentrel {
 public:
  identity::ClientServicePtr Identity;
  oa::ClientTransportPtr Transport;

  // Replaces the transport, here and in Identity. Not safe while calls run.
  void SetTransport(oa::ClientTransportPtr transport);
};
using SentrelPtr = std::shared_ptr<Sentrel>;

// A client over transport; formats: null for the runtime's default registry.
SentrelPtr New(oa::ClientTransportPtr transport, const oa::Formats* formats);

// A client over a runtime transport for the configuration (none:
// DefaultTransportConfig()). options bound the calls that set no deadline.
SentrelPtr NewHTTPClientWithConfig(const oa::Formats* formats, std::optional<TransportConfig> config,
                                   oa::RuntimeOptions options = {});

}  // namespace pkg::cloud_api::sentrel::client
