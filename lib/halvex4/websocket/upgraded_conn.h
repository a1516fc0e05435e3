// An upgraded websocket connection as the HTTP server hands it over: a
// blocking, Boost-free face over the server's own socket. One reader and one
// writer may use it at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/error.h"
#include "lib/result.h"

namespace lib::halvex4::websocket {

struct WsMessage {
  enum class Kind { kText, kBinary, kClose };
  Kind kind = Kind::kBinary;
  std::string data;   // the payload; empty for kClose
  int closeCode = 0;  // the peer's close code for kClose (1000 normal, 1005 none given)
};

class UpgradedConn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~UpgradedConn() = default;

  // Blocks until the next whole message. A close frame from the peer gives
  // kind kClose once; a message over the server's cap, a dropped connection or
  // a read after Close give an error.
  virtual lib::Result<WsMessage> ReadMessage() = 0;
  // Writes one binary message; past the deadline the connection is closed and
  // the write fails.
  virtual lib::Error WriteBinary(std::string data, Deadline deadline) = 0;
  // Sends a close frame with the code and reason, under the deadline.
  virtual lib::Error WriteClose(int code, std::string reason, Deadline deadline) = 0;
  // Drops the connection at once; pending reads and writes fail. Idempotent.
  virtual void Close() = 0;
  // The socket peer as "host:port" ("[::1]:port" for IPv6).
  virtual std::string RemoteAddr() const = 0;
};
using UpgradedConnPtr = std::shared_ptr<UpgradedConn>;

}  // namespace lib::halvex4::websocket
