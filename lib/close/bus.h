// A small in-process topic bus: subscribers of a topic run asynchronously, each
// delivery on a worker of the event executor, never on the publisher's thread.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lib::utils {
class Executor;
}

namespace lib::close {

using BusArgs = std::vector<std::any>;
using BusHandler = std::function<void(const BusArgs&)>;

class Bus {
 public:
  // Deliveries run on the process's event executor.
  Bus();
  // Deliveries run on executor, which must outlive the bus's deliveries.
  explicit Bus(utils::Executor& executor);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Subscribes fn to every publication of the topic; gives the id to unsubscribe.
  uint64_t SubscribeAsync(const std::string& topic, BusHandler fn);
  // Subscribes fn to the next publication only.
  uint64_t SubscribeOnceAsync(const std::string& topic, BusHandler fn);
  // Removes a subscription; unknown ids are ignored. A delivery already
  // handed to the executor but not yet begun does not run.
  void Unsubscribe(const std::string& topic, uint64_t id);
  // Hands args to each subscriber of the topic, asynchronously. When the
  // executor's queue is full the delivery is dropped and counted (never a
  // thread of its own, which a burst would turn into a thread storm).
  void Publish(const std::string& topic, BusArgs args = {});
  size_t Subscribers(const std::string& topic) const;
  // Deliveries dropped so far because the executor was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Target {
    BusHandler fn;
    std::atomic<bool> live{true};
  };
  struct Sub {
    uint64_t id;
    bool once;
    std::shared_ptr<Target> target;
  };
  uint64_t Add(const std::string& topic, BusHandler fn, bool once);

  utils::Executor* executor_;
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, std::vector<Sub>> subs_;
  std::atomic<uint64_t> dropped_{0};
};

// Runs fn on the event executor; false (and fn dropped) when its queue is full.
bool RunAsync(std::function<void()> fn);

}  // namespace lib::close
