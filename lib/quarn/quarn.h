// Binary framing for the event protocol: each message is a header part and a
// body part, each an eight-byte head (type, format, compression, reserved,
// big-endian length) and the data, optionally zlib-compressed.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "lib/close/close.h"
#include "lib/error.h"
#include "lib/format.h"
#include "lib/quarn/stream.h"
#include "lib/result.h"

namespace lib::quarn {

inline constexpr uint8_t kTypeHeader = 1;
inline constexpr uint8_t kTypeBody = 2;
inline constexpr uint8_t kFormatJSON = 1;
inline constexpr uint8_t kFormatText = 2;
inline constexpr uint8_t kFormatBytes = 3;
// The largest data a part may announce.
inline constexpr int64_t kMaxDataLength = 10485760;
// The most a compressed part may inflate to.
inline constexpr size_t kMaxInflated = 64u << 20;

// A raw byte list, as opposed to a text.
struct Bytes {
  std::string data;
};

// A value to encode into a part: bytes, a text or JSON.
class Value {
 public:
  static Value Raw(std::string bytes) { return Value(kFormatBytes, std::move(bytes)); }
  static Value Text(std::string text) { return Value(kFormatText, std::move(text)); }
  // JSON already written as text.
  static Value JSONText(std::string json) { return Value(kFormatJSON, std::move(json)); }
  static Value JSON(const boost::json::value& v);

  uint8_t format() const { return format_; }
  const std::string& data() const { return data_; }

 private:
  Value(uint8_t format, std::string data) : format_(format), data_(std::move(data)) {}
  uint8_t format_;
  std::string data_;
};

struct Partial {
  uint8_t Type = 0;  // 0 until the head is read
  uint8_t Format = 0;
  bool UseCompression = false;
  int64_t DataLength = -1;
  std::string Data;  // compressed when UseCompression

  // Encodes the value (compressed when UseCompression is set).
  Error Marshal(const Value& v);
  // Decodes the data into the target; the target, not Format, decides how.
  // A null target fails with "no ptr or is nil".
  Error Unmarshal(std::string* text) const;
  Error Unmarshal(Bytes* bytes) const;
  Error Unmarshal(boost::json::value* json) const;
  // The plain (inflated) data.
  Result<std::string> Plain() const;
  Error Validate() const;
  bool IsComplete() const;
  // Size on the wire.
  size_t Len() const { return Data.size() + 8; }
  // The head and the data; the part is not consumed.
  Error Write(BufWriter& w) const;
  // Reads the head if missing, then what it can of the missing data.
  Error Read(BufReader& r);
};
using PartialPtr = std::shared_ptr<Partial>;

// A part of that type holding the value.
Result<Partial> NewPartialFrom(uint8_t type, const Value& v, bool compress);

struct Message {
  PartialPtr Header = std::make_shared<Partial>();
  PartialPtr Body = std::make_shared<Partial>();
  std::map<std::string, std::any> Context;  // never sent

  bool IsComplete() const { return Header->IsComplete() && Body->IsComplete(); }
  // Header, body, one flush.
  Error Write(BufWriter& w) const;
  // Completes the header, then the body, as far as the stream allows.
  Error Read(BufReader& r);
};
using MessagePtr = std::shared_ptr<Message>;

class Logger {
 public:
  enum class Level { kDebug, kInfo, kWarning };
  virtual ~Logger() = default;
  virtual bool Enabled(Level) const = 0;
  virtual void Log(Level level, std::string message) const = 0;

  template <class... A>
  void Debugf(std::string_view f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const { Logf(Level::kWarning, f, a...); }

 private:
  template <class... A>
  void Logf(Level level, std::string_view f, const A&... a) const {
    if (Enabled(level)) Log(level, Sprintf(f, a...));
  }
};
using LoggerPtr = std::shared_ptr<const Logger>;

class NullLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Log(Level, std::string) const override {}
};

// The factory every frame and protocol component makes its loggers with; it
// makes NullLoggers unless replaced.
using LoggerFactory = std::function<LoggerPtr(std::string_view name)>;
void SetLoggerFactory(LoggerFactory f);
LoggerPtr NewLogger(std::string_view name);

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Error Close() = 0;
  // One complete message, or null while one is still incomplete.
  virtual Result<MessagePtr> ReadQuarn() = 0;
};
using ReaderPtr = std::shared_ptr<Reader>;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Close() = 0;
  // Writes and flushes one message. The writer has no lock: callers serialise.
  virtual Error WriteQuarn(const Message& m) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

ReaderPtr NewReader(StreamPtr s, size_t size);
WriterPtr NewWriter(StreamPtr s, size_t size);

class Conn : public lib::close::Closer {
 public:
  // lib::close::ErrClosed once closed, or when the stream below was closed.
  virtual Result<MessagePtr> ReadQuarn() = 0;
  virtual Error WriteQuarn(const Message& m) = 0;
  virtual void Report(const Error& err) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A connection over the stream with buffers of size bytes. When the stream is
// a Closer, its errors are reported on the connection; closing the
// connection closes the stream.
ConnPtr NewConnSize(StreamPtr s, size_t size);

}  // namespace lib::quarn
