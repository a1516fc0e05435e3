// The device records that the hub, the platform and the enrolment commands
// share (one reader device or camera), and the e-mail, push and invitation
// records, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/spec/models/device_type.h"
#include "internal/spec/models/site_info.h"
#include "lib/records/record.h"

namespace model::bo::device_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// The settings key whose values "in" and "out" mark a door's entry and exit reader.
inline constexpr char kDoorEntryMethodKey[] = "door_entry_method";

// One device setting.
struct DeviceConfig {
  std::string DeviceId;  // "device_id", left out when empty
  std::string Key;       // "key"
  std::string Value;     // "value"
  std::string Tag;       // "tag", left out when empty
  std::string Name;      // "name", left out when empty
  std::string Source;    // "source", left out when empty

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// A device's settings, in the order the peer sent them.
struct DeviceConfigs : std::vector<DeviceConfig> {
  using std::vector<DeviceConfig>::vector;

  // The first setting whose key equals key exactly; null when there is none.
  const DeviceConfig* GetConfigByKey(std::string_view key) const;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
};

// The picture addresses of a device model by size; each left out when empty.
struct Images {
  std::string Xs, S, M, L, Xl, Xxl, Base;  // "xs", "s", "m", "l", "xl", "xxl", "base"
  std::vector<std::string> Animation;      // "animation"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Images&, const Images&) = default;
};

// One reader device or camera. Absent optionals are written as null; the
// site's keys stand at the top level of the object.
struct Device {
  std::string UniqueId;                      // "unique_id"
  std::string Name;                          // "name"
  std::string Alias;                         // "alias"
  spec::models::DeviceType DeviceType;       // "device_type"
  std::string Model;                         // "model", left out when empty
  std::string ConnectedQxhId;                // "connected_qxh_id"
  std::string LocationId;                    // "location_id"
  std::string LocationName;                  // "location_name"
  std::optional<std::string> Firmware;       // "firmware"
  std::optional<std::string> Version;        // "version"
  std::optional<std::string> Ip;             // "ip"
  std::optional<std::string> Mac;            // "mac"
  std::optional<std::string> HwType;         // "hw_type"
  std::optional<int64_t> StartTime;          // "start_time"
  std::optional<int64_t> LastSeen;           // "last_seen"
  std::optional<bool> SecurityCheck;         // "security_check"
  std::optional<std::string> Source;         // "source": the managing application
  std::optional<std::string> BomRev;         // "bom_rev"
  std::optional<std::string> Guid;           // "guid"
  std::optional<bool> NeedAdvisory;          // "need_advisory"
  DeviceConfigs Configs;                     // "configs", left out when empty
  device_bo::Images Images;                  // "images"
  bool IsConnected = false;                  // "is_connected"
  std::optional<spec::models::SiteInfo> Site;  // "site_icon", "site_id", "site_name" at the top level

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Device&, const Device&) = default;
};

using Devices = std::vector<Device>;

// An e-mail through the peer's mail template.
struct SendEmailParam {
  std::string Email;     // "email"
  std::string Template;  // "template": the peer's template name
  JsonValue Args;        // "args": the template's arguments, built by the caller

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const SendEmailParam&, const SendEmailParam&) = default;
};

struct PushNotificationParam {
  std::string EventType;             // "event_type"
  JsonValue EventParams;             // "event_params", built by the caller
  std::vector<std::string> UserIds;  // "user_ids", null when empty
  std::string MacHash;               // "mac_hash"
  std::string Title;                 // "title"
  std::string Body;                  // "body"
  std::string ClickAction;           // "click_action"
  std::string Source;                // "source"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const PushNotificationParam&, const PushNotificationParam&) = default;
};

struct InvitationLink {
  std::string Id;              // "id"
  std::string Link;            // "link"
  std::string StandardIdHash;  // "standard_id_hash"
  std::string Code;            // "code"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const InvitationLink&, const InvitationLink&) = default;
};

}  // namespace model::bo::device_bo
