/*
 * Assembles the client: a configuration becomes a runtime transport, and New gives that one
 * transport both to the aggregate and to its identity service, so the two start out sharing it.
 */
#include "internal/pkg/cloud_api/sentrel/client/sentrel_client.h"

#include <utility>

namespace pkg::cloud_api::sentrel::client {

TransportConfig DefaultTransportConfig() { return TransportConfig{DefaultHost, DefaultBasePath, {oa::kSchemeHTTP}}; }

void Sentrel::SetTransport(oa::ClientTransportPtr transport) {
  // Copied before the move below, so both holders end with the same transport; without Identity
  // only this field changes.
  Transport = transport;
  if (Identity) Identity->SetTransport(std::move(transport));
}

SentrelPtr New(oa::ClientTransportPtr transport, const oa::Formats* formats) {
  if (!formats) formats = &oa::Formats::Default();
  auto s = std::make_shared<Sentrel>();
  s->Transport = transport;
  s->Identity = identity::New(std::move(transport), formats);
  return s;
}

SentrelPtr NewHTTPClientWithConfig(const oa::Formats* formats, std::optional<TransportConfig> config,
                                   oa::RuntimeOptions options) {
  TransportConfig cfg = config ? std::move(*config) : DefaultTransportConfig();
  return New(oa::New(std::move(cfg.Host), std::move(cfg.BasePath), std::move(cfg.Schemes), options), formats);
}

}  // namespace pkg::cloud_api::sentrel::client
