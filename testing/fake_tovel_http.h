// The fake user directory's local HTTP API on an ephemeral loopback port,
// served from a FakeTovelStore: credential scopes of a user, the user search,
// the application manifest and invitation links, with the directory's
// envelope {"code", "msg", "data"} (code 1 is success). Every request is
// recorded. A scripted reply can stand in for any method and path.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_tovel_store.h"
#include "testing/http_peer.h"

namespace testing_support {

class FakeTovelHttp {
 public:
  // store outlives this object; the handlers lock store.mu.
  explicit FakeTovelHttp(FakeTovelStore& store);
  FakeTovelHttp(const FakeTovelHttp&) = delete;
  FakeTovelHttp& operator=(const FakeTovelHttp&) = delete;

  // "http://127.0.0.1:<port>", the base URL to point the client at.
  std::string Base() const { return peer_.Base(); }
  std::vector<PeerRequest> Requests() const { return peer_.Requests(); }
  PeerRequest Last() const { return peer_.Last(); }
  void ResetRequests() { peer_.Reset(); }

  // Answers requests of the method and raw path (as sent, without query)
  // with reply in place of the store's answer, until cleared.
  void Script(std::string method, std::string path, PeerReply reply);
  void ClearScripts();

  // The envelope answer: 200 with {"code":code,"msg":msg} and data when given (raw JSON).
  static PeerReply Envelope(int code, std::string msg, std::string data = "");

 private:
  PeerReply Serve(const PeerRequest& req);

  FakeTovelStore& store_;
  std::mutex mu_;  // guards scripts_
  std::map<std::pair<std::string, std::string>, PeerReply> scripts_;
  HttpPeer peer_;  // last: its threads end first
};

}  // namespace testing_support
