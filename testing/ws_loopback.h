// Loopback websocket peers for the event hub's tests and benchmarks: a server
// that upgrades each connection and hands it over as the hub would get it,
// and a dialer that gives the client's side in the same blocking form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/halvex4/websocket/upgraded_conn.h"
#include "lib/result.h"

namespace testing_support {

using lib::halvex4::websocket::UpgradedConnPtr;

struct WsPeerOptions {
  size_t maxMessage = 16u << 20;
  // Socket buffer sizes (SO_SNDBUF, SO_RCVBUF); 0 leaves the system's.
  int sendBuffer = 0;
  int receiveBuffer = 0;
};

class WsServer {
 public:
  // onConn runs on a thread of its own for each upgraded connection.
  explicit WsServer(std::function<void(UpgradedConnPtr)> onConn, WsPeerOptions options = {});
  // Closes every connection it made and waits for the onConn threads.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  uint16_t Port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials ws://127.0.0.1:port/target.
lib::Result<UpgradedConnPtr> DialWs(uint16_t port, WsPeerOptions options = {}, std::string target = "/ws/events");

// Sends a text message on a connection from DialWs or WsServer.
lib::Error WriteTextMessage(const UpgradedConnPtr& c, std::string text);

}  // namespace testing_support
