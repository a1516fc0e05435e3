// The errors of the API runtime: coded errors, validation errors with their
// dotted names, composite errors, and how the first of them is served.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace lib::records {

inline constexpr int kCompositeErrorCode = 422;
inline constexpr int kInvalidTypeCode = 601;
inline constexpr int kRequiredFailCode = 602;
inline constexpr int kEnumFailCode = 606;
inline constexpr int kMaxFailCode = 608;
inline constexpr int kMinFailCode = 609;

inline constexpr std::string_view kValidationFailureList = "validation failure list";

// An error with an API code and a message (a parse failure, a refused media type).
class APIError : public lib::ErrorNode {
 public:
  APIError(int code, std::string message) : ErrorNode(std::move(message)), code_(code) {}
  int code() const { return code_; }
  std::string Text() const override { return message_; }

 private:
  int code_;
};

// A failed check of one value: its code, its (dotted) name, where it was
// ("body", "query", "header"), the offending value and, for an enumeration,
// the allowed values. The message begins with the name.
class ValidationError : public lib::ErrorNode {
 public:
  ValidationError(int code, std::string name, std::string in, std::string value,
                  std::vector<std::string> values, std::string message);

  int code() const { return code_; }
  const std::string& name() const { return name_; }
  const std::string& in() const { return in_; }
  const std::string& value() const { return value_; }
  const std::vector<std::string>& values() const { return values_; }
  std::string Text() const override { return message_; }

  // A copy named under prefix: an empty name becomes prefix, any other name
  // prefix.name; the message gets the same in front.
  std::shared_ptr<const ValidationError> Prefixed(std::string_view prefix) const;

 private:
  int code_;
  std::string name_;
  std::string in_;
  std::string value_;
  std::vector<std::string> values_;
};

// Several errors as one, code 422. Its text is the message, a colon and each
// member's text on a line of its own (the message alone without members).
class CompositeError : public lib::ErrorNode {
 public:
  explicit CompositeError(std::vector<lib::Error> errors,
                          std::string message = std::string(kValidationFailureList));

  int code() const { return kCompositeErrorCode; }
  const std::vector<lib::Error>& errors() const { return errors_; }
  std::string Text() const override;
  std::span<const lib::Error> Causes() const override { return errors_; }

 private:
  std::vector<lib::Error> errors_;
};

// A refused method: 405 and the methods the path has, for the Allow header.
class MethodNotAllowedError : public APIError {
 public:
  MethodNotAllowedError(std::string method, std::vector<std::string> allowed);
  const std::vector<std::string>& allowed() const { return allowed_; }

 private:
  std::vector<std::string> allowed_;
};

lib::Error NewAPIError(int code, std::string message);
// 405 "method <m> is not allowed, but [<a>,<b>] are".
lib::Error MethodNotAllowed(std::string method, std::vector<std::string> allowed);
// 404 "path <p> was not found".
lib::Error NotFound(std::string_view path);
// 415 "unsupported media type "<type>", only [a b] are allowed".
lib::Error InvalidContentType(std::string_view type, std::span<const std::string> allowed);
// 406 "unsupported media type requested, only [a b] are available".
lib::Error InvalidResponseFormat(std::span<const std::string> available);
// 500 "no consumer registered for <type>".
lib::Error NoConsumer(std::string_view type);
// 602 "<name> in <in> is required".
lib::Error Required(std::string_view name, std::string_view in = "body");
// 606 "<name> in <in> should be one of [a b c]".
lib::Error EnumFail(std::string_view name, std::string_view in, std::string_view value,
                    std::span<const std::string_view> allowed);
// 609 "<name> in <in> should be greater than or equal to <min>".
lib::Error ExceedsMinimum(std::string_view name, std::string_view in, int64_t min, int64_t value);
// 608 "<name> in <in> should be less than or equal to <max>".
lib::Error ExceedsMaximum(std::string_view name, std::string_view in, int64_t max, int64_t value);
// 601 "<name> in <in> must be of type <type>: "<value>"".
lib::Error InvalidType(std::string_view name, std::string_view in, std::string_view type,
                       std::string_view value);
// 400 "parsing <name> <in> from "<value>" failed, because <reason>".
lib::Error ParseError(std::string_view name, std::string_view in, std::string_view value,
                      std::string_view reason);
// A composite "validation failure list" of the errors (empty ones dropped).
lib::Error CompositeValidationError(std::vector<lib::Error> errors);

// Names err under prefix: a validation error as ValidationError::Prefixed, a
// composite by naming each member (recursively); other errors stay as they are.
lib::Error ValidateName(const lib::Error& err, std::string_view prefix);

// The errors of err with every composite replaced by its members, recursively,
// in order; a non-composite error gives itself.
std::vector<lib::Error> Flatten(const lib::Error& err);
// The first of Flatten(err), or no error.
lib::Error FirstError(const lib::Error& err);
// The code of an API error, a validation error or a composite.
std::optional<int> CodeOf(const lib::Error& err);

// What the API's error writer answers for an error.
struct ServedError {
  int status = 500;
  int code = 500;
  std::string message;
  // {"code":<code>,"message":"<message>"}
  std::string Body() const;
};
// The first error of the flattened composite: a coded one answers with its
// code (status = code below 600, else 422); an empty composite gives 500
// "Unknown error"; any other error 500 with its text.
ServedError Serve(const lib::Error& err);

}  // namespace lib::records
