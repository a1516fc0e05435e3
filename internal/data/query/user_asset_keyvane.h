// The typed table object of `user_radidi_keyvane`.
#pragma once

#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/query/table_object.h"

namespace data::query {

// Ties the columns of the table that model::UserAssetKeyvane names to typed handles: plain strings
// and times, two CipherText columns, and three columns whose value types come from the model.
class userAssetKeyvane : public TableObject<userAssetKeyvane, model::UserAssetKeyvane> {
  friend TableObject;
 public:
  explicit userAssetKeyvane(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::UserAssetKeyvane::TableName());
  }

  Field ALL;
  // A signed Int, where userAsset and userAssetFace use Uint for their id; the handle type has to
  // follow this table's own model.
  Int ID;
  String UniqueID;
  String UserId;
  String UserStatus;
  Time ActivatedAt;
  Time ExpiredAt;
  String AccessInstanceId;
  String OrganizationType;
  String Status;
  String PreviousStatus;
  // CipherText, while CardId and CardType next to it are plain strings.
  Generic<pkg::valuer::CipherText> CardName;
  String CardId;
  String CardType;
  // The model:: prefix keeps the value type apart from the member of the same name; Bundles and
  // EncryptData below need it too.
  Generic<model::CardConfig> CardConfig;
  Generic<model::Bundles> Bundles;
  Generic<model::EncryptData> EncryptData;
  Generic<pkg::valuer::CipherText> UserEmail;
  String AssignConsoleId;
  // A Time here, while the face and fingerprint tables use an Int for last_activity, so a
  // condition written for those does not carry over.
  Time LastActivity;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;

 private:
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Int(t, "id");
    UniqueID = String(t, "unique_id");
    UserId = String(t, "user_id");
    UserStatus = String(t, "user_status");
    ActivatedAt = Time(t, "activated_at");
    ExpiredAt = Time(t, "expired_at");
    AccessInstanceId = String(t, "access_instance_id");
    OrganizationType = String(t, "organization_type");
    Status = String(t, "status");
    PreviousStatus = String(t, "previous_status");
    CardName = Generic<pkg::valuer::CipherText>(t, "card_name");
    CardId = String(t, "card_id");
    CardType = String(t, "card_type");
    CardConfig = Generic<model::CardConfig>(t, "card_config");
    Bundles = Generic<model::Bundles>(t, "bundles");
    EncryptData = Generic<model::EncryptData>(t, "encrypt_data");
    UserEmail = Generic<pkg::valuer::CipherText>(t, "user_email");
    AssignConsoleId = String(t, "assign_console_id");
    LastActivity = Time(t, "last_activity");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
  }
};

}  // namespace data::query
