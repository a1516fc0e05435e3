// The error envelope that leaves the service for REST clients, its codes and
// the table that gives each code its HTTP status.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "lib/error.h"

namespace pkg::error {

using ErrorCode = std::string;

// Codes with a status other than 200.
inline constexpr char CODE_ALREADY_SETUPED[] = "CODE_ALREADY_SETUPED";
inline constexpr char CODE_PARAMS_INVALID[] = "CODE_PARAMS_INVALID";
inline constexpr char CODE_USER_RADIDI_ERROR[] = "CODE_USER_RADIDI_ERROR";
inline constexpr char CODE_NOT_EXIST[] = "CODE_NOT_EXIST";
inline constexpr char CODE_NFC_HAS_BIND_USER[] = "CODE_NFC_HAS_BIND_USER";
inline constexpr char CODE_DEVICE_NOT_FOUND[] = "CODE_DEVICE_NOT_FOUND";
inline constexpr char CODE_ASSET_HAS_BIND_USER[] = "CODE_ASSET_HAS_BIND_USER";
inline constexpr char CODE_SERVICE_UNAVAILABLE[] = "CODE_SERVICE_UNAVAILABLE";

// Codes answered with status 200: the client reads the code.
inline constexpr char CODE_DEVICE_BUSY[] = "CODE_DEVICE_BUSY";
inline constexpr char CODE_NFC_READ_SESSION_NOT_FOUND[] = "CODE_NFC_READ_SESSION_NOT_FOUND";
inline constexpr char CODE_NFC_CARD_IS_PROVISION[] = "CODE_NFC_CARD_IS_PROVISION";
inline constexpr char CODE_NFC_CARD_PROVISION_FAILED[] = "CODE_NFC_CARD_PROVISION_FAILED";
inline constexpr char CODE_NFC_CARD_INVALID[] = "CODE_NFC_CARD_INVALID";
inline constexpr char CODE_NFC_READ_POLL_TOKEN_EMPTY[] = "CODE_NFC_READ_POLL_TOKEN_EMPTY";
inline constexpr char CODE_CREDS_CARD_NAME_EXISTED[] = "CODE_CREDS_CARD_NAME_EXISTED";
inline constexpr char CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST[] = "CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST";
inline constexpr char CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED[] = "CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND[] = "CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_GREATER_THAN_ONE[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_GREATER_THAN_ONE";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_QUALITY_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_QUALITY_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_SIZE_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_SIZE_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_DEGREES_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_DEGREES_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_MASK_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_MASK_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_LEFT_EYE_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_LEFT_EYE_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_RIGHT_EYE_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_RIGHT_EYE_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_NOSE_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_NOSE_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_MOUTH_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_MOUTH_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_CAMERA_FOCUS_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_CAMERA_FOCUS_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_LIGHTING_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_LIGHTING_NOT_PASSED";
inline constexpr char CODE_DEVICE_UPLOAD_PHOTO_FACE_COLOR_NOT_PASSED[] =
    "CODE_DEVICE_UPLOAD_PHOTO_FACE_COLOR_NOT_PASSED";
inline constexpr char CODE_DEVICE_FACEID_FEATURE_EXIST[] = "CODE_DEVICE_FACEID_FEATURE_EXIST";
inline constexpr char CODE_CREDS_KEYVANE_USER_HAS_BEEN_ASSIGNED[] = "CODE_CREDS_KEYVANE_USER_HAS_BEEN_ASSIGNED";
inline constexpr char CODE_CREDS_KEYVANE_USER_ABNORMAL_STATUS_EXIST[] =
    "CODE_CREDS_KEYVANE_USER_ABNORMAL_STATUS_EXIST";
inline constexpr char CODE_FACE_LOAD_SDK_OOM[] = "CODE_FACE_LOAD_SDK_OOM";
inline constexpr char CODE_FACE_LOAD_SDK_INIT_FAILED[] = "CODE_FACE_LOAD_SDK_INIT_FAILED";
inline constexpr char CODE_FINGERPRINT_SESSION_NOT_FOUND[] = "CODE_FINGERPRINT_SESSION_NOT_FOUND";
inline constexpr char CODE_FINGERPRINT_DEVICE_OFFLINE[] = "CODE_FINGERPRINT_DEVICE_OFFLINE";
inline constexpr char CODE_FINGERPRINT_DEVICE_BUSY[] = "CODE_FINGERPRINT_DEVICE_BUSY";
inline constexpr char CODE_FINGERPRINT_REGISTRATION_TIMEOUT[] = "CODE_FINGERPRINT_REGISTRATION_TIMEOUT";
inline constexpr char CODE_FINGERPRINT_REGISTRATION_FAILED[] = "CODE_FINGERPRINT_REGISTRATION_FAILED";
inline constexpr char CODE_FINGERPRINT_CAPTURE_FAILED[] = "CODE_FINGERPRINT_CAPTURE_FAILED";
inline constexpr char CODE_FINGERPRINT_QUALITY_TOO_LOW[] = "CODE_FINGERPRINT_QUALITY_TOO_LOW";
inline constexpr char CODE_FINGERPRINT_ALREADY_EXISTS[] = "CODE_FINGERPRINT_ALREADY_EXISTS";
inline constexpr char CODE_CLOUD_UNREACHABLE[] = "CODE_CLOUD_UNREACHABLE";

// A code the table does not hold: it answers 500. CODE_NOT_EXISTS is not CODE_NOT_EXIST.
inline constexpr char CODE_NOT_EXISTS[] = "CODE_NOT_EXISTS";
// The privilege check's refusal form; the table answers it with 200.
inline constexpr char CODE_UNAUTHORIZED[] = "CODE_UNAUTHORIZED";

// The envelope {code, msg}. As an error its text is Msg alone.
class ErrorResponse : public lib::ErrorNode {
 public:
  ErrorResponse() = default;
  ErrorResponse(ErrorCode code, std::string msg) : Code(std::move(code)), Msg(std::move(msg)) {}

  std::string Text() const override { return Msg; }
  std::string Detailed() const override { return Msg; }
  std::string Message() const override { return Msg; }

  ErrorCode Code;
  std::string Msg;
};

// An ErrorResponse as an error value.
lib::Error NewErrorResponse(ErrorCode code, std::string msg);

// Code to HTTP status, built once on first use and read-only afterwards.
const std::unordered_map<ErrorCode, int>& HttpCodeM();
// The table's status for code, 500 when the table does not hold it.
int HttpStatusOf(std::string_view code);

// True when err's chain holds an ErrorResponse (the first found) whose code
// is exactly code. No error gives false.
bool CodeIs(std::string_view code, const lib::Error& err);

// {"code":...,"msg":...}; both keys are always written.
std::string ToJSON(const ErrorResponse& e);

// What leaves for the client: status and envelope (sent as application/json).
struct Answer {
  int status = 0;
  ErrorResponse envelope;
  std::string Body() const { return ToJSON(envelope); }
};
inline constexpr char kJSONContentType[] = "application/json";

// An envelope that a handler returns as its response: always status 200,
// whatever the code.
Answer WriteResponse(const ErrorResponse& e);

// What a controller raises to abandon the request: an error or a plain text.
class Raised : public std::exception {
 public:
  explicit Raised(lib::Error err);
  explicit Raised(std::string text);
  const char* what() const noexcept override { return what_.c_str(); }
  // Exactly one of these is set.
  const lib::Error* error() const { return std::get_if<lib::Error>(&value_); }
  const std::string* text() const { return std::get_if<std::string>(&value_); }

 private:
  std::variant<lib::Error, std::string> value_;
  std::string what_;
};

// The answer to a raised value: the envelope in its chain with the table's
// status; otherwise CODE_USER_RADIDI_ERROR with the error's text (or the
// plain text) and status 500.
Answer ResolveRaised(const lib::Error& err);
Answer ResolveRaised(std::string_view text);
Answer ResolveRaised(const Raised& raised);

}  // namespace pkg::error
