// The JSON-RPC 2.0 message record shared by requests, notifications, responses
// and errors, with its classification, building, writing and reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/jsonrpc/errors.h"
#include "lib/result.h"

namespace lib::jsonrpc {

inline constexpr std::string_view kVsn = "2.0";
inline constexpr std::string_view kServiceMethodSeparator = "_";
inline constexpr std::string_view kSubscribeMethodSuffix = "_subscribe";
inline constexpr std::string_view kUnsubscribeMethodSuffix = "_unsubscribe";
inline constexpr std::string_view kNotificationMethodSuffix = "_subscription";
inline constexpr std::string_view kDefaultHealthCheckMethod = "default_healthCheck";
inline constexpr std::string_view kModulesMethod = "rpc_modules";

// One message of any kind. Raw fields hold JSON text exactly as received; an
// empty raw field means the key was absent (a received null is "null").
struct jsonrpcMessage {
  std::string ClientName;  // client_name
  std::string Version;     // jsonrpc
  std::string ID;          // id, raw
  std::string Method;      // method
  std::string Params;      // params, raw
  JsonErrorPtr Error;      // error
  std::string Result;      // result, raw

  // No id and a method.
  bool isNotification() const;
  // A notification whose method ends with "_subscription".
  bool isSubscriptionNotification() const;
  // A valid id and a method.
  bool isCall() const;
  // A valid id, no method, no params, and a result or an error.
  bool isResponse() const;
  // An id that is present and neither an object nor an array.
  bool hasValidID() const;
  bool isSubscribe() const;
  bool isUnsubscribe() const;
  // The text before the first "_" of the method.
  std::string namespaceName() const;

  // The error response for err answering this message: its id (null when the
  // id is absent), code from err when coded, else -32000.
  jsonrpcMessage errorResponse(const lib::Error& err) const;
  // The response carrying result (raw JSON; empty means null).
  jsonrpcMessage response(std::string result) const;

  // The compact JSON text, for diagnostics.
  std::string String() const;
};

// How a received message is handled, decided in this order.
enum class MessageKind {
  kSubscriptionNotification,  // notification for a client subscription
  kNotification,              // inbound call whose answer is never sent
  kResponse,                  // goes to the request waiting for its id
  kCall,                      // answered with the same id
  kInvalid,                   // answered with -32600 "invalid request"
};
MessageKind Classify(const jsonrpcMessage& msg);

// The -32600 "invalid request" answer: the message's id when valid, else null.
jsonrpcMessage invalidRequestResponse(const jsonrpcMessage& msg);

// The error response with id null (the id is set when answering a call):
// code from err when coded, else -32000, message err's text, data err itself
// written as JSON (the empty object for every kind but JsonError).
jsonrpcMessage errorMessage(const lib::Error& err);

// The per-client request counter: ids are the decimal text of a 32-bit counter
// incremented before use, so the first is 1 and 4294967295 is followed by 0.
class IDCounter {
 public:
  explicit IDCounter(uint32_t start = 0) : n_(start) {}
  std::string Next() { return std::to_string(n_.fetch_add(1, std::memory_order_relaxed) + 1u); }

 private:
  std::atomic<uint32_t> n_;
};

// A request: the next id, "2.0", the method and, when args is given, params as
// the JSON array of those raw JSON values in order.
jsonrpcMessage NewRequestMessage(IDCounter& ids, std::string method,
                                 const std::optional<std::vector<std::string>>& args);
// The same request stripped of its id.
jsonrpcMessage NewNotificationMessage(std::string method,
                                      const std::optional<std::vector<std::string>>& args);

// The JSON text of a message or a batch (no line feed). Fails when a raw field
// is not valid JSON.
lib::Result<std::string> EncodeMessage(const jsonrpcMessage& msg);
lib::Result<std::string> EncodeBatch(const std::vector<jsonrpcMessage>& msgs);

// The messages of one received JSON text (already checked to be valid JSON)
// and whether it was a batch. Never fails: a field of the wrong type is left
// empty; in a batch the element with the wrong-typed field keeps what was read
// before it and ends the batch.
struct parsedMessages {
  std::vector<jsonrpcMessage> msgs;
  bool batch = false;
};
parsedMessages parseMessage(std::string_view raw);

// One message from a JSON text that may be invalid (an HTTP body), read as a
// stream reader would: only the first JSON value counts. An empty or blank text
// fails with "EOF", a value cut off with "unexpected end of JSON input", bad
// syntax with the parser's error, a member of the wrong type with its type error.
lib::Result<jsonrpcMessage> DecodeMessage(std::string_view text);
// An array of messages from such a text; anything but an array fails.
lib::Result<std::vector<jsonrpcMessage>> DecodeMessageArray(std::string_view text);

// The payload of a subscription notification.
struct subscriptionResult {
  std::string ID;      // subscription, always written
  std::string Result;  // result, raw; left out when empty
};
lib::Result<std::string> EncodeSubscriptionResult(const subscriptionResult& r);
// Fails when params is not an object whose subscription is a text.
lib::Result<subscriptionResult> DecodeSubscriptionResult(std::string_view params);

// A subscription identifier.
using ID = std::string;

// Makes subscription identifiers: 16 random bytes written as "0x" and their
// lower-case digits without leading zeros ("0x0" when all are zero). Fails
// when the random source fails; never returns an empty id.
using IDGenerator = std::function<lib::Result<ID>()>;
IDGenerator randomIDGenerator();
// The identifier text of 16 bytes.
ID encodeID(const uint8_t (&bytes)[16]);

}  // namespace lib::jsonrpc
