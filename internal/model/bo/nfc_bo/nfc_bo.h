// The card records of the card service, the card enrolment, the device
// service and the hub's device client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/data/model/user_asset_record.h"
#include "internal/model/bo/http_bo/http_bo.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/pkg/valuer/valuer.h"
#include "internal/spec/models/visitor_info.h"
#include "lib/records/datetime.h"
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

// A card as the card service hands it out and as the card events carry it.
// Every key but unique_id, create_time and update_time is left out of the
// JSON when empty; User and Visitor are never written.
struct NfcData {
  std::string UniqueId;       // "unique_id"
  std::string AccData;        // "acc_data"
  std::string AccDataStatus;  // "acc_data_status"
  std::string Alias;          // "alias"
  std::chrono::system_clock::time_point CreateTime{};  // "create_time"
  std::string DisplayID;      // "display_id": the stored number plus 100000
  int64_t LastActivity = 0;   // "last_activity", Unix seconds
  bool NeedProvision = false; // "need_provision"
  std::string QxCardPubKey;   // "qx_card_pub_key"
  std::string NfcID;          // "nfc_id"
  std::string PlainToken;     // "plain_token"
  std::string RestoreToken;   // "restore_token"
  std::string Status;         // "status": the state's name
  std::string SysID;          // "sys_id"
  std::string Token;          // "token"
  std::string QxCardID;       // "qx_card_id"
  std::chrono::system_clock::time_point UpdateTime{};  // "update_time"
  std::string UserID;         // "user_id"
  std::string UserType;       // "user_type"
  std::string SiteID;         // "site_id"
  std::string CardFormat;     // "card_format"
  std::string CardNumber;     // "card_number"
  std::string FacilityCode;   // "facility_code"
  std::string RawData;        // "raw_data"
  std::optional<model::bo::tovel_bo::User> User;         // never written
  std::optional<spec::models::VisitorInfo> Visitor;      // never written
  std::string Source;         // "source"
  std::string DeviceId;       // "device_id"

  bool IsEasyProvisionMode() const { return NeedProvision || !QxCardPubKey.empty(); }
  std::string GetCardType() const { return QxCardID.empty() ? "id_card" : "qx_card"; }

  void WriteJSON(JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const NfcData&, const NfcData&) = default;
};

// The input of card creation.
struct CreateNfcRequest {
  std::string Alias;
  std::string AssetID;  // the unique id to give the card; empty: a new one
  bool NeedProvision = false;
  std::string NfcID;
  std::string PlainToken;
  std::string SysID;
  std::string Token;
  std::string QxCardID;
  std::string QxCardPubKey;
  std::optional<int64_t> DisplayID;  // a stored display number
  std::optional<std::string> CardFormat;
  std::optional<std::string> CardNumber;
  std::optional<std::string> FacilityCode;
  std::optional<std::string> RawData;
  std::string Source;
  std::string DeviceId;
  friend bool operator==(const CreateNfcRequest&, const CreateNfcRequest&) = default;
};

// A partial update of one card: an absent member is left as it is.
struct UpdateNfcParams {
  std::string AccDataStatus;  // "accDataStatus"; not applied by the card update
  std::optional<std::string> Alias;
  std::optional<int64_t> LastActivity;
  std::optional<std::string> NfcID;
  std::optional<std::string> RestoreToken;
  std::optional<std::string> Status;  // a state name
  std::optional<std::string> UserId;
  std::optional<std::string> UserType;
  std::optional<std::string> AssetId;  // the card's new unique id
  std::optional<std::string> QxCardPubKey;
  std::optional<bool> NeedProvision;
  std::optional<std::string> QxCardId;
  std::optional<std::string> SysId;
  std::optional<bool> AllowDupAlias;
  std::optional<int64_t> DisplayId;  // a stored display number
  std::optional<std::string> NewNFCToken;
  std::optional<std::string> CardFormat;
  std::optional<std::string> CardNumber;
  std::optional<std::string> FacilityCode;
  std::optional<std::string> RawData;

  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const UpdateNfcParams&, const UpdateNfcParams&) = default;
};

struct DeleteNfcOption {
  bool HardDelete = false;  // remove the rows instead of marking them deleted
};

struct UpdateNfcLastActivityParams {
  std::optional<std::string> Token;        // "token"
  std::optional<std::string> TokenPrefix;  // "token_prefix"
  std::optional<std::string> UserId;       // "user_id"
  int64_t LastActivity = 0;                // "last_activity", Unix seconds
};

// A card as a peer sends it (provisioning, reading results, the import).
struct UserNfc {
  std::string Token;
  std::string UserId;
  std::string UserName;
  std::string UserType;
  std::string SiteID;
  int64_t Status = 0;
  std::string QxCardId;
  std::string AccDataStatus;
  pkg::valuer::CipherText AccData;
  std::string SysId;
  std::string Alias;
  int64_t LastActivity = 0;
  std::string PreviousUserId;
  std::string PreviousUserType;
  std::string PlainToken;
  std::string NfcId;
  std::string UniqueId;
  std::optional<bool> NeedProvision;
  std::optional<std::string> QxCardPubKey;
  std::string DisplayId;  // the shown display id

  // The card's key in provisioning: its token.
  const std::string& GetID() const { return Token; }
  // The stored display number of DisplayId; 0 for no number or one of 100000 or less.
  int64_t GetDisplayId() const;
  friend bool operator==(const UserNfc&, const UserNfc&) = default;
};
using UserNfcs = std::vector<UserNfc>;

// One change of a card before it is stored as a change record.
struct NfcRecord {
  std::string UserId;
  std::string UserName;
  std::string UniqueId;
  std::string Token;
  int64_t ToStatus = 0;
  int64_t FromStatus = 0;
  std::string Action;
  std::string ActorId;
  std::string ActorName;
  std::string Alias;
  std::chrono::system_clock::time_point CreateTime{};
  std::string UserType;
  std::string SiteID;
  std::string Source;
  std::string DeviceId;

  // Fills the record from the card before (from) and after (to) the change:
  // "unbind" names the subject of from, every other action that of to.
  void SetChanges(const std::string& actorId, const std::string& action, const NfcData& from, const NfcData& to);
  // The change-record row (kind "nfc"); times are left to the row's defaults.
  data::model::UserAssetRecord ToModel() const;
};
using NfcRecords = std::vector<NfcRecord>;

// The display id offset: a stored number n is shown as n + 100000.
inline constexpr int64_t kDisplayIdOffset = 100000;
std::string ShownDisplayId(int64_t stored);
// The API date-time of a card time; the unset time is the zero date-time.
lib::records::DateTime ApiTime(std::chrono::system_clock::time_point t);

// The filters, paging and sorting of the card listing; a filter applies
// only when set (texts non-empty, lists non-empty, flags true).
struct ListNfcRequest {
  bool QueryUserDetail = false;  // add each card's user or visitor
  std::string Alias;             // the alias contains it, any letter case
  std::string CardType;          // "qx_card" or "id_card"
  std::string DisplayID;         // selects nothing
  std::optional<bool> EnablePagination;
  bool IncludeAccData = false;
  bool NeedProvision = false;  // assigned cards with access data "expired" or "invalid"
  std::string NfcID;           // selects nothing
  bool OnlyDisable = false;    // selects nothing
  int64_t Page = 0;
  std::string SearchCondition;  // display id, alias, nfc id or the holder's name
  int64_t Size = 0;
  std::optional<std::string> SortBy;     // "create_time", "update_time", "last_activity"
  std::optional<std::string> SortOrder;  // "desc"; anything else ascending
  std::string Status;                    // a state name
  std::string Token;
  std::vector<std::string> Tokens;
  std::string QxCardID;
  std::vector<std::string> UniqueIds;
  std::string UserID;
  std::vector<std::string> UserIds;
  std::string UserType;
  std::optional<std::string> SiteID;  // applies only with UserType "VISITOR"
  std::vector<std::string> NfcIds;
  friend bool operator==(const ListNfcRequest&, const ListNfcRequest&) = default;
};

// The cards of a listing with its paging values.
struct ListNfcResult {
  std::vector<NfcData> Nfcs;
  model::bo::http_bo::PageParams Page;
};

}  // namespace model::bo::nfc_bo
