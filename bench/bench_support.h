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

#include "lib/log/logger.h"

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

}  // namespace bench
