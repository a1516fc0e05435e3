/*
 * Builds error envelopes, maps their codes to HTTP statuses and turns a raised value into the
 * answer sent to the client. A raised value goes through ResolveRaised, which looks for an
 * envelope in the error chain and takes its status from the table, or falls back to a 500. An
 * envelope returned by a handler goes through WriteResponse and skips the table.
 */
#include "internal/pkg/error/error.h"

#include "lib/json_text.h"

namespace pkg::error {

namespace {

void AppendJSONString(std::string& out, std::string_view s) { lib::AppendJsonString(out, s); }

}  // namespace

lib::Error NewErrorResponse(ErrorCode code, std::string msg) {
  return lib::MakeError<ErrorResponse>(std::move(code), std::move(msg));
}

// The local static is initialised once, even when several threads make the first call together. A
// code with no row here still works but answers 500, so a new code meant for another status needs
// a row.
const std::unordered_map<ErrorCode, int>& HttpCodeM() {
  static const std::unordered_map<ErrorCode, int> table = {
      {CODE_ALREADY_SETUPED, 409},
      {CODE_PARAMS_INVALID, 400},
      {CODE_USER_RADIDI_ERROR, 500},
      {CODE_NOT_EXIST, 404},
      {CODE_NFC_HAS_BIND_USER, 409},
      {CODE_DEVICE_NOT_FOUND, 404},
      {CODE_ASSET_HAS_BIND_USER, 409},
      {CODE_SERVICE_UNAVAILABLE, 503},

      {CODE_DEVICE_BUSY, 200},
      {CODE_NFC_READ_SESSION_NOT_FOUND, 200},
      {CODE_NFC_CARD_IS_PROVISION, 200},
      {CODE_NFC_CARD_PROVISION_FAILED, 200},
      {CODE_NFC_CARD_INVALID, 200},
      {CODE_NFC_READ_POLL_TOKEN_EMPTY, 200},
      {CODE_CREDS_CARD_NAME_EXISTED, 200},
      {CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST, 200},
      {CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_GREATER_THAN_ONE, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_QUALITY_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_SIZE_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_DEGREES_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_MASK_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_LEFT_EYE_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_RIGHT_EYE_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_NOSE_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_MOUTH_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_CAMERA_FOCUS_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_LIGHTING_NOT_PASSED, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_COLOR_NOT_PASSED, 200},
      {CODE_DEVICE_FACEID_FEATURE_EXIST, 200},
      {CODE_CREDS_KEYVANE_USER_HAS_BEEN_ASSIGNED, 200},
      {CODE_CREDS_KEYVANE_USER_ABNORMAL_STATUS_EXIST, 200},
      {CODE_FACE_LOAD_SDK_OOM, 200},
      {CODE_FACE_LOAD_SDK_INIT_FAILED, 200},
      {CODE_FINGERPRINT_SESSION_NOT_FOUND, 200},
      {CODE_FINGERPRINT_DEVICE_OFFLINE, 200},
      {CODE_FINGERPRINT_DEVICE_BUSY, 200},
      {CODE_FINGERPRINT_REGISTRATION_TIMEOUT, 200},
      {CODE_FINGERPRINT_REGISTRATION_FAILED, 200},
      {CODE_FINGERPRINT_CAPTURE_FAILED, 200},
      {CODE_FINGERPRINT_QUALITY_TOO_LOW, 200},
      {CODE_FINGERPRINT_ALREADY_EXISTS, 200},
      {CODE_CLOUD_UNREACHABLE, 200},
      // The refusal form clients read from the privilege check.
      {CODE_UNAUTHORIZED, 200},
  };
  return table;
}

int HttpStatusOf(std::string_view code) {
  const auto& table = HttpCodeM();
  // The map is keyed by std::string, so the view is copied for the lookup.
  auto it = table.find(std::string(code));
  return it == table.end() ? 500 : it->second;
}

bool CodeIs(std::string_view code, const lib::Error& err) {
  auto resp = lib::As<ErrorResponse>(err);
  // The null check comes first because a chain without an envelope gives no object to read.
  return resp && resp->Code == code;
}

std::string ToJSON(const ErrorResponse& e) {
  std::string out = "{\"code\":";
  // The helper writes the surrounding quotes and the escapes, so only the keys and punctuation are
  // spelled out here.
  AppendJSONString(out, e.Code);
  out += ",\"msg\":";
  AppendJSONString(out, e.Msg);
  out += '}';
  return out;
}

Answer WriteResponse(const ErrorResponse& e) { return Answer{200, e}; }

// The text is stored at construction because what() is noexcept and returns a pointer, which must
// stay valid as long as the exception does.
Raised::Raised(lib::Error err) : value_(err), what_(err.Text()) {}
// value_ is declared before what_ and so is initialised first: it copies text before what_ moves
// from it. Swapping the two members would leave value_ reading a moved-from string.
Raised::Raised(std::string text) : value_(text), what_(std::move(text)) {}

Answer ResolveRaised(const lib::Error& err) {
  // Text added by wrapping is dropped here: "scan" around a CODE_DEVICE_NOT_FOUND envelope with
  // "no reader" answers 404 and "no reader". The fallback below keeps the full text instead.
  if (auto resp = lib::As<ErrorResponse>(err)) return Answer{HttpStatusOf(resp->Code), *resp};
  return Answer{500, ErrorResponse(CODE_USER_RADIDI_ERROR, err.Text())};
}

Answer ResolveRaised(std::string_view text) {
  return Answer{500, ErrorResponse(CODE_USER_RADIDI_ERROR, std::string(text))};
}

Answer ResolveRaised(const Raised& raised) {
  // A null error means the variant holds the text, so the dereference below is valid.
  if (const auto* err = raised.error()) return ResolveRaised(*err);
  return ResolveRaised(std::string_view(*raised.text()));
}

}  // namespace pkg::error
