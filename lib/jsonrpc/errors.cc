/*
 * Builds the library's error values and reads their JSON-RPC codes back. The fixed client errors
 * are shared objects made on first use, while the coded kinds are created per failure with their
 * details in the text. ErrorCodeOf finds the code through the Error interface, so a new coded kind
 * must inherit it beside lib::ErrorNode.
 */
#include "lib/jsonrpc/errors.h"

#include "lib/format.h"

namespace lib::jsonrpc {

const lib::Error& ErrClientQuit() {
  // The object is allocated once and never freed, so the reference stays valid even while other
  // statics are destroyed at exit. Initialization of a local static is thread-safe. The functions
  // below follow the same pattern.
  static const lib::Error& e = *new lib::Error(lib::NewError("client is closed"));
  return e;
}

const lib::Error& ErrNoResult() {
  static const lib::Error& e = *new lib::Error(lib::NewError("no result in JSON-RPC response"));
  return e;
}

const lib::Error& ErrSubscriptionQueueOverflow() {
  static const lib::Error& e = *new lib::Error(lib::NewError("subscription queue overflow"));
  return e;
}

const lib::Error& errClientReconnected() {
  static const lib::Error& e = *new lib::Error(lib::NewError("client reconnected"));
  return e;
}

const lib::Error& ErrNotificationsUnsupported() {
  static const lib::Error& e = *new lib::Error(lib::NewError("notifications not supported"));
  return e;
}

const lib::Error& ErrSubscriptionNotFound() {
  static const lib::Error& e = *new lib::Error(lib::NewError("subscription not found"));
  return e;
}


namespace {
// Supplies the error's text only: code 3 with an empty message gives "json-rpc error 3", while the
// Message field stays empty.
std::string JsonErrorText(int code, const std::string& message) {
  if (!message.empty()) return message;
  return Sprintf("json-rpc error %d", code);
}
}  // namespace

int ErrorCodeOf(const lib::Error& err) {
  if (!err) return kDefaultErrorCode;
  // Casts sideways from the node to Error, since the two bases are unrelated. Only the outermost
  // node is tried, so wrapping a coded error in an uncoded one yields -32000.
  if (auto* coded = dynamic_cast<const Error*>(err.node().get())) return coded->ErrorCode();
  return kDefaultErrorCode;
}

JsonError::JsonError(int code, std::string message,
                     std::shared_ptr<const boost::json::value> data)
    : lib::ErrorNode(JsonErrorText(code, message)),
      Code(code),
      Message(std::move(message)),
      Data(std::move(data)) {}

methodNotFoundError::methodNotFoundError(std::string_view method)
    : lib::ErrorNode(Sprintf("the method %s does not exist/is not available", method)) {}

// The text names the subscription before the namespace, the reverse of the parameters: "eth" and
// "logs" give no "logs" subscription in eth namespace.
subscriptionNotFoundError::subscriptionNotFoundError(std::string_view nspace,
                                                     std::string_view subscription)
    : lib::ErrorNode(Sprintf("no %q subscription in %s namespace", subscription, nspace)) {}

lib::Error NewMethodNotFoundError(std::string_view method) {
  return MakeError<methodNotFoundError>(method);
}

lib::Error NewSubscriptionNotFoundError(std::string_view nspace, std::string_view subscription) {
  return MakeError<subscriptionNotFoundError>(nspace, subscription);
}

lib::Error NewParseError(std::string message) { return MakeError<parseError>(std::move(message)); }

lib::Error NewInvalidRequestError(std::string message) {
  return MakeError<invalidRequestError>(std::move(message));
}

lib::Error NewInvalidParamsError(std::string message) {
  return MakeError<invalidParamsError>(std::move(message));
}

// Made as plain text and not as a coded kind, so ErrorCodeOf falls back to the default code. The
// same holds for the unknown scheme error.
lib::Error NewInvalidResultTargetError(std::string_view value_text) {
  return Errorf("call result parameter must be pointer or nil interface: %v", value_text);
}

lib::Error NewUnknownSchemeError(std::string_view scheme) {
  return Errorf("no known transport for URL scheme %q", scheme);
}

}  // namespace lib::jsonrpc
