#include "lib/utils/keyed_serial.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "lib/log/logger.h"
#include "lib/utils/executor.h"

namespace lib::utils {

struct KeyedSerial::State {
  explicit State(size_t cap) : capacity(cap) {}
  const size_t capacity;
  mutable std::mutex mu;
  // A key is present while its runner is queued or running; the runner alone
  // erases it, so references to the queues stay valid while it works.
  std::unordered_map<std::string, std::deque<std::function<void()>>> queues;
  size_t pending = 0;
  size_t dropped = 0;
};

KeyedSerial::KeyedSerial(Executor& executor, size_t capacity)
    : state_(std::make_shared<State>(capacity ? capacity : 1)), executor_(executor) {}

KeyedSerial::~KeyedSerial() = default;

bool KeyedSerial::Submit(const std::string& key, std::function<void()> task) {
  // A refused task is destroyed with the parameter, after the lock is released.
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->pending >= state_->capacity) {
    ++state_->dropped;
    return false;
  }
  auto [it, fresh] = state_->queues.try_emplace(key);
  if (!fresh) {
    it->second.push_back(std::move(task));  // the key's runner takes it in turn
    ++state_->pending;
    return true;
  }
  // Under the lock, so no task joins the key before its runner is accepted:
  // the executor's Submit neither blocks nor runs the runner in place.
  if (executor_.Submit([s = state_, key] { Run(s, key); })) {
    it->second.push_back(std::move(task));
    ++state_->pending;
    return true;
  }
  state_->queues.erase(it);
  ++state_->dropped;
  return false;
}

size_t KeyedSerial::Dropped() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->dropped;
}

size_t KeyedSerial::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pending;
}

void KeyedSerial::Run(const std::shared_ptr<State>& s, const std::string& key) {
  std::unique_lock<std::mutex> lock(s->mu);
  auto& q = s->queues.at(key);
  for (;;) {
    auto task = std::move(q.front());
    q.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // One failing task must not strand the key's later ones.
      try {
        log::NewForSubModule("app/keyed-serial")->Warnf("panic: %s", CurrentExceptionText());
      } catch (...) {
      }
    }
    task = nullptr;
    lock.lock();
    --s->pending;
    if (q.empty()) {
      s->queues.erase(key);
      return;
    }
  }
}

}  // namespace lib::utils
