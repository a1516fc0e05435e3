/*
 * Defines the change-log table's columns and the JSON form of the attributes kept with a change.
 * ToJson runs WriteJSON to get the bytes meant for the record's encrypted column, and ReadJSON
 * takes the same five keys back. Empty optional keys are left out when writing, and a missing key
 * leaves its field alone when reading, so it comes back empty in a fresh object.
 */
#include "internal/data/model/user_asset_record.h"

#include "lib/records/codec.h"

namespace data::model {

std::vector<uint8_t> AdditionalAttributes::ToJson() const {
  lib::records::JsonWriter w;
  WriteJSON(w);
  auto text = w.Finish();  // five texts always encode
  return std::vector<uint8_t>(text->begin(), text->end());
}

void AdditionalAttributes::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("alias");
  w.String(Alias);
  w.Key("user_type");
  w.String(UserType);
  // From here on an empty text means no key at all: with only Alias set to "Door" the result is
  // {"alias":"Door","user_type":""}.
  if (!SiteID.empty()) {
    w.Key("site_id");
    w.String(SiteID);
  }
  if (!Source.empty()) {
    w.Key("source");
    w.String(Source);
  }
  if (!DeviceId.empty()) {
    w.Key("device_id");
    w.String(DeviceId);
  }
  w.EndObject();
}

lib::Error AdditionalAttributes::ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::records::TypeError(v, where, "model.AdditionalAttributes");
  // Only these five keys are looked up, so other keys in the object are ignored.
  const std::pair<const char*, std::string*> fields[] = {
      {"alias", &Alias}, {"user_type", &UserType}, {"site_id", &SiteID}, {"source", &Source}, {"device_id", &DeviceId}};
  for (auto [key, field] : fields) {
    const auto* m = v.Find(key);
    // A missing key and a null both keep the field's earlier value, so reading into a used object
    // merges with it.
    if (!m || m->is_null()) continue;
    if (auto err = lib::records::Read(*m, *field, lib::records::FieldRef{"AdditionalAttributes", key})) return err;
  }
  return {};
}

std::shared_ptr<const query::Schema<UserAssetRecord>> UserAssetRecord::Schema() {
  using namespace query;
  using R = UserAssetRecord;
  // R::AdditionalAttributes is the record's encrypted byte field, not the struct of the same name,
  // so callers encode with ToJson first.
  static const auto s = SchemaBuilder<R>(TableName())
                            .Col("id", &R::ID, kPrimaryKey | kDbDefault)
                            .Col("type", &R::Type)
                            .Col("asset_id", &R::AssetID)
                            .Col("user_id", &R::UserID)
                            .Col("to_status", &R::ToStatus)
                            .Col("from_status", &R::FromStatus)
                            .Col("action", &R::Action)
                            .Col("actor_id", &R::ActorID)
                            .Col("additional_attributes", &R::AdditionalAttributes)
                            .Col("created_at", &R::CreatedAt, kDbDefault | kCreatedAt)
                            .Col("updated_at", &R::UpdatedAt, kDbDefault | kUpdatedAt)
                            .Col("deleted_at", &R::DeletedAt, kDeletedAt)
                            .Build();
  return s;
}

}  // namespace data::model
