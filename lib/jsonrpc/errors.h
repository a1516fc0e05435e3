// Error values of the JSON-RPC library: the coded-error interface, the error
// object a peer sends, the kinds the serving side answers with, and the plain
// errors callers of the client see.
#pragma once

#include <boost/json/fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib::jsonrpc {

// Code written for every error that does not carry its own.
inline constexpr int kDefaultErrorCode = -32000;

// An error that also names its JSON-RPC code. Error kinds inherit this beside
// lib::ErrorNode; the code goes into the error object of an answer.
class Error {
 public:
  virtual ~Error() = default;
  virtual int ErrorCode() const = 0;
};

// The code of err's outermost link when that link is coded, else -32000.
int ErrorCodeOf(const lib::Error& err);

// The error object of a failed call, and the error value callers receive for
// it: lib::As<JsonError>(err) finds it. Its text is Message, or
// "json-rpc error <code>" when Message is empty. Immutable once made.
class JsonError final : public lib::ErrorNode, public Error {
 public:
  JsonError(int code, std::string message,
            std::shared_ptr<const boost::json::value> data = nullptr);

  const int Code;
  const std::string Message;
  // Any JSON value; null when absent. Numbers received from a peer are doubles.
  const std::shared_ptr<const boost::json::value> Data;

  int ErrorCode() const override { return Code; }
};

using JsonErrorPtr = std::shared_ptr<const JsonError>;

// The serving side's error kinds, each with its code and text.
class methodNotFoundError final : public lib::ErrorNode, public Error {
 public:
  explicit methodNotFoundError(std::string_view method);
  int ErrorCode() const override { return -32601; }
};

class subscriptionNotFoundError final : public lib::ErrorNode, public Error {
 public:
  subscriptionNotFoundError(std::string_view nspace, std::string_view subscription);
  int ErrorCode() const override { return -32601; }
};

// A JSON syntax error, with the parser's own message. Transports return it for
// malformed input, so a reader can answer it with a -32700 error response.
class parseError final : public lib::ErrorNode, public Error {
 public:
  explicit parseError(std::string message) : lib::ErrorNode(std::move(message)) {}
  int ErrorCode() const override { return -32700; }
};

class invalidRequestError final : public lib::ErrorNode, public Error {
 public:
  explicit invalidRequestError(std::string message) : lib::ErrorNode(std::move(message)) {}
  int ErrorCode() const override { return -32600; }
};

class invalidParamsError final : public lib::ErrorNode, public Error {
 public:
  explicit invalidParamsError(std::string message) : lib::ErrorNode(std::move(message)) {}
  int ErrorCode() const override { return -32602; }
};

// -32601 "the method <method> does not exist/is not available".
lib::Error NewMethodNotFoundError(std::string_view method);
// -32601 "no <quoted subscription> subscription in <namespace> namespace".
lib::Error NewSubscriptionNotFoundError(std::string_view nspace, std::string_view subscription);
// -32700 with the JSON parser's message.
lib::Error NewParseError(std::string message);
// -32600 "invalid request", or the given message ("empty batch").
lib::Error NewInvalidRequestError(std::string message = "invalid request");
// -32602 with the argument decoder's message.
lib::Error NewInvalidParamsError(std::string message);

// Errors the client returns besides a peer's JsonError.
const lib::Error& ErrClientQuit();
const lib::Error& ErrNoResult();
const lib::Error& ErrSubscriptionQueueOverflow();
const lib::Error& errClientReconnected();
const lib::Error& ErrNotificationsUnsupported();
const lib::Error& ErrSubscriptionNotFound();

// "call result parameter must be pointer or nil interface: <value>".
lib::Error NewInvalidResultTargetError(std::string_view value_text);
// "no known transport for URL scheme <quoted scheme>".
lib::Error NewUnknownSchemeError(std::string_view scheme);

}  // namespace lib::jsonrpc
