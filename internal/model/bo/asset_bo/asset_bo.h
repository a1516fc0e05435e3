// The common credential records of the business layer (PIN codes, licence
// plates, QR codes, visitor passes): the record the common credential service
// hands out, the full-set provisioning input and the service's requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "lib/result.h"

namespace model::bo::asset_bo {

struct AssetData {
  std::string UniqueId;
  std::chrono::system_clock::time_point CreateTime{};  // the default: the zero date-time in JSON
  std::string PlainToken;  // the decrypted value
  std::string Token;
  std::string Status;  // "active" or "non"
  std::chrono::system_clock::time_point UpdateTime{};
  std::string UserID;    // the holder; empty when free
  std::string UserType;  // the holder's subject type
  std::string Type;
  std::string Metadata;  // the stored bytes, decrypted; Base64 in JSON
  // The holder's directory record, set by the listing; never written.
  std::optional<model::bo::tovel_bo::User> User;
  std::string UserAssetUniqueID;
  std::string SiteID;        // the assignment's site
  int64_t LastActivity = 0;  // Unix seconds

  bool IsOwnerByUser() const;
  bool IsOwnerByVisitor() const;
  // The event form: unique_id, create_time, update_time and
  // user_asset_unique_id always; the rest left out when empty or 0.
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const AssetData&, const AssetData&) = default;
};

// One credential of a full-set provisioning.
struct CommonAsset {
  std::string UniqueId;     // "unique_id"
  std::string Value;        // "value"
  std::string Token;        // "token"
  std::string UserID;       // "user_id"
  std::string UserType;     // "user_type"
  std::string Status;       // "status"
  std::string Type;         // the kind; not written
  std::string NexilUserID;  // "NexilUserID"

  const std::string& GetID() const { return UniqueId; }
  // Same token, user id, kind and user type (the last ignoring case).
  bool Equal(const CommonAsset& other) const;
  // {"pin_code_length":n} for the value's length in bytes.
  std::vector<uint8_t> CreatePinCodeMeta() const;
  std::vector<uint8_t> EmptyCipherTextByte() const { return {}; }
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const CommonAsset&, const CommonAsset&) = default;
};

// The PIN metadata text for a value of length bytes: {"pin_code_length":n}.
std::string PinCodeMetadata(size_t length);

// "token" or "value"; any other text is refused by the check.
using CheckAssetExistsFieldType = std::string;
inline constexpr char kCheckFieldToken[] = "token";
inline constexpr char kCheckFieldValue[] = "value";

struct CheckAssetExistsParams {
  CheckAssetExistsFieldType FieldType;
  std::string Value;
  std::string AssetType;
};

struct UpdateCommonAssetRequest {
  std::string CredentialId;                      // "credential_id"
  std::optional<std::string> CredentialValue;    // "credential_value"
  std::optional<std::string> CredentialToken;    // "credential_token"
  std::string CredentialType;                    // "credential_type"; not used
};

// The input of the per-kind last-activity updates; each kind reads the
// members that identify its credentials.
struct UpdateCredentialLastActivityParams {
  std::string AssetType;
  std::optional<std::string> UniqueId;
  std::optional<std::string> Token;
  std::optional<std::string> TokenPrefix;
  std::optional<std::string> Value;
  std::optional<std::string> UserId;
  int64_t LastActivity = 0;  // Unix seconds
};

// Only the filters that are set apply; a UserID "0" counts as unset; SiteID
// applies only with UserType "VISITOR"; no Type lists every common kind.
struct ListRadidiRequest {
  std::optional<bool> EnablePagination;  // paging applies only when true
  int64_t Page = 0;                      // from 1
  int64_t Size = 0;
  std::optional<std::string> SortBy;     // "create_time" or "update_time"
  std::optional<std::string> SortOrder;  // "desc" for descending
  std::string Type;
  std::vector<std::string> UniqueIds;
  std::string UserID;
  std::string Token;
  std::vector<std::string> UserIds;
  std::string UserType;
  std::string Value;
  std::string SiteID;
  // Set: the holders' directory records only enrich the rows; they are asked
  // under this deadline and a failed look-up is logged and leaves them out.
  std::optional<std::chrono::milliseconds> HolderLookupTimeout;
  friend bool operator==(const ListRadidiRequest&, const ListRadidiRequest&) = default;
};

}  // namespace model::bo::asset_bo
