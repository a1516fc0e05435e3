// Runs a frame stream over an upgraded websocket connection: binary messages
// carry the bytes (their boundaries mean nothing), text messages are ignored.
#pragma once

#include <chrono>

#include "lib/halvex4/websocket/upgraded_conn.h"
#include "lib/quarn/quarn.h"

namespace lib::halvex4::websocket {

struct Options {
  // Each write must finish within this; zero for no limit.
  std::chrono::nanoseconds writeTimeout{0};
  // The close frame's deadline.
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(1);
};

// A frame connection with 4096-byte buffers over ws. Closing it sends a close
// frame and closes ws.
quarn::ConnPtr NewConn(UpgradedConnPtr ws, Options options = {});

}  // namespace lib::halvex4::websocket
