// The typed table object of `user_bt`.
#pragma once

#include "internal/data/model/user_bt.h"
#include "internal/data/query/do.h"

namespace data::query {

class userBt : public Do<model::UserBt> {
 public:
  explicit userBt(lib::pg::Executor* db = nullptr) : Do(model::UserBt::Schema(), db) {
    updateTableName(model::UserBt::TableName());
  }

  // The same table object on another table of this shape, or under an alias.
  userBt Table(const std::string& name) const {
    userBt t = *this;
    static_cast<Do&>(t) = Do::Table(name);
    t.updateTableName(name);
    return t;
  }
  userBt As(const std::string& alias) const {
    userBt t = *this;
    static_cast<Do&>(t) = Do::As(alias);
    t.updateTableName(alias);
    return t;
  }
  userBt ReplaceDB(lib::pg::Executor* db) const {
    userBt t = *this;
    static_cast<Do&>(t) = Do::ReplaceDB(db);
    return t;
  }

  Field ALL;
  Uint ID;
  String PubKey;
  String Token;
  String UniqueID;
  String BtType;
  String Revision;
  String UserBtKey;
  Time CreatedAt;
  Time UpdatedAt;
  Generic<query::DeletedAt> DeletedAt;

 private:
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
