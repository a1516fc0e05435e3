/*
 * Recognises the engine's JSON error report inside an error's text and translates its number into
 * one of the system's codes. ExtraProcessError does the strict reading, with Member finding keys
 * in any case, and MappErr looks the number up in a fixed table. Text that is not a report yields
 * nothing, which leaves the caller with the original error.
 */
#include "internal/service/face_service/process_error.h"

#include <boost/json.hpp>
#include <unordered_map>

#include "internal/pkg/error/error.h"
#include "lib/casefold/casefold.h"

namespace service::face_service {

namespace json = boost::json;
namespace perr = pkg::error;

namespace {

// Built once on first use and deliberately not freed, so lookups stay valid even during program
// exit.
const std::unordered_map<int64_t, std::string>& processErrorMap() {
  static const auto* m = new std::unordered_map<int64_t, std::string>{
      {1, perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED},
      {2, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND},
      {3, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_GREATER_THAN_ONE},
      {4, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_QUALITY_NOT_PASSED},
      {5, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_SIZE_NOT_PASSED},
      {6, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_DEGREES_NOT_PASSED},
      {7, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_MASK_NOT_PASSED},
      {8, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_RIGHT_EYE_NOT_PASSED},
      {9, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_NOSE_NOT_PASSED},
      {10, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_MOUTH_NOT_PASSED},
      {11, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_CAMERA_FOCUS_NOT_PASSED},
      {12, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_LIGHTING_NOT_PASSED},
      {13, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_COLOR_NOT_PASSED},
      {18, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_LEFT_EYE_NOT_PASSED},
      {19, perr::CODE_FACE_LOAD_SDK_OOM},
  };
  return *m;
}

// Keys match in any case; of several, the last one counts.
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* found = nullptr;
  // No early exit, so {"code":1,"CODE":2} yields 2. The pointer refers into o and lives no longer
  // than it.
  for (const auto& kv : o)
    if (lib::casefold::EqualFold(kv.key(), key)) found = &kv.value();
  return found;
}

}  // namespace

std::optional<ProcessError> ExtraProcessError(const lib::Error& err) {
  if (!err) return std::nullopt;
  // With an error code, parse does not throw on malformed text; an ordinary message simply is no
  // report.
  json::error_code ec;
  auto v = json::parse(err.Text(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  ProcessError pe;
  auto code = Member(o, "Code");
  // 4.5, "4" and numbers beyond the int64 range fail this test.
  if (!code || !code->is_int64()) return std::nullopt;
  pe.Code = code->as_int64();
  // A missing or null message leaves Message empty; another non-string type rejects the whole
  // report.
  if (auto msg = Member(o, "Message")) {
    if (msg->is_string()) {
      pe.Message = std::string(msg->as_string());
    } else if (!msg->is_null()) {
      return std::nullopt;
    }
  }
  if (pe.Code == 0) return std::nullopt;
  return pe;
}

lib::Error MappErr(const ProcessError& pe) {
  const auto& m = processErrorMap();
  auto it = m.find(pe.Code);
  // Code 2 has a row; 14 has none and takes the fallback.
  return perr::NewErrorResponse(it == m.end() ? perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED : it->second,
                                pe.Message);
}

}  // namespace service::face_service
