// Large answer buffers kept from one answer to the next. A listing of some
// tens of megabytes lands above malloc's mmap threshold, so every answer would
// be written into freshly mapped memory and pay a page fault per page (about
// ten times the cost of writing reused memory). The writer takes a kept buffer
// when it knows the answer's size; the server gives the body back once it is
// sent. A buffer is held by one owner at a time: taken out of the pool, it is
// no longer in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lib::records {

struct AnswerBufferLimits {
  // Smaller buffers are left to malloc, which reuses them well.
  size_t min_bytes = size_t(256) << 10;
  // A larger buffer is never kept: one huge answer does not stay resident.
  size_t max_bytes = size_t(64) << 20;
  // What all kept buffers may hold together, and how many there may be.
  size_t max_total = size_t(128) << 20;
  size_t max_count = 16;
  // A buffer nobody took for this long is released.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(5);
  // Releases idle buffers from a thread of the pool even when no answer
  // comes; without it only the pool's own calls release them.
  bool release_thread = true;
};

class AnswerBufferPool {
 public:
  explicit AnswerBufferPool(AnswerBufferLimits limits = {});
  ~AnswerBufferPool();
  AnswerBufferPool(const AnswerBufferPool&) = delete;
  AnswerBufferPool& operator=(const AnswerBufferPool&) = delete;

  // An empty string with room for at least n bytes: the smallest kept buffer
  // that fits, else a new one.
  std::string Take(size_t n);
  // Keeps buf for a later Take when the limits allow (the oldest kept buffers
  // make room), else frees it.
  void GiveBack(std::string buf);
  // Releases the buffers given back before now - idle.
  void ReleaseIdle(std::chrono::steady_clock::time_point now);

  struct Stats {
    size_t count = 0;
    size_t bytes = 0;  // capacity of the kept buffers
  };
  Stats Kept() const;

 private:
  struct Held {
    std::string buf;
    std::chrono::steady_clock::time_point since;
  };
  void ReleaseIdleLocked(std::chrono::steady_clock::time_point now, std::vector<std::string>& freed);
  void Release();

  const AnswerBufferLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Held> kept_;  // oldest first
  size_t bytes_ = 0;
  bool closed_ = false;
  std::thread releaser_;  // started with the first kept buffer
};

// The process's pool (never destroyed: answers may be sent until the end).
AnswerBufferPool& AnswerBuffers();

}  // namespace lib::records
