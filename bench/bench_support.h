// What the benchmarks over the event hub share: a logger factory that drops
// every line (they measure the code, not a console) and a counter of
// arrivals to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/halvex4/event_hub.h"
#include "lib/halvex4/conn.h"
#include "lib/halvex4/message.h"
#include "lib/log/logger.h"
#include "lib/result.h"
#include "testing/hub_client.h"
#include "testing/ws_loopback.h"

namespace bench {

struct QuietLogs final : lib::log::LoggerFactory {
  struct L final : lib::log::Logger {
    std::string name = "quiet";
    lib::log::LoggerPtr WithField(std::string_view, lib::log::FieldValue) const override {
      return std::make_shared<L>();
    }
    void Log(lib::log::Level, std::string) const override {}
    bool Enabled(lib::log::Level) const override { return false; }
    const std::string& Name() const override { return name; }
  };
  lib::log::LoggerPtr New(std::string_view) override { return std::make_shared<L>(); }
};

// Counts arrivals and lets the benchmark wait for a total.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t n = 0;
  void Add() {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++n;
    }
    cv.notify_all();
  }
  bool WaitFor(uint64_t total) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return n >= total; });
  }
};

// Dials n hub clients on the loopback port and registers each for the event
// name; every event any of them receives counts in arrivals (which must
// outlive the connections).
inline lib::Result<std::vector<lib::halvex4::ConnPtr>> DialRegistered(uint16_t port, int n, const std::string& name,
                                                                      Arrivals& arrivals) {
  std::vector<lib::halvex4::ConnPtr> conns;
  for (int i = 0; i < n; ++i) {
    auto c = testing_support::DialHub(port, {.StartImmediately = false});
    if (!c) return lib::Fail(c.error());
    (*c)->On("event", [&arrivals](const std::string&, const std::string&, const lib::halvex4::MessagePtr&) {
      arrivals.Add();
    });
    (*c)->Start();
    auto [ctx, cancel] = lib::Context().WithTimeout(std::chrono::seconds(5));
    auto r = testing_support::Register(*c, {name}, "bench-" + std::to_string(i), ctx);
    cancel();
    if (!r) return lib::Fail(r.error());
    conns.push_back(*c);
  }
  return conns;
}

// A hub served on a loopback websocket with clients registered for one event
// name. Members end in reverse order: the clients' handles, the server (which
// waits for its connections), then the hub.
struct ServedHub {
  pkg::halvex4::EventHubPtr hub = pkg::halvex4::NewHub();
  testing_support::WsServer server{[hub = hub](testing_support::UpgradedConnPtr c) {
    auto closed = hub->AddNewWs(c);
    if (closed) (*closed)->Wait();
  }};
  std::vector<lib::halvex4::ConnPtr> conns;

  // Dials and registers n clients (see DialRegistered).
  lib::Error Register(int n, const std::string& name, Arrivals& arrivals) {
    auto dialed = DialRegistered(server.Port(), n, name, arrivals);
    if (!dialed) return dialed.error();
    conns = std::move(*dialed);
    return {};
  }
  void CloseClients() {
    for (auto& c : conns) lib::IgnoreError(c->Close(), "benchmark end");
  }
};

}  // namespace bench
