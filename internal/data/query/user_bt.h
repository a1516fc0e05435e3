// The typed table object of `user_bt`.
#pragma once

#include "internal/data/model/user_bt.h"
#include "internal/data/query/table_object.h"

namespace data::query {

// Provides typed column handles for the table that model::UserBt names, set once the base has been
// constructed.
class userBt : public TableObject<userBt, model::UserBt> {
  friend TableObject;
 public:
  explicit userBt(lib::pg::Executor* db = nullptr) : TableObject(db) {
    updateTableName(model::UserBt::TableName());
  }

  Field ALL;
  Uint ID;
  String PubKey;
  // A plain String handle, whereas Token in userAssetFace is CipherText.
  String Token;
  String UniqueID;
  String BtType;
  String Revision;
  String UserBtKey;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;

 private:
  // The column names are bare literals the compiler cannot check against the table, so a misspelt
  // one shows up only when a query runs.
  void updateTableName(const std::string& t) {
    ALL = Field(t, "*");
    ID = Uint(t, "id");
    PubKey = String(t, "pub_key");
    Token = String(t, "token");
    UniqueID = String(t, "unique_id");
    BtType = String(t, "bt_type");
    Revision = String(t, "revision");
    UserBtKey = String(t, "user_bt_key");
    CreatedAt = Time(t, "created_at");
    UpdatedAt = Time(t, "updated_at");
    DeletedAt = Generic<query::DeletedAt>(t, "deleted_at");
  }
};

}  // namespace data::query
