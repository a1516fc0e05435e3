// A scriptable JSON-RPC peer on a unix socket in a temporary directory, built
// on the stream codec (not on the client): canned or scripted answers, out of
// order, late or never; notifications and calls to the client; dropped
// connections and a listener that stops and starts again on the same path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/message.h"

namespace testing_support {

// One accepted connection.
class JsonRpcPeerConn {
 public:
  explicit JsonRpcPeerConn(lib::jsonrpc::ServerCodecPtr codec) : codec_(std::move(codec)) {}
  // Answers msg with a raw JSON result, or with an error object.
  lib::Error Reply(const lib::jsonrpc::jsonrpcMessage& msg, std::string result);
  lib::Error ReplyError(const lib::jsonrpc::jsonrpcMessage& msg, int code, std::string message);
  // Writes any message or batch, or raw bytes (to send broken JSON).
  lib::Error Write(const lib::jsonrpc::OutgoingJSON& v);
  void Close() { codec_->close(); }
  const lib::jsonrpc::ServerCodecPtr& codec() const { return codec_; }

 private:
  lib::jsonrpc::ServerCodecPtr codec_;
};
using JsonRpcPeerConnPtr = std::shared_ptr<JsonRpcPeerConn>;

class JsonRpcPeer {
 public:
  // Runs on the connection's reading thread for each received call or
  // notification; it may answer at once, keep the message to answer later
  // (out of order), or never answer.
  using Handler =
      std::function<void(const JsonRpcPeerConnPtr& conn, const lib::jsonrpc::jsonrpcMessage& msg)>;

  // Listens at once. Methods without a handler get -32601.
  JsonRpcPeer();
  ~JsonRpcPeer();
  JsonRpcPeer(const JsonRpcPeer&) = delete;
  JsonRpcPeer& operator=(const JsonRpcPeer&) = delete;

  const std::string& Path() const { return path_; }

  void Handle(const std::string& method, Handler h);
  // Canned answers.
  void Answer(const std::string& method, std::string result);
  void AnswerError(const std::string& method, int code, std::string message);
  void Never(const std::string& method);

  // Everything received, in order (calls, notifications and the client's
  // answers to this peer's calls).
  std::vector<lib::jsonrpc::jsonrpcMessage> Received() const;
  size_t Count(const std::string& method) const;
  // Waits until pred holds over what was received; false after the timeout.
  bool WaitFor(const std::function<bool(const std::vector<lib::jsonrpc::jsonrpcMessage>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitCount(const std::string& method, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The latest accepted connection, waiting for one; null after the timeout.
  JsonRpcPeerConnPtr Latest(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  size_t Accepted() const;

  // Closes every accepted connection; the listener stays.
  void DropConnections();
  // Closes the listener and the connections and removes the socket.
  void Stop();
  // Listens again on the same path.
  void Restart();

 private:
  void Listen();
  void AcceptLoop(int fd);
  void ReadLoop(JsonRpcPeerConnPtr conn);
  void Dispatch(const JsonRpcPeerConnPtr& conn, const lib::jsonrpc::jsonrpcMessage& msg);

  std::string dir_;
  std::string path_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::vector<std::thread> readers_;
  std::vector<JsonRpcPeerConnPtr> conns_;
  std::map<std::string, Handler> handlers_;
  std::vector<lib::jsonrpc::jsonrpcMessage> received_;
  size_t accepted_ = 0;
};

}  // namespace testing_support
