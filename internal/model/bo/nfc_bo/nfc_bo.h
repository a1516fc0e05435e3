// The card records that pass between the card enrolment, the device service
// and the hub's device client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/records/record.h"

namespace model::bo::nfc_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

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

// A card as the card listing hands it out. The NFC cards subsystem completes
// it with its other members and its JSON form.
struct NfcData {
  std::string UniqueId;
  std::string UserID;
  std::string UserType;
  std::string Token;
  std::string PlainToken;
  std::string Status;  // the state's name: "assigned", "pending", ...
  std::string AccData;
  std::string AccDataStatus;
  std::string Alias;
  std::string SysID;
  std::string QxCardID;
  std::string NfcID;
  std::string DisplayID;
  bool NeedProvision = false;
  std::string QxCardPubKey;
  std::chrono::system_clock::time_point CreateTime{};
  std::chrono::system_clock::time_point UpdateTime{};
  int64_t LastActivity = 0;  // Unix seconds
  friend bool operator==(const NfcData&, const NfcData&) = default;
};

// The filters of the card listing that its callers here set; an empty one
// does not apply. The NFC cards subsystem completes it with paging, sorting
// and its other filters.
struct ListNfcRequest {
  std::string UserType;
  std::string UserID;
  std::optional<std::string> SiteID;  // applies only with UserType "VISITOR"
  std::vector<std::string> UniqueIds;
  std::string Status;  // a state name
  bool IncludeAccData = false;
  friend bool operator==(const ListNfcRequest&, const ListNfcRequest&) = default;
};

}  // namespace model::bo::nfc_bo
