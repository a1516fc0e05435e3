// A small in-process topic bus: subscribers of a topic run asynchronously, each
// delivery on a worker of the event executor, never on the publisher's thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lib::close {

using BusArgs = std::vector<std::any>;
using BusHandler = std::function<void(const BusArgs&)>;

class Bus {
 public:
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Subscribes fn to every publication of the topic; gives the id to unsubscribe.
  uint64_t SubscribeAsync(const std::string& topic, BusHandler fn);
  // Subscribes fn to the next publication only.
  uint64_t SubscribeOnceAsync(const std::string& topic, BusHandler fn);
  // Removes a subscription; unknown ids are ignored.
  void Unsubscribe(const std::string& topic, uint64_t id);
  // Hands args to each subscriber of the topic, asynchronously.
  void Publish(const std::string& topic, BusArgs args = {});
  size_t Subscribers(const std::string& topic) const;

 private:
  struct Sub {
    uint64_t id;
    bool once;
    std::shared_ptr<BusHandler> fn;
  };
  uint64_t Add(const std::string& topic, BusHandler fn, bool once);

  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, std::vector<Sub>> subs_;
};

// Runs fn on the event executor, or on a thread of its own when the executor's
// queue is full, so a delivery is never lost.
void RunAsync(std::function<void()> fn);

}  // namespace lib::close
