/*
 * Runs queued tasks on a fixed set of workers, and single functions on threads of their own,
 * keeping what they throw from ending the process. Submit appends under mu_ and wakes a worker;
 * Work takes tasks from the front and runs them unlocked; Drain waits for an empty queue with
 * nothing running. The same mutex guards the queue, both counters and the stop flag. Stop lets the
 * workers empty the queue before joining them.
 */
#include "lib/utils/executor.h"

#include <pthread.h>

#include <exception>

#include "lib/log/logger.h"
#include "lib/utils/sigstack.h"

namespace lib::utils {
namespace {

// A longer name would make the call fail and leave the thread's name unchanged, hence the cut.
void NameThread(const std::string& name) {
  // Linux keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception in flight to learn its type, so call this only inside a catch block;
    // elsewhere a bare throw terminates the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

Executor::Executor(Options options) : options_(std::move(options)) {
  if (options_.workers == 0) options_.workers = 1;
  threads_.reserve(options_.workers);
  try {
    for (size_t i = 0; i < options_.workers; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    // The destructor will not run: stop the workers that did start, or their
    // joinable threads would end the process.
    Stop();
    throw;
  }
}

Executor::~Executor() { Stop(); }

void Executor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so a worker between testing its condition and going to sleep cannot miss
    // the wake-up.
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool Executor::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Running tasks do not count: with one worker and capacity 1, one task runs, one waits and a
    // third is refused. Capacity 0 refuses everything.
    if (stopping_ || queue_.size() >= options_.capacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void Executor::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

size_t Executor::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

size_t Executor::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void Executor::Work() {
  EnsureAltSignalStack();
  NameThread(options_.name);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so Drain never sees an empty queue while a taken task
    // is uncounted.
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A logger that throws must not end the worker, and with it the process.
      try {
        log::NewForSubModule(options_.name)->Warnf("panic: %s", CurrentExceptionText());
      } catch (...) {
      }
    }
    // Destroys the task's captures while unlocked and before running_ falls: their destructors may
    // call Submit, and Drain does not return while they live.
    task = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

Executor& DefaultExecutor() {
  // Never destroyed: deliveries may still be queued while the process exits.
  static Executor* e = new Executor(Executor::Options{"events", 4, 65536});
  return *e;
}

void SafeThread(std::string name, std::function<void()> fn, std::function<void(const std::string&)> on_panic) {
  StartSafeThread(std::move(name), std::move(fn), std::move(on_panic)).detach();
}

std::thread StartSafeThread(std::string name, std::function<void()> fn,
                            std::function<void(const std::string&)> on_panic) {
  // The thread owns the name and both functions, but whatever they capture by reference must
  // outlive it.
  return std::thread([name = std::move(name), fn = std::move(fn), on_panic = std::move(on_panic)] {
    EnsureAltSignalStack();
    if (!name.empty()) NameThread(name);
    try {
      fn();
    } catch (...) {
      std::string what = CurrentExceptionText();
      try {
        if (on_panic)
          on_panic(what);
        else
          log::NewForSubModule(name.empty() ? "app/default" : name)->Warnf("panic: %s", what);
      } catch (...) {
      }
    }
  });
}

}  // namespace lib::utils
