// Event protocol messages: a JSON header of named values (kind, id, time
// stamp and the keys of the kind) and an encoded body, sent as the two parts
// of a frame message.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/clock.h"
#include "lib/error.h"
#include "lib/quarn/quarn.h"
#include "lib/result.h"

namespace lib::halvex4 {

// "NotExist": a header key is missing.
const Error& ErrNotExist();

// When set, connections log each message's kind and id at debug level.
extern std::atomic<bool> DEBUG;

inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeCmd = "cmd";
inline constexpr std::string_view kTypeCmdResponse = "cmdResponse";
inline constexpr std::string_view kTypeHttpRequest = "httpRequest";
inline constexpr std::string_view kTypeHttpResponse = "httpResponse";
inline constexpr std::string_view kTypeEvent = "event";
inline constexpr std::string_view kTypeLog = "log";
inline constexpr std::string_view kTypeError = "error";

using StringMap = std::map<std::string, std::string>;

// The header: named JSON values.
class Header {
 public:
  Header();
  ~Header();
  Header(const Header&);
  Header& operator=(const Header&);
  Header(Header&&) noexcept;
  Header& operator=(Header&&) noexcept;

  void Set(std::string_view key, const boost::json::value& v);
  void Set(std::string_view key, std::string_view text);
  void Set(std::string_view key, const char* text) { Set(key, std::string_view(text)); }
  void Set(std::string_view key, int64_t n);
  void Set(std::string_view key, const StringMap& m);
  void SetType(std::string_view t) { Set("type", t); }
  void SetId(std::string_view id) { Set("id", id); }

  // The value, or ErrNotExist.
  Result<boost::json::value> Get(std::string_view key) const;
  bool ExistHeader(std::string_view key) const;
  // ErrNotExist when missing; an error when the value is not a text.
  Result<std::string> GetString(std::string_view key) const;
  // ErrNotExist when missing; a number is truncated; anything else is an error.
  Result<int64_t> GetInt(std::string_view key) const;

  // For keys the caller set itself: a missing key throws std::logic_error.
  boost::json::value MustGet(std::string_view key) const;
  std::string MustGetString(std::string_view key) const;
  int64_t MustGetInt(std::string_view key) const;
  std::string MustGetType() const { return MustGetString("type"); }
  std::string MustGetId() const { return MustGetString("id"); }

  std::vector<std::string> Keys() const;
  // The JSON object text, keys in sorted order.
  std::string ToJSON() const;
  // From a JSON object; anything else is an error.
  static Result<Header> FromJSON(const boost::json::value& v);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Message;
using MessagePtr = std::shared_ptr<Message>;

class Message {
 public:
  Message(Header h, std::shared_ptr<const quarn::Partial> body, bool compress);

  // The header, copied under the lock.
  Header GetHeader() const;
  // Changes the header under the lock.
  void SetHeader(std::string_view key, std::string_view text);
  void SetHeader(std::string_view key, const char* text) { SetHeader(key, std::string_view(text)); }
  void SetHeader(std::string_view key, const boost::json::value& v);
  const std::shared_ptr<const quarn::Partial>& Body() const { return body_; }
  bool UseCompression() const { return useCompression_; }

  // Sets a missing id, renews "timestamp" (whole seconds of clock, times
  // 1000) and encodes the header; the body part is shared, not copied.
  Result<quarn::MessagePtr> ToQuarn(const lib::Clock& clock);
  // New header and context maps, the same body part and compression flag.
  MessagePtr Clone() const;
  // Decodes the body.
  Error Unmarshal(std::string* text) const { return body_->Unmarshal(text); }
  Error Unmarshal(quarn::Bytes* bytes) const { return body_->Unmarshal(bytes); }
  Error Unmarshal(boost::json::value* json) const { return body_->Unmarshal(json); }

  std::map<std::string, std::any> Context;  // never sent

 private:
  Header header_;
  std::shared_ptr<const quarn::Partial> body_;
  mutable std::shared_mutex mu_;
  bool useCompression_;
};

Result<MessagePtr> NewMessage(std::string_view kind, const quarn::Value& body, bool compress);
Result<MessagePtr> NewRequestMessage(std::string_view action, const quarn::Value& body, bool compress);
Result<MessagePtr> NewHttpRequestMessage(std::string_view method, std::string_view path, const StringMap& headers,
                                         const quarn::Value& body, bool compress);
Result<MessagePtr> NewLogMessage(int64_t level, const boost::json::value& meta, const quarn::Value& body,
                                 bool compress);
Result<MessagePtr> NewEventMessage(std::string_view name, const quarn::Value& body, bool compress);
Result<MessagePtr> NewErrorMessage(std::string_view id, int64_t code, std::string_view error, bool compress);
Result<MessagePtr> NewCmdResponse(std::string_view id, int64_t exitCode, const quarn::Value& body, bool compress);
Result<MessagePtr> NewResponseMessage(std::string_view id, int64_t code, std::string_view error,
                                      const quarn::Value& body, bool compress);
Result<MessagePtr> NewHttpResponseMessage(std::string_view id, int64_t statusCode, std::string_view statusMessage,
                                          const StringMap& headers, const quarn::Value& body, bool compress);

// The header decoded as a JSON object; the body part is kept as it came.
Result<MessagePtr> NewMessageFromQuarn(const quarn::Message& m);

}  // namespace lib::halvex4
