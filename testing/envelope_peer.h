// Test support for the clients of {code, msg, data} peers: a loopback peer that
// gives every request the answer set last, the name of the coded error in a
// chain, and the warning lines of a log capture. Header only.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"

namespace testing_support {

class EnvelopePeer {
 public:
  explicit EnvelopePeer(PeerReply first = PeerReply::Json(200, R"({"code":1})")) : reply_{std::move(first)} {
    peer_.Handle([this](const PeerRequest&) {
      std::lock_guard lock(mu_);
      PeerReply r = reply_.front();
      if (reply_.size() > 1) reply_.erase(reply_.begin());
      return r;
    });
  }
  // Every later request gets this answer.
  void Answer(int status, std::string body) { Script({PeerReply::Json(status, std::move(body))}); }
  void Answer(PeerReply r) { Script({std::move(r)}); }
  // One answer per request in turn; the last one stays.
  void Script(std::vector<PeerReply> replies) {
    std::lock_guard lock(mu_);
    reply_ = std::move(replies);
  }
  HttpPeer& peer() { return peer_; }
  std::string Base() const { return peer_.Base(); }
  PeerRequest Last() const { return peer_.Last(); }

 private:
  std::mutex mu_;
  std::vector<PeerReply> reply_;
  // Declared last, so it stops before the answers it reads go.
  HttpPeer peer_;
};

// The code name of the first coded error in err's chain, or "<none>".
inline std::string CodeName(const lib::Error& err) {
  auto coded = lib::errors::AsCode(err);
  return coded ? coded->Code()->Name() : "<none>";
}

// "logger: message" of every warning captured, in order.
inline std::vector<std::string> Warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.Lines())
    if (l.level == lib::log::Level::kWarning) out.push_back(l.logger + ": " + l.message);
  return out;
}

}  // namespace testing_support
