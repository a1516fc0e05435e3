// The card records that pass between the card enrolment, the device service
// and the hub's device client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/spec/runtime/record.h"

namespace model::bo::nfc_bo {

using spec::runtime::FieldRef;
using spec::runtime::JsonValue;
using spec::runtime::JsonWriter;

// Puts a door-access reader into card reading mode or takes it out. Every
// member may be absent; an absent one is written as null (the key is always there).
struct AccessNfcReaderMode {
  std::optional<std::string> SessionID;        // "session_id"
  std::optional<std::string> Action;           // "action": "enter" or "quit"
  std::optional<int32_t> Timeout;              // "timeout", milliseconds
  std::optional<std::string> DeviceId;         // "device_id"
  std::optional<std::string> NfcToken;         // "nfc_token": the token to write to a QX card
  std::optional<bool> ResetQxCard;             // "reset_qx_card"
  std::optional<std::string> HotelAccessData;  // "hotel_access_data"
  std::optional<std::string> UserId;           // "user_id"
  std::optional<int32_t> CardType;             // "card_type"
  std::optional<std::string> SiteID;           // "site_id"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const AccessNfcReaderMode&, const AccessNfcReaderMode&) = default;
};

}  // namespace model::bo::nfc_bo
