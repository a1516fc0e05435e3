// A stand-in for the wallet-pass cloud on one loopback HTTPS port (its own
// test authority): answers by method and path with scripted envelopes,
// statuses and delays (a queue per route, whose last answer repeats), hands
// out a new token at the device-auth endpoint, and records every request
// with its encrypted members decrypted under the test keys by a cipher of
// its own. Free of GoogleTest.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_peer.h"

namespace testing_support {

class FakePassCloud {
 public:
  // The keys the fake shares with the client under test.
  static constexpr char kAesKeyHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  static constexpr char kTransportKeyHex[] = "0f0e0d0c0b0a09080706050403020100";
  static constexpr char kDeviceCredential[] = "6f1c2a4e-8b3d-4c5a-9e7f-0a1b2c3d4e5f";
  static constexpr char kDeviceAuthPath[] = "/standard/api/v1/auth/token/device-auth";

  struct Reply {
    int status = 200;
    std::string body;  // the whole answer (JSON)
    std::chrono::milliseconds delay{0};
    bool closeWithoutAnswer = false;
  };
  // {"code":1,"msg":"","data":<data>} (data: raw JSON; empty leaves it out).
  static Reply Ok(const std::string& data, int status = 200);
  // An envelope with the code as given (raw JSON: 0, "1", "E_U_UNAUTHORIZED" quoted).
  static Reply Code(const std::string& codeJson, const std::string& msg = "refused");

  struct Call {
    std::string method;
    std::string path;
    std::string authorization;  // the header, "" when absent
    bool hasAuthorization = false;
    std::string userAgent;
    std::string body;
    // Encrypted members read back: "access_instance_id", "serialno",
    // "user_quantity", "device_id" (after percent-decoding), "wallet_nfc_key"
    // (the key set's JSON); in a list "[i].access_instance_id". A member that
    // does not decrypt reads as "<undecryptable>".
    std::map<std::string, std::string> plain;
  };

  FakePassCloud();
  FakePassCloud(const FakePassCloud&) = delete;
  FakePassCloud& operator=(const FakePassCloud&) = delete;

  // Answers of the route, in order; the last repeats. Replaces earlier ones.
  void Answer(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void Answer(const std::string& method, const std::string& path, Reply reply) {
    Answer(method, path, std::vector<Reply>{std::move(reply)});
  }

  // Every request but device-auth ones; device-auth ones apart.
  std::vector<Call> Calls() const;
  std::vector<Call> AuthCalls() const;
  // Calls of the path (any method).
  std::vector<Call> CallsOf(const std::string& path) const;
  // Tokens handed out so far ("token-1", "token-2", ...).
  int TokensIssued() const;
  void Clear();

  std::string Base() const { return peer_.Base(); }
  const std::string& CaFile() const { return authority_.CaFile(); }
  HttpPeer& Peer() { return peer_; }

  // The fake's own encryption, for answers: the value scheme (Base64) and
  // the key-set scheme (hex of IV and ciphertext).
  static std::string EncryptValue(const std::string& plain);
  static std::string EncryptKeySet(const std::string& json);
  // The inverse; "<undecryptable>" on failure.
  static std::string DecryptValue(const std::string& text);
  static std::string DecryptKeySet(const std::string& hex);

 private:
  PeerReply Serve(const PeerRequest& r);

  TestAuthority authority_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Reply>> replies_;  // by "METHOD path"
  std::map<std::string, size_t> served_;
  std::vector<Call> calls_, authCalls_;
  int tokens_ = 0;
  HttpPeer peer_;  // last: its threads end before the state above goes
};

}  // namespace testing_support
