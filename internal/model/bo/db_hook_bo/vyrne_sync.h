// The change capture's sync records for the Vyrne agent: what each captured
// credential looks like in the agent's sync body. Apart from the agent
// client's and the API's records of the same names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/data/model/user_asset_keyvane.h"
#include "lib/records/datetime.h"
#include "lib/records/json.h"

namespace model::bo::db_hook_bo::vyrne_sync {

// An assignment row.
struct UserAsset {
  std::string ID;
  std::string AssetID;
  std::string UserID;
  std::string UserType;
  std::string Type;
  std::string Metadata;  // the object's JSON text; empty: null
  bool Deleted = false;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

struct UserAssetNfc {
  std::string ID;
  std::string Token;
  int64_t Status = 0;
  std::string PlainToken;
  std::string NfcID;
  std::string QxCardID;
  std::string AccDataStatus;
  std::string AccData;
  bool NeedProvision = false;
  int64_t LastActivity = 0;
  std::string Alias;
  std::string SysID;
  std::string RestoreToken;
  std::string QxCardPubKey;
  int64_t DisplayID = 0;
  bool Deleted = false;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

struct UserAssetFace {
  std::string ID;
  std::string Token;  // left out when empty
  std::string Feature;
  std::string ResourcePath;  // left out when empty
  bool Deleted = false;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

struct UserAssetFingerprint {
  std::string ID;
  std::string Data;
  int64_t FpID = 0;
  int64_t LastActivity = 0;
  bool Deleted = false;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

// The pairs: either half null when absent.
struct UserNfcSyncPayload {
  std::optional<UserAsset> Asset;
  std::optional<UserAssetNfc> AssetNfc;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

struct UserFaceSyncPayload {
  std::optional<UserAsset> Asset;
  std::optional<UserAssetFace> AssetFace;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

struct UserFingerprintSyncPayload {
  std::optional<UserAsset> Asset;
  std::optional<UserAssetFingerprint> AssetFingerprint;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

// A PIN code; status and the texts are left out when zero or empty.
struct PinCodeSyncPayload {
  int64_t Status = 0;
  std::string Token;
  std::string Value;
  std::string UniqueID;
  std::string UserID;
  std::string UserType;
  bool Deleted = false;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

// A licence plate, in the PIN code's form.
struct LPRSyncPayload : PinCodeSyncPayload {};

struct KeyvaneSyncPayload {
  std::string ID;
  std::string UserID;
  std::string UserStatus;
  std::optional<lib::records::DateTime> ActivatedAt;  // left out when absent
  std::optional<lib::records::DateTime> ExpiredAt;    // left out when absent
  std::string AccessInstanceID;
  std::string OrganizationType;
  std::string Status;
  std::string PreviousStatus;  // left out when empty
  std::string CardName;
  std::string CardID;
  std::string CardType;
  std::optional<data::model::CardConfig> CardConfig;  // null when absent
  data::model::Bundles Bundles;
  std::string UserEmail;
  std::string AssignConsoleID;
  lib::records::DateTime LastActivity;
  lib::records::DateTime CreatedAt;
  lib::records::DateTime UpdatedAt;
  bool Deleted = false;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

}  // namespace model::bo::db_hook_bo::vyrne_sync
