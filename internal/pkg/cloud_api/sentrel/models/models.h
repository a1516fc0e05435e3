// The records of the camera application's identity API: the request bodies,
// the answer bodies and the peer's error body. Required fields are optional
// values written as null when absent; fields that are not required are left
// out when empty. Integers are bounded to ±9007199254740991, which only
// Validate checks; neither sending nor reading validates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records/codec.h"

namespace pkg::cloud_api::sentrel::models {

using lib::records::FieldRef;
using lib::records::Formats;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// The bounds the peer's description puts on every integer field.
inline constexpr int64_t kMinInteger = -9007199254740991;
inline constexpr int64_t kMaxInteger = 9007199254740991;

// What every record offers besides its JSON reading, writing and Validate.
template <class T>
struct Record {
  // Always succeeds: no field of these records is read-only.
  lib::Error ContextValidate(const lib::Context&, const Formats&) const { return {}; }
  // The JSON encoding.
  lib::Result<std::string> MarshalBinary() const { return lib::records::Marshal(static_cast<const T&>(*this)); }
  // Decodes into a new record and replaces this one only when that succeeds.
  lib::Error UnmarshalBinary(std::string_view b) { return lib::records::Unmarshal(b, static_cast<T&>(*this)); }
  friend bool operator==(const Record&, const Record&) = default;
};

// The JSON encoding of a record that may be absent: nothing for none.
template <class T>
lib::Result<std::string> MarshalBinary(const T* record) {
  if (!record) return std::string();
  return record->MarshalBinary();
}

// The card enrolment's request: the camera's MAC address, and any other keys
// as they were given (written after device_mac, in sorted order).
struct PostIdentityNfcRegisterParamsBodyP0 : Record<PostIdentityNfcRegisterParamsBodyP0> {
  std::optional<std::string> DeviceMac;                   // "device_mac", required
  std::map<std::string, JsonValue> AdditionalProperties;  // every other key; empty: none

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const PostIdentityNfcRegisterParamsBodyP0&,
                         const PostIdentityNfcRegisterParamsBodyP0&) = default;
};

struct PostIdentityFingerprintRegisterBody : Record<PostIdentityFingerprintRegisterBody> {
  std::optional<std::string> DeviceMac;   // "deviceMac", required
  std::optional<int64_t> FpID;            // "fpId", required
  std::optional<std::string> SessionID;   // "sessionId", required
  std::optional<int64_t> TimeoutSeconds;  // "timeoutSeconds", required
  std::optional<std::string> UserID;      // "userId", required

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const PostIdentityFingerprintRegisterBody&,
                         const PostIdentityFingerprintRegisterBody&) = default;
};

struct PostIdentityFingerprintQuitBody : Record<PostIdentityFingerprintQuitBody> {
  std::optional<std::string> DeviceMac;  // "deviceMac", required
  std::optional<std::string> SessionID;  // "sessionId", required

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const PostIdentityFingerprintQuitBody&, const PostIdentityFingerprintQuitBody&) = default;
};

// A beacon setting of a camera.
struct PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon
    : Record<PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon> {
  std::optional<int64_t> Major;     // "major", required
  std::optional<int64_t> Minor;     // "minor", required
  std::optional<std::string> UUID;  // "uuid", required

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon&,
                         const PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon&) = default;
};
// The same shape for one camera's settings.
using PostIdentityDeviceMacConfigsParamsBodyIbeacon = PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon;

struct PostIdentityDeviceConfigsParamsBodyDevicesItems0 : Record<PostIdentityDeviceConfigsParamsBodyDevicesItems0> {
  std::optional<PostIdentityDeviceConfigsParamsBodyDevicesItems0Ibeacon> Ibeacon;  // "ibeacon", required
  std::optional<std::string> Mac;                                                  // "mac", required

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const PostIdentityDeviceConfigsParamsBodyDevicesItems0&,
                         const PostIdentityDeviceConfigsParamsBodyDevicesItems0&) = default;
};

struct PostIdentityDeviceConfigsBody : Record<PostIdentityDeviceConfigsBody> {
  // "devices", required; null items are skipped by Validate.
  std::optional<std::vector<std::optional<PostIdentityDeviceConfigsParamsBodyDevicesItems0>>> Devices;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const PostIdentityDeviceConfigsBody&, const PostIdentityDeviceConfigsBody&) = default;
};

struct PostIdentityDeviceMacConfigsBody : Record<PostIdentityDeviceMacConfigsBody> {
  std::optional<PostIdentityDeviceMacConfigsParamsBodyIbeacon> Ibeacon;  // "ibeacon", required

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const PostIdentityDeviceMacConfigsBody&, const PostIdentityDeviceMacConfigsBody&) = default;
};

// The card enrolment's answer.
struct PostIdentityNfcRegisterOKBody : Record<PostIdentityNfcRegisterOKBody> {
  std::optional<std::string> SessionID;  // "session_id", required: the session the camera opened

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const PostIdentityNfcRegisterOKBody&, const PostIdentityNfcRegisterOKBody&) = default;
};

// The enrolment result of a card session.
struct GetIdentityNfcSessionSessionIDOKBody : Record<GetIdentityNfcSessionSessionIDOKBody> {
  std::string CardV2PubKey;              // "cardV2PubKey", left out when empty
  std::optional<std::string> DeviceMac;  // "deviceMac", required
  std::optional<std::string> NfcID;      // "nfcId", required
  // "result", required: "success", "provision_failed" or "invalid_card"; any
  // other text reads and fails only Validate.
  std::optional<std::string> Result;
  std::optional<std::string> SessionID;  // "sessionId", required
  std::string SysID;                     // "sysId", left out when empty
  std::optional<std::string> Token;      // "token", required
  std::string QxCardID;                  // "qxCardId", left out when empty

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const GetIdentityNfcSessionSessionIDOKBody&,
                         const GetIdentityNfcSessionSessionIDOKBody&) = default;
};

inline constexpr std::string_view kResultSuccess = "success";
inline constexpr std::string_view kResultProvisionFailed = "provision_failed";
inline constexpr std::string_view kResultInvalidCard = "invalid_card";

// The peer's error body.
struct GenericError : Record<GenericError> {
  std::map<std::string, JsonValue> Cause;  // "cause", left out when empty; numbers as sent
  std::optional<std::string> Error;        // "error", required
  std::optional<std::string> Name;         // "name", required

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  lib::Error Validate(const Formats& formats) const;
  friend bool operator==(const GenericError&, const GenericError&) = default;
};

}  // namespace pkg::cloud_api::sentrel::models
