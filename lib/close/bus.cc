/*
 * Keeps subscriptions by topic under one mutex and turns a publication into one executor task per
 * subscriber. Publishing copies the targets under the lock and submits after releasing it, so a
 * handler may call back into the bus. A target is shared between its subscription and its queued
 * tasks, which lets a removal reach a task still waiting.
 */
#include "lib/close/bus.h"

#include <algorithm>

#include "lib/log/logger.h"
#include "lib/utils/executor.h"

namespace lib::close {

bool RunAsync(std::function<void()> fn) { return utils::DefaultExecutor().Submit(std::move(fn)); }

Bus::Bus() : executor_(&utils::DefaultExecutor()) {}

Bus::Bus(utils::Executor& executor) : executor_(&executor) {}

uint64_t Bus::Add(const std::string& topic, BusHandler fn, bool once) {
  auto target = std::make_shared<Target>();
  target->fn = std::move(fn);
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = ++next_;
  subs_[topic].push_back(Sub{id, once, std::move(target)});
  return id;
}

uint64_t Bus::SubscribeAsync(const std::string& topic, BusHandler fn) { return Add(topic, std::move(fn), false); }

uint64_t Bus::SubscribeOnceAsync(const std::string& topic, BusHandler fn) { return Add(topic, std::move(fn), true); }

void Bus::Unsubscribe(const std::string& topic, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subs_.find(topic);
  if (it == subs_.end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [id](const Sub& s) {
                           if (s.id != id) return false;
                           // The queued task reads this flag just before calling fn; a handler
                           // already running is not interrupted.
                           s.target->live = false;
                           return true;
                         }),
          v.end());
}

void Bus::Publish(const std::string& topic, BusArgs args) {
  std::vector<std::shared_ptr<Target>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subs_.find(topic);
    if (it == subs_.end()) return;
    auto& v = it->second;
    for (const auto& s : v) targets.push_back(s.target);
    // One-shot entries leave in the same locked step that copied them, so two concurrent
    // publications cannot both deliver to one.
    v.erase(std::remove_if(v.begin(), v.end(), [](const Sub& s) { return s.once; }), v.end());
  }
  auto shared_args = std::make_shared<const BusArgs>(std::move(args));
  for (auto& t : targets) {
    bool queued = executor_->Submit([t, shared_args] {
      if (t->live) t->fn(*shared_args);
    });
    // fetch_add gives the earlier count, so the first drop logs and later ones just count.
    if (!queued && dropped_.fetch_add(1) == 0)
      log::NewForSubModule("app/default")->Warnf("bus: event executor full, deliveries of %s dropped", topic);
  }
}

size_t Bus::Subscribers(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subs_.find(topic);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace lib::close
