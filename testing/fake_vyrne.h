// A stand-in for the hub's Vyrne service on one loopback port, as on the
// console: REST envelopes answered by path and JSON-RPC 2.0 calls over HTTP
// at "/api/v1/internal/rpc" answered by method, with a result, an error
// object, or never. It keeps every JSON-RPC call it received. Free of
// GoogleTest.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_peer.h"

namespace testing_support {

class FakeVyrne {
 public:
  struct RpcAnswer {
    std::string result = "null";  // raw JSON
    std::string error;            // raw error object; set: sent instead of the result
    bool never = false;           // no answer until the fake stops
  };
  struct RpcCall {
    std::string method;
    std::string params;  // as read back (object keys sorted)
    std::string body;    // the request as sent
  };

  // A REST path without an answer gets 404 with a failing envelope; a method
  // without one gets the error -32601.
  FakeVyrne();
  FakeVyrne(const FakeVyrne&) = delete;
  FakeVyrne& operator=(const FakeVyrne&) = delete;

  static constexpr char kRpcPath[] = "/api/v1/internal/rpc";

  // The answer to every request for path (without query).
  void Rest(const std::string& path, std::string body, int status = 200);
  void Rpc(const std::string& method, RpcAnswer answer);

  std::vector<RpcCall> RpcCalls() const;
  // The last JSON-RPC call; an empty one when none came.
  RpcCall LastRpc() const;

  // "http://127.0.0.1:<port>", and the JSON-RPC address under it.
  std::string Base() const { return peer_.Base(); }
  std::string RpcEndpoint() const { return peer_.Base() + kRpcPath; }
  // Every request, REST and JSON-RPC, with the connection count.
  HttpPeer& Peer() { return peer_; }

 private:
  PeerReply ServeRpc(const PeerRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, PeerReply> rest_;
  std::map<std::string, RpcAnswer> rpc_;
  std::vector<RpcCall> calls_;
  // Last, so that its threads end before the state above goes.
  HttpPeer peer_;
};

}  // namespace testing_support
