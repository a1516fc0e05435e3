// Runs tasks that share a key one after another, in the order they were
// submitted, on a bounded executor; tasks of different keys may run at once.
// No thread of its own: each key with work queued holds at most one executor
// task, which runs that key's tasks until none is left.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace lib::utils {

class Executor;

class KeyedSerial {
 public:
  // capacity: tasks waiting or running over all keys; past it Submit drops.
  // The executor must outlive every task submitted here.
  KeyedSerial(Executor& executor, size_t capacity);
  ~KeyedSerial();
  KeyedSerial(const KeyedSerial&) = delete;
  KeyedSerial& operator=(const KeyedSerial&) = delete;

  // Queues task behind the key's earlier tasks. False when the bound is
  // reached or the executor refuses the key's runner; the task is then dropped
  // (and counted). An exception a task throws is logged ("panic") and the
  // key's later tasks still run.
  bool Submit(const std::string& key, std::function<void()> task);
  // Tasks refused by Submit so far.
  size_t Dropped() const;
  // Tasks waiting or running.
  size_t Pending() const;

 private:
  struct State;
  // Runs the key's tasks until none is left, then forgets the key.
  static void Run(const std::shared_ptr<State>& s, const std::string& key);
  std::shared_ptr<State> state_;
  Executor& executor_;
};

}  // namespace lib::utils
