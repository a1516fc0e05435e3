#include "lib/close/bus.h"

#include <algorithm>

#include "lib/utils/executor.h"

namespace lib::close {

void RunAsync(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (utils::DefaultExecutor().Submit([shared] { (*shared)(); })) return;
  utils::SafeThread("bus", [shared] { (*shared)(); });
}

uint64_t Bus::Add(const std::string& topic, BusHandler fn, bool once) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = ++next_;
  subs_[topic].push_back(Sub{id, once, std::make_shared<BusHandler>(std::move(fn))});
  return id;
}

uint64_t Bus::SubscribeAsync(const std::string& topic, BusHandler fn) { return Add(topic, std::move(fn), false); }

uint64_t Bus::SubscribeOnceAsync(const std::string& topic, BusHandler fn) { return Add(topic, std::move(fn), true); }

void Bus::Unsubscribe(const std::string& topic, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subs_.find(topic);
  if (it == subs_.end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(), [id](const Sub& s) { return s.id == id; }), v.end());
}

void Bus::Publish(const std::string& topic, BusArgs args) {
  std::vector<std::shared_ptr<BusHandler>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subs_.find(topic);
    if (it == subs_.end()) return;
    auto& v = it->second;
    for (const auto& s : v) targets.push_back(s.fn);
    v.erase(std::remove_if(v.begin(), v.end(), [](const Sub& s) { return s.once; }), v.end());
  }
  auto shared_args = std::make_shared<const BusArgs>(std::move(args));
  for (auto& fn : targets) {
    RunAsync([fn, shared_args] { (*fn)(*shared_args); });
  }
}

size_t Bus::Subscribers(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subs_.find(topic);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace lib::close
