// A bounded executor for fire-and-forget work: a fixed set of worker threads
// and a queue with a cap, so a burst of events never starts a thread each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lib::utils {

class Executor {
 public:
  struct Options {
    std::string name = "executor";  // thread names and the log line of a fault
    size_t workers = 4;
    size_t capacity = 4096;  // queued tasks beyond the running ones
  };
  explicit Executor(Options options);
  // Runs what is queued, then stops the workers.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues task; false when the queue is full or the executor is shutting down,
  // in which case the task is dropped (and counted). An exception a task throws
  // is caught and logged ("panic") and never ends the process.
  bool Submit(std::function<void()> task);
  // Waits until every task queued so far has run (for tests and shutdown).
  void Drain();
  size_t Queued() const;
  // Tasks refused by Submit so far.
  size_t Dropped() const;

 private:
  void Work();
  void Stop();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  size_t dropped_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide executor for event deliveries (closer subscribers and the
// like). It lives until the process ends.
Executor& DefaultExecutor();

// Runs fn on a detached thread; a thrown exception is caught and handed to
// on_panic with its text, and never ends the process. Without on_panic the
// panic is logged at warning level ("panic: ...") through the logger of the
// thread's name ("app/default" when it has none).
void SafeThread(std::string name, std::function<void()> fn,
                std::function<void(const std::string& what)> on_panic = nullptr);

// As SafeThread, but the caller owns the thread and joins it: for threads
// that must not outlive their owner.
std::thread StartSafeThread(std::string name, std::function<void()> fn,
                            std::function<void(const std::string& what)> on_panic = nullptr);

// The text of the exception being handled ("unknown panic" for a non-standard one).
std::string CurrentExceptionText();

}  // namespace lib::utils
