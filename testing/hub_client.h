// A client of the event hub as a sibling application would be: the event
// protocol over a dialed loopback websocket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

// Collects the events a hub client receives.
struct EventInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<lib::halvex4::MessagePtr> got;

  // Handlers may outlive the test's own reference: they hold the inbox too.
  static void Listen(const std::shared_ptr<EventInbox>& in, const lib::halvex4::ConnPtr& c) {
    c->On("event", [in](const std::string&, const std::string&, const lib::halvex4::MessagePtr& m) {
      std::lock_guard<std::mutex> lock(in->mu);
      in->got.push_back(m);
      in->cv.notify_all();
    });
  }
  // The next event, or null when none came within wait.
  lib::halvex4::MessagePtr Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, wait, [&] { return !got.empty(); })) return nullptr;
    auto m = got.front();
    got.pop_front();
    return m;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
};

}  // namespace testing_support
