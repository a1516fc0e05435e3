// A blocking byte queue: one thread feeds it (the websocket reading thread),
// another reads it as a stream (the frame reader).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/close/close.h"
#include "lib/result.h"

namespace lib::quarn::io {

// Two maximal parts with their heads.
inline constexpr size_t kDefaultBufferCap = 2 * (10485760 + 8);

class BufferReader final : public lib::close::CloserImpl {
 public:
  explicit BufferReader(size_t cap = kDefaultBufferCap);

  // Appends the bytes for Read; waits while the buffer is too full to take
  // them, so a fast feeder is held back. ErrClosed once closed.
  Error Feed(std::string_view data);
  // Takes up to n bytes, waiting while there are none. ErrClosed once closed.
  Result<size_t> Read(char* p, size_t n);
  size_t Buffered() const;

 private:
  const size_t cap_;
  mutable std::mutex bufferLock_;
  std::condition_variable signal_;  // bytes came, room was made, or closed
  std::string buffer_;
  size_t start_ = 0;  // bytes before this were read
  bool closed_ = false;
};
using BufferReaderPtr = std::shared_ptr<BufferReader>;

BufferReaderPtr NewBufferReader(size_t cap = kDefaultBufferCap);

}  // namespace lib::quarn::io
