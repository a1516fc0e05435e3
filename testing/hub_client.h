// A client of the event hub as a sibling application would be: the event
// protocol over a dialed loopback websocket.
#pragma once

#include <string>
#include <vector>

#include "lib/halvex4/conn.h"
#include "lib/halvex4/message.h"
#include "testing/ws_loopback.h"

namespace testing_support {

lib::Result<lib::halvex4::ConnPtr> DialHub(uint16_t port, lib::halvex4::ConnOptions options = {},
                                           WsPeerOptions ws = {});

// Sends a "register" request and waits for the reply.
lib::Result<lib::halvex4::MessagePtr> Register(const lib::halvex4::ConnPtr& c, const std::vector<std::string>& channels,
                                               const std::string& name, const lib::Context& ctx);

// The bytes of one message as the frame writer sends them.
lib::Result<std::string> EncodeFrames(const lib::halvex4::MessagePtr& m);
// The same for a frame message built by hand.
lib::Result<std::string> EncodeQuarn(const lib::quarn::Message& m);

}  // namespace testing_support
