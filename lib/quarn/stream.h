// The byte streams the frame codec reads from and writes to, and the buffered
// reader and writer over them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/result.h"

namespace lib::quarn {

// The end of a stream: passed up unwrapped.
const Error& ErrEOF();

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes into p; blocks until at least one is there. ErrEOF at the end.
  virtual Result<size_t> Read(char* p, size_t n) = 0;
  // All of data, or an error.
  virtual Error Write(std::string_view data) = 0;
  // Releases the stream; later calls do nothing.
  virtual Error Close() { return {}; }
};
using StreamPtr = std::shared_ptr<Stream>;

// Reads through a buffer of a fixed size.
class BufReader {
 public:
  BufReader(StreamPtr s, size_t size);
  // The next n bytes (n at most the buffer size), waiting for them; not taken.
  Result<std::string_view> Peek(size_t n);
  void Discard(size_t n);
  // Up to n bytes: from the buffer when it holds some, else with one read of
  // the stream.
  Result<size_t> Read(char* p, size_t n);

 private:
  StreamPtr s_;
  std::string buf_;
  size_t r_ = 0, w_ = 0;
};

// Writes through a buffer of a fixed size; an error sticks.
class BufWriter {
 public:
  BufWriter(StreamPtr s, size_t size);
  Error Write(std::string_view data);
  Error Flush();

 private:
  StreamPtr s_;
  std::string buf_;
  size_t n_ = 0;
  Error err_;
};

}  // namespace lib::quarn
