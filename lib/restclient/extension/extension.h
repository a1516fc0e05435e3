// The {code, msg, data} answer envelope that most JSON peers use, read on top
// of the REST client: a client installs the three middlewares once, and each of
// its calls then only sets a result target and gets either the decoded `data`
// or a coded error named by the peer's code.
//
//   client.OnBeforeRequest(RestWrapResult2(rule))
//         .OnAfterResponse(RestParseResult(logger))
//         .OnAfterResponse(RestErrorIfRespIsError(logger));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/errors/errors.h"
#include "lib/logger/logger.h"
#include "lib/restclient/client.h"
#include "lib/result.h"

namespace lib::restclient::extension {

using lib::errors::CodeValue;

inline constexpr int64_t CodeSuccessInt = 1;
inline constexpr char CodeSuccessStr[] = "SUCCESS";
// "STATUS_ERROR", "http status error": an answer with a status of 400 or more.
const lib::errors::CodePtr& CodeStatusError();
// "CODE_UNMARSHAL_FAILED", "unmarshal failed": an answer that cannot be read.
const lib::errors::CodePtr& CodeUnmarshalFailed();

// A success rule over the envelope's code: a text (a string code) or an integer.
using IsSuccessfulFunc = std::function<bool(const CodeValue& code)>;

// The integer CodeSuccessInt or the text CodeSuccessStr (byte for byte); any
// other value or kind fails.
bool DefaultIsSuccessful(const CodeValue& code);

// One answer's envelope. Made by WrapResult2 with the caller's own target,
// filled by UnmarshalJSON, judged by the response middlewares.
class CodeResult {
 public:
  bool isStrCode = false;  // `code` was a JSON string
  int64_t codeI = 0;       // the code when it was not a string
  std::string codeS;       // the code when it was a string, escapes as written
  std::string msg;
  Target data;  // the caller's result target; may be empty
  // Every other top-level key with its value's JSON text.
  std::map<std::string, std::string, std::less<>> unknowns;
  // The client's success rule (set by WrapResult2); DefaultIsSuccessful when none.
  IsSuccessfulFunc isSuccessful;

  // The success rule applied to codeS when isStrCode, else to codeI.
  bool IsSuccessful() const;

  // Fills the record from the raw answer body. A text that is not JSON fails
  // with the JSON reader's own error; one that is not an object, a `msg` that
  // is not a string (or null) or a `data` that does not fit the target fail
  // with CodeUnmarshalFailed; a missing `code` fails with "no code". A string
  // code is kept verbatim; any other code reads as a plain decimal integer
  // (clamped to 64 bits), and as 0 when it is not one. Without a target `data`
  // is skipped unread.
  lib::Error UnmarshalJSON(std::string_view raw);

  // The code: a text when isStrCode, else the integer.
  CodeValue GetCode() const;
  const Target& GetData() const { return data; }
  const std::map<std::string, std::string, std::less<>>& GetUnknowns() const { return unknowns; }
  // The unknown key's value as an integer; a missing key or a value that is
  // not one fails with CodeUnmarshalFailed "unmarshal failed".
  lib::Result<int> GetUnknownInt(std::string_view key) const;
  lib::Result<int64_t> GetUnknownInt64(std::string_view key) const;
  // The coded error of the envelope: a StringCode named codeS, or an IntCode
  // of codeI, each described by msg, with the message msg and no source.
  lib::Error ToCodeError() const;
  // The same code with the message msg and the given source.
  lib::Error ToCodeErrorWithSource(std::string source) const;
  // The text of ToCodeError's result.
  std::string Error() const;
};
using CodeResultPtr = std::shared_ptr<CodeResult>;

// A new envelope record holding data, whose IsSuccessful applies isSuccessful
// to codeS when the code was a string and to codeI otherwise.
CodeResultPtr WrapResult2(Target data, IsSuccessfulFunc isSuccessful);
// The record as a request's result target (decoded by its UnmarshalJSON).
Target AsTarget(CodeResultPtr result);
// The envelope record a result target holds, or null.
CodeResult* CodeResultOf(const Target& target);

// The status of an answer with a status of 400 or more, and its body. Its text
// is "[status] body".
class statusError final : public lib::ErrorNode {
 public:
  statusError(int status, std::string body);
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

 private:
  int status_;
  std::string body_;
};
lib::Error NewStatusError(int status, std::string body);

// Request step: wraps the request's result target (which may be empty) into a
// CodeResult with the rule; a target that already is one (a retry) stays.
RequestMiddleware RestWrapResult2(IsSuccessfulFunc isSuccessful);
// RestWrapResult2 with DefaultIsSuccessful.
RequestMiddleware RestWrapResult();

// Response step for answers below 400 whose target is a CodeResult: a code
// that fails the rule gives ToCodeError (logged "<method> failed, <error>");
// otherwise the target becomes the caller's own again.
ResponseMiddleware RestParseResult(lib::logger::LoggerPtr logger);
// Response step for answers of 400 or more: CodeStatusError with the message
// "http status: <status>" around NewStatusError (logged "<method> failed,
// Wrong status <status>: <body>").
ResponseMiddleware RestErrorIfRespIsError(lib::logger::LoggerPtr logger);

}  // namespace lib::restclient::extension
