// A thread-safe list of what fakes and handlers saw, with a wait for a count,
// for tests of code that calls back on threads of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class Recorder {
 public:
  void Add(std::string s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // True once n items are in, false when wait passed first.
  bool WaitFor(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  size_t Count(const std::string& s) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(items_.begin(), items_.end(), s));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

}  // namespace testing_support
