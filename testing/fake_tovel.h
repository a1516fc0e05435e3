// A fake user directory for tests: the directory's JSON-RPC methods on a unix
// socket (built on the scriptable JSON-RPC peer) over an in-memory store,
// with the health probes of a configured directory version, the user-event
// subscription with notifications pushed on demand, stop and restart, and a
// record of every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_tovel_http.h"
#include "testing/fake_tovel_store.h"
#include "testing/jsonrpc_peer.h"

namespace testing_support {

class FakeTovel {
 public:
  // version: the installed directory version the fake plays. From 1.9.2 on
  // it answers "default_healthCheck"; before, only the legacy probe
  // "userGroup_getRootUserGroup", and "default_healthCheck" is unknown.
  explicit FakeTovel(std::string version = "1.9.2");
  ~FakeTovel();
  FakeTovel(const FakeTovel&) = delete;
  FakeTovel& operator=(const FakeTovel&) = delete;

  // The socket path to dial.
  const std::string& Path() const { return peer_.Path(); }
  const std::string& Version() const { return version_; }
  // Hold store.mu while touching it (the handlers run on reading threads).
  FakeTovelStore& Store() { return store_; }
  // The peer underneath, to script an answer over a method's default one
  // (Answer, AnswerError, Never) or to drop connections.
  JsonRpcPeer& Peer() { return peer_; }

  // Every message received, in order.
  std::vector<lib::jsonrpc::jsonrpcMessage> Received() const { return peer_.Received(); }
  size_t Count(const std::string& method) const { return peer_.Count(method); }
  bool WaitCount(const std::string& method, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return peer_.WaitCount(method, n, timeout);
  }
  // The last call of the method; an empty message when there was none.
  lib::jsonrpc::jsonrpcMessage Last(const std::string& method) const;
  // The entries received by "logs_publish", as the raw JSON sent.
  std::vector<std::string> Published() const;

  // Pushes one "event_subscription" notification carrying value (raw JSON)
  // to every open event subscription; returns how many got it.
  size_t PushEvent(const std::string& value);
  // Waits until n "event_subscribe" calls were answered.
  bool WaitSubscribed(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The directory's HTTP API over the same store, on an ephemeral loopback
  // port, started on the first call.
  FakeTovelHttp& Http();

  // Closes the listener and every connection and removes the socket; the
  // store stays. Restart listens again on the same path.
  void Stop();
  void Restart();

 private:
  struct Subscriber {
    JsonRpcPeerConnPtr conn;
    std::string id;
  };
  void Install();

  std::string version_;
  FakeTovelStore store_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Subscriber> subscribers_;
  std::vector<std::string> published_;
  size_t subscribed_ = 0;
  size_t nextId_ = 0;
  std::unique_ptr<FakeTovelHttp> http_;
  JsonRpcPeer peer_;  // last: its threads end first
};

}  // namespace testing_support
