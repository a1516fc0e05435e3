// The Boost-free view of an HTTP exchange that the request chain, the API
// runtime and the binders work on. The server adapts its own connection types
// to it; tests can implement it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/metadata/request.h"
#include "lib/records/body.h"
#include "lib/result.h"

namespace server::http {

// One header line as received or to be sent.
struct HeaderField {
  std::string name;
  std::string value;
};

// A header list: names compare without regard to letter case, order kept.
class Headers {
 public:
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value of name, "" when absent; valid until the list changes.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<HeaderField>& Fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

// The request body: read once, front to back, bounded by the server's cap.
using BodyReader = lib::records::BodyReader;
using BodyReaderPtr = lib::records::BodyReaderPtr;
// A body over bytes held in memory (the body log's replacement, tests).
using lib::records::NewMemoryBody;
// Reads the rest of body, failing when it holds more than limit bytes.
using lib::records::ReadAll;

class Request : public lib::metadata::Request {
 public:
  // The method as sent ("GET").
  std::string_view Method() const override = 0;
  // The decoded path ("/api/v1/x y").
  std::string_view Path() const override = 0;
  // The path as sent, still escaped, without the query.
  virtual std::string_view RawPath() const = 0;
  // The query as sent, without "?"; "" when none.
  virtual std::string_view RawQuery() const = 0;
  // The request target as sent (path and query).
  virtual std::string_view Target() const = 0;
  // The Host header (or the target's authority).
  virtual std::string_view Host() const = 0;
  virtual const Headers& Header() const = 0;
  // The declared length; nothing for a chunked body or none declared.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  // The body; a request without one gives a reader at its end.
  virtual BodyReader& Body() = 0;
  // Swaps in another body (the body log hands the read bytes on this way).
  virtual void SetBody(BodyReaderPtr body) = 0;

  std::vector<std::string> HeaderValues(std::string_view name) const override {
    return Header().Values(name);
  }
};

// The answer under construction. Nothing reaches the client until the handler
// returns: the server sends the status, headers and body whole.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; sets status 200 first when none was set.
  virtual void Write(std::string_view bytes) = 0;
  // Write for bytes that stay valid and unchanged for the life of the
  // process (an embedded document): a writer may send them without a copy.
  virtual void WriteStatic(std::string_view bytes) { Write(bytes); }
  // Write for bytes the caller gives away (a whole produced answer): a writer
  // may keep them as its body instead of copying them.
  virtual void WriteOwned(std::string bytes) { Write(bytes); }
  // The status set so far, 0 when none.
  virtual int Status() const = 0;
  // True once a status or body bytes were written.
  virtual bool Written() const = 0;
  // Body bytes written so far.
  virtual size_t Size() const = 0;
  // Drops the status, headers and body written so far, as long as nothing has
  // reached the client; false when the writer cannot.
  virtual bool Reset() { return false; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
// A check of a request head before its body is read: false when it answered.
using HeadCheck = std::function<bool(Request&, ResponseWriter&)>;
// An API middleware: takes a handler and returns one wrapping it.
using HandlerMiddleware = std::function<Handler(Handler)>;

}  // namespace server::http
