/*
 * Builds the coded errors of the API and turns an error into the status, code and message a client
 * gets. The validation builders put the name at the front of the message, which lets ValidateName
 * prepend a path as errors of nested records travel outward. Composites may nest; Flatten walks
 * them depth first, and Serve answers with the first leaf alone. Nodes are held as const, so
 * naming builds new ones instead of changing them.
 */
#include "lib/records/errors.h"

#include "lib/records/json.h"
#include "lib/format.h"

namespace lib::records {

ValidationError::ValidationError(int code, std::string name, std::string in, std::string value,
                                 std::vector<std::string> values, std::string message)
    : ErrorNode(std::move(message)),
      code_(code),
      name_(std::move(name)),
      in_(std::move(in)),
      value_(std::move(value)),
      values_(std::move(values)) {}

std::shared_ptr<const ValidationError> ValidationError::Prefixed(std::string_view prefix) const {
  std::string name, message;
  if (name_.empty()) {
    name = std::string(prefix);
    // The prefix goes in front without a look at the text, so a message must begin with its name.
    // For an empty name Place() leaves a leading blank: " in body should be ..." under the prefix
    // "type" reads "type in body should be ...".
    message = std::string(prefix) + message_;
  } else {
    name = std::string(prefix) + "." + name_;
    message = std::string(prefix) + "." + message_;
  }
  return std::make_shared<const ValidationError>(code_, std::move(name), in_, value_, values_,
                                                 std::move(message));
}

CompositeError::CompositeError(std::vector<lib::Error> errors, std::string message)
    : ErrorNode(std::move(message)), errors_(std::move(errors)) {}

std::string CompositeError::Text() const {
  if (errors_.empty()) return message_;
  std::string out = message_ + ":";
  // A nested composite brings its own heading and member lines, without indentation.
  for (const auto& e : errors_) {
    out += '\n';
    out += e.Text();
  }
  return out;
}

lib::Error NewAPIError(int code, std::string message) {
  return lib::MakeError<APIError>(code, std::move(message));
}

namespace {
std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& m : items) {
    // Tests the text so far, not the index: "GET" and "POST" give "GET,POST", while empty items at
    // the start leave no comma behind.
    if (!out.empty()) out += ',';
    out += m;
  }
  return out;
}
}  // namespace

MethodNotAllowedError::MethodNotAllowedError(std::string method, std::vector<std::string> allowed)
    : APIError(405, lib::Sprintf("method %s is not allowed, but [%s] are", method, JoinComma(allowed))),
      allowed_(std::move(allowed)) {}

lib::Error MethodNotAllowed(std::string method, std::vector<std::string> allowed) {
  return lib::MakeError<MethodNotAllowedError>(std::move(method), std::move(allowed));
}

lib::Error NotFound(std::string_view path) {
  return NewAPIError(404, lib::Sprintf("path %s was not found", path));
}

lib::Error InvalidContentType(std::string_view type, std::span<const std::string> allowed) {
  std::vector<std::string> list(allowed.begin(), allowed.end());
  return NewAPIError(415, lib::Sprintf("unsupported media type %q, only %s are allowed", type,
                                       lib::ToText(list)));
}

lib::Error InvalidResponseFormat(std::span<const std::string> available) {
  std::vector<std::string> list(available.begin(), available.end());
  return NewAPIError(406, lib::Sprintf("unsupported media type requested, only %s are available",
                                       lib::ToText(list)));
}

lib::Error NoConsumer(std::string_view type) {
  return NewAPIError(500, lib::Sprintf("no consumer registered for %s", type));
}

namespace {
// "<name> in <in> <rest>", or "<name> <rest>" without a place.
std::string Place(std::string_view name, std::string_view in, std::string_view rest) {
  std::string out(name);
  if (!in.empty()) {
    out += " in ";
    out += in;
  }
  out += ' ';
  out += rest;
  return out;
}
}  // namespace

lib::Error Required(std::string_view name, std::string_view in) {
  // The value stays empty, since a missing field has none to report.
  return lib::MakeError<ValidationError>(kRequiredFailCode, std::string(name), std::string(in),
                                         std::string(), std::vector<std::string>(),
                                         Place(name, in, "is required"));
}

lib::Error EnumFail(std::string_view name, std::string_view in, std::string_view value,
                    std::span<const std::string_view> allowed) {
  std::vector<std::string> values(allowed.begin(), allowed.end());
  // Built while values is still intact; the call below hands the vector over to the error.
  std::string message = Place(name, in, "should be one of " + lib::ToText(values));
  return lib::MakeError<ValidationError>(kEnumFailCode, std::string(name), std::string(in),
                                         std::string(value), std::move(values),
                                         std::move(message));
}

// The limit comes before the value, and both are int64_t, so swapped arguments still compile. With
// min 1 and value -1 the message names 1 and the error stores "-1".
lib::Error ExceedsMinimum(std::string_view name, std::string_view in, int64_t min, int64_t value) {
  return lib::MakeError<ValidationError>(
      kMinFailCode, std::string(name), std::string(in), std::to_string(value),
      std::vector<std::string>(),
      Place(name, in, "should be greater than or equal to " + std::to_string(min)));
}

lib::Error ExceedsMaximum(std::string_view name, std::string_view in, int64_t max, int64_t value) {
  return lib::MakeError<ValidationError>(
      kMaxFailCode, std::string(name), std::string(in), std::to_string(value),
      std::vector<std::string>(),
      Place(name, in, "should be less than or equal to " + std::to_string(max)));
}

lib::Error InvalidType(std::string_view name, std::string_view in, std::string_view type,
                       std::string_view value) {
  return lib::MakeError<ValidationError>(
      kInvalidTypeCode, std::string(name), std::string(in), std::string(value),
      std::vector<std::string>(), Place(name, in, lib::Sprintf("must be of type %s: %q", type, value)));
}

// Gives an APIError, not a ValidationError: ValidateName leaves it without a prefix, and Serve
// answers with status 400.
lib::Error ParseError(std::string_view name, std::string_view in, std::string_view value,
                      std::string_view reason) {
  return NewAPIError(400, lib::Sprintf("parsing %s %s from %q failed, because %s", name, in,
                                       value, reason));
}

// Callers may pass the results of several checks unfiltered, since those without an error drop
// out. The result is an error even when nothing is kept, and Serve turns that into 500 "Unknown
// error", so a caller has to decide on success before calling this.
lib::Error CompositeValidationError(std::vector<lib::Error> errors) {
  std::vector<lib::Error> kept;
  kept.reserve(errors.size());
  for (auto& e : errors)
    if (e) kept.push_back(std::move(e));
  return lib::MakeError<CompositeError>(std::move(kept));
}

lib::Error ValidateName(const lib::Error& err, std::string_view prefix) {
  // Without the test for an empty prefix, the name "a" would become ".a".
  if (!err || prefix.empty()) return err;
  if (auto ve = std::dynamic_pointer_cast<const ValidationError>(err.node()))
    return lib::Error(ve->Prefixed(prefix));
  // The prefix goes to the members, while the composite keeps its own message. Calls from the
  // inside out build the path: "token" named under "user_asset" and then "items.2" ends as
  // "items.2.user_asset.token". Member order is kept, so the error that Serve picks stays the
  // same.
  if (auto ce = std::dynamic_pointer_cast<const CompositeError>(err.node())) {
    std::vector<lib::Error> named;
    named.reserve(ce->errors().size());
    for (const auto& e : ce->errors()) named.push_back(ValidateName(e, prefix));
    return lib::MakeError<CompositeError>(std::move(named), ce->message());
  }
  return err;
}

namespace {
void FlattenInto(const lib::Error& err, std::vector<lib::Error>& out) {
  // A composite without members adds nothing, so composites that hold only empty composites
  // flatten to an empty list.
  if (auto ce = std::dynamic_pointer_cast<const CompositeError>(err.node())) {
    for (const auto& e : ce->errors()) FlattenInto(e, out);
    return;
  }
  out.push_back(err);
}
}  // namespace

std::vector<lib::Error> Flatten(const lib::Error& err) {
  std::vector<lib::Error> out;
  if (err) FlattenInto(err, out);
  return out;
}

lib::Error FirstError(const lib::Error& err) {
  auto all = Flatten(err);
  return all.empty() ? lib::Error() : all.front();
}

// Looks at the outermost node only and does not search its causes. A MethodNotAllowedError is
// found through its base APIError and gives 405.
std::optional<int> CodeOf(const lib::Error& err) {
  if (!err) return std::nullopt;
  const auto& node = err.node();
  if (auto p = std::dynamic_pointer_cast<const ValidationError>(node)) return p->code();
  if (auto p = std::dynamic_pointer_cast<const CompositeError>(node)) return p->code();
  if (auto p = std::dynamic_pointer_cast<const APIError>(node)) return p->code();
  return std::nullopt;
}

std::string ServedError::Body() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  // If the writer fails, the body is an empty string and the failure is not reported.
  return w.Finish().value_or(std::string());
}

ServedError Serve(const lib::Error& err) {
  ServedError out;
  lib::Error first = err;
  // A composite has a code of its own, 422, so it must be replaced by its first leaf before CodeOf
  // is asked; otherwise the list heading would be served in place of the actual failure.
  if (std::dynamic_pointer_cast<const CompositeError>(err.node())) {
    first = FirstError(err);
    // No leaf at all: status and code keep their default of 500.
    if (!first) {
      out.message = "Unknown error";
      return out;
    }
  }
  if (auto code = CodeOf(first)) {
    out.code = *code;
    // Validation codes from 600 up are no HTTP statuses. Code 602 is sent with status 422 and
    // stays 602 in the body, while 415 serves as both.
    out.status = *code < 600 ? *code : 422;
    out.message = first.Message();
    return out;
  }
  out.message = first.Text();
  return out;
}

}  // namespace lib::records
