// A body read once, front to back: what the consumers of io.h read. The HTTP
// server adapts its connection to it; a client hands over the bytes it holds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/result.h"

namespace lib::records {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 at the end of the body. An error when the
  // body is over the reader's cap, the peer went away or a time-out passed.
  virtual lib::Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the body; later reads give 0. Safe to call more than once.
  virtual void Close() = 0;
  // The bytes still to come when the reader knows them, else 0: room for a
  // reader of the whole body to reserve, not a promise.
  virtual size_t SizeHint() const { return 0; }
};
using BodyReaderPtr = std::unique_ptr<BodyReader>;

// A body over bytes held in memory.
BodyReaderPtr NewMemoryBody(std::string bytes);
// Reads the rest of body, failing when it holds more than limit bytes.
lib::Result<std::string> ReadAll(BodyReader& body, size_t limit);

}  // namespace lib::records
