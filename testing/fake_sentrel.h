// A stand-in for the camera application's identity API on one loopback port:
// fingerprint register and quit, device locate and the card-session paths.
// Each path answers what the test set (204, or 200 with "{}" for the card
// register, by default); every request is recorded. Free of GoogleTest.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_peer.h"

namespace testing_support {

class FakeSentrel {
 public:
  static constexpr char kBasePath[] = "/api";
  static constexpr char kFingerprintRegister[] = "/api/identity/fingerprint/register";
  static constexpr char kFingerprintQuit[] = "/api/identity/fingerprint/quit";
  static constexpr char kNfcRegister[] = "/api/identity/nfc/register";
  static constexpr char kNfcSessionPrefix[] = "/api/identity/nfc/session/";
  // "/api/identity/device/<mac>/locate".
  static std::string LocatePath(const std::string& mac);

  FakeSentrel();
  FakeSentrel(const FakeSentrel&) = delete;
  FakeSentrel& operator=(const FakeSentrel&) = delete;

  // The answer to requests for that exact path (without query); a card
  // session path is matched by kNfcSessionPrefix.
  void Answer(const std::string& path, int status, std::string body = "");

  // The requests to that path, in arrival order.
  std::vector<PeerRequest> RequestsTo(const std::string& path) const;
  // "127.0.0.1:<port>", the host the identity client is given.
  std::string Host() const { return "127.0.0.1:" + std::to_string(peer_.Port()); }
  HttpPeer& Peer() { return peer_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, PeerReply> answers_;
  HttpPeer peer_;  // last, so that its threads end before the state above goes
};

}  // namespace testing_support
