/*
 * Passes bytes between threads through one string and a read offset, both guarded by a mutex. Feed
 * and Read wait on the same condition variable, so each change wakes all waiters and each checks
 * its own condition again. Closing wins over data: Read then fails even if bytes are left.
 */
#include "lib/quarn/io/buffer_reader.h"

#include <cstring>

namespace lib::quarn::io {

BufferReader::BufferReader(size_t cap) : cap_(cap) {
  SetCloseHandler([this]() -> Error {
    {
      std::lock_guard<std::mutex> lock(bufferLock_);
      // Set under the lock, so a waiter cannot test the flag, miss the notification and sleep on.
      closed_ = true;
    }
    signal_.notify_all();
    return {};
  });
}

Error BufferReader::Feed(std::string_view data) {
  std::unique_lock<std::mutex> lock(bufferLock_);
  // An empty buffer takes any one piece, so a piece over the cap cannot wait forever.
  signal_.wait(lock, [&] {
    // With a cap of 10 and 8 bytes held, a piece of 5 waits until at most 5 are held; a piece of
    // 20 waits for an empty buffer.
    size_t held = buffer_.size() - start_;
    return closed_ || held == 0 || held + data.size() <= cap_;
  });
  if (closed_) return lib::close::ErrClosed();
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(data);
  lock.unlock();
  signal_.notify_all();
  return {};
}

Result<size_t> BufferReader::Read(char* p, size_t n) {
  std::unique_lock<std::mutex> lock(bufferLock_);
  signal_.wait(lock, [&] { return closed_ || buffer_.size() > start_; });
  if (closed_) return Fail(lib::close::ErrClosed());
  size_t k = std::min(n, buffer_.size() - start_);
  std::memcpy(p, buffer_.data() + start_, k);
  start_ += k;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > (1u << 20) && start_ * 2 > buffer_.size()) {
    // Runs only when over 1 MiB, and more than half of the string, has been read, so it moves
    // fewer bytes than it drops.
    buffer_.erase(0, start_);  // keep the buffer from growing without bound
    start_ = 0;
  }
  lock.unlock();
  signal_.notify_all();
  return k;
}

size_t BufferReader::Buffered() const {
  std::lock_guard<std::mutex> lock(bufferLock_);
  return buffer_.size() - start_;
}

BufferReaderPtr NewBufferReader(size_t cap) { return std::make_shared<BufferReader>(cap); }

}  // namespace lib::quarn::io
