// The hub's own records that its device client reads and sends: the access
// configuration, the hub's information and a user-asset change event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/records/record.h"

namespace service::brellin_service::api {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

struct NfcSettings {
  bool AllowThirdPartyNfcCards = false;  // "allow_third_party_nfc_cards"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const NfcSettings&, const NfcSettings&) = default;
};

struct PinSettings {
  int64_t PinCodeLength = 0;       // "pin_code_length"
  std::string PinCodeLengthType;   // "pin_code_length_type", left out when empty ("fixed_length")

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const PinSettings&, const PinSettings&) = default;
};

// The door-access configuration the hub keeps; each part left out when absent.
struct AccessGlobalConfig {
  std::optional<api::NfcSettings> NfcSettings;  // "nfc_settings"
  std::optional<api::PinSettings> PinSettings;  // "pin_settings"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const AccessGlobalConfig&, const AccessGlobalConfig&) = default;
};

// Texts each left out when empty.
struct VyrneBuild {
  std::string BuildTime;  // "build_time"
  std::string Commit;     // "commit"
  std::string Version;    // "version"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const VyrneBuild&, const VyrneBuild&) = default;
};

// Texts each left out when empty.
struct VyrneOrganization {
  std::string OrgDomain;  // "org_domain"
  std::string OrgIcon;    // "org_icon"
  std::string OrgId;      // "org_id"
  std::string OrgName;    // "org_name"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const VyrneOrganization&, const VyrneOrganization&) = default;
};

// The hub's information.
struct VyrneInfo {
  std::optional<VyrneBuild> Build;                // "build", left out when absent
  std::string DepAgentVersion;                    // "dep_agent_version", left out when empty
  std::vector<std::string> Features;              // "features"
  bool IsSetup = false;                           // "is_setup"
  std::optional<VyrneOrganization> Organization;  // "organization", left out when absent
  std::string UpdateChannel;                      // "update_channel", left out when empty
  std::string UserAgent;                          // "user_agent", left out when empty

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const VyrneInfo&, const VyrneInfo&) = default;
};

// A user-asset change announced to the hub.
struct PostUserRadidiEvent {
  std::optional<JsonValue> EventData;  // "event_data", left out when absent
  std::string EventType;               // "event_type"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const PostUserRadidiEvent&, const PostUserRadidiEvent&) = default;
};

}  // namespace service::brellin_service::api
