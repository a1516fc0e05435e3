// What the HTTP front feeds the HTTP latency checker with.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace service::health_service::checkers {

class LatencyRecorder {
 public:
  virtual ~LatencyRecorder() = default;
  // One answered request: its method, how long it took, and whether its
  // status was 500 or more. The collector keeps GET requests only. Safe to
  // call from many threads.
  virtual void Record(std::string_view method, std::chrono::nanoseconds latency, bool isError) = 0;
};
using LatencyRecorderPtr = std::shared_ptr<LatencyRecorder>;

}  // namespace service::health_service::checkers
