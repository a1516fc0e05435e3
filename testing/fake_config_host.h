// An HTTPS peer on loopback (its certificate from a test authority) that
// answers every request with one scripted reply: the configuration server
// of the endpoint table. Header only; link testing_http_peer.
#pragma once

#include <string>
#include <vector>

#include "testing/http_peer.h"

namespace testing_support {

class FakeConfigHost {
 public:
  FakeConfigHost(const TestAuthority& ca, int status, std::string body) : peer_({&ca}) {
    peer_.Handle([status, body = std::move(body)](const PeerRequest&) {
      return PeerReply::Text(status, body, "application/yaml");
    });
  }
  std::string Base() const { return peer_.Base(); }
  // The request lines received ("GET /path HTTP/1.1").
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    for (const auto& r : peer_.Requests()) lines.push_back(r.method + " " + r.target + " " + r.proto);
    return lines;
  }

 private:
  HttpPeer peer_;
};

}  // namespace testing_support
