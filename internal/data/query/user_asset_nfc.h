// The typed table object of `user_asset_nfc`, and the read of its joined view
// with the live assignment rows.
#pragma once

#include "internal/data/model/user_asset_nfc.h"
#include "internal/data/query/table_object.h"

namespace data::query {

class userAssetNFC : public TableObject<userAssetNFC, model::UserAssetNFC> {
  friend TableObject;
 public:
  explicit userAssetNFC(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::UserAssetNFC::TableName());
  }

  Field ALL;
  Uint ID;
  String UniqueId;
  Generic<pkg::valuer::CipherText> Token;
  Int Status;
  Generic<pkg::valuer::CipherText> PlainToken;
  String NfcID;
  String QxCardID;
  String AccDataStatus;
  Generic<pkg::valuer::CipherTextByte> AccData;
  Bool NeedProvision;
  Int LastActivity;
  String Alias_;  // `Alias` names an operation of the query
  String SysID;
  String RestoreToken;
  String QxCardPubKey;
  Int DisplayID;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;
  String CardFormat;
  String CardNumber;
  String FacilityCode;
  String RawData;

 private:
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Uint(t, "id");
    UniqueId = String(t, "unique_id");
    Token = Generic<pkg::valuer::CipherText>(t, "token");
    Status = Int(t, "status");
    PlainToken = Generic<pkg::valuer::CipherText>(t, "plain_token");
    NfcID = String(t, "nfc_id");
    QxCardID = String(t, "qx_card_id");
    AccDataStatus = String(t, "acc_data_status");
    AccData = Generic<pkg::valuer::CipherTextByte>(t, "acc_data");
    NeedProvision = Bool(t, "need_provision");
    LastActivity = Int(t, "last_activity");
    Alias_ = String(t, "alias");
    SysID = String(t, "sys_id");
    RestoreToken = String(t, "restore_token");
    QxCardPubKey = String(t, "qx_card_pub_key");
    DisplayID = Int(t, "display_id");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
    CardFormat = String(t, "card_format");
    CardNumber = String(t, "card_number");
    FacilityCode = String(t, "facility_code");
    RawData = String(t, "raw_data");
  }
};

// Cards with their live assignment rows (none: empty subject), for reads only:
// the card columns and the row's user_id, user_type and metadata. Conditions use
// the handles of both tables; soft-deleted cards stay out until Unscoped.
Do<model::UserAssetNfcData> UserAssetNfcDataDo(lib::pg::Executor* db);

}  // namespace data::query
