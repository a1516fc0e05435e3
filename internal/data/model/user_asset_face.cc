/*
 * Maps the face table to a plain row and to a row joined with its assignment, and converts the
 * face features to and from JSON. Both schemas share one column list, so a column added there
 * reaches both. DecodeFeture takes the feature text from the row, parses it and lets ReadJSON fill
 * a fresh FaceFeature.
 */
#include "internal/data/model/user_asset_face.h"

#include "lib/records/codec.h"

namespace data::model {

namespace {

// The column types are spelled out because, for the joined row, these members are inherited from
// UserAssetFace and their pointers must convert to pointers to members of R.
template <class R>
query::SchemaBuilder<R> FaceColumns() {
  using namespace query;
  using P = pkg::valuer::CipherText;
  SchemaBuilder<R> b(UserAssetFace::TableName());
  b.template Col<uint64_t>("id", &R::ID, kPrimaryKey | kDbDefault)
      .template Col<std::string>("unique_id", &R::UniqueID)
      .template Col<P>("feature", &R::Feature)
      .template Col<P>("resource_path", &R::ResourcePath)
      .template Col<P>("token", &R::Token)
      .template Col<std::string>("token_hash", &R::TokenHash)
      .template Col<int64_t>("last_activity", &R::LastActivity)
      .template Col<Timestamp>("created_at", &R::CreatedAt, kDbDefault | kCreatedAt)
      .template Col<Timestamp>("updated_at", &R::UpdatedAt, kDbDefault | kUpdatedAt)
      .template Col<DeletedAt>("deleted_at", &R::DeletedAt, kDeletedAt);
  return b;
}

}  // namespace

void FaceFeature::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("feature_me");
  w.String(FeatureMe);
  w.Key("feature_arc");
  w.String(FeatureArc);
  w.Key("feature_in_house");
  w.String(FeatureInHouse);
  w.Key("feature_error");
  w.String(FeatureError);
  w.EndObject();
}

lib::Error FaceFeature::ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::records::TypeError(v, where, "model.FaceFeature");
  // Pairs each key with the member it fills; the keys must match those in WriteJSON or a stored
  // feature would not read back.
  const std::pair<const char*, std::string*> fields[] = {
      {"feature_me", &FeatureMe}, {"feature_arc", &FeatureArc}, {"feature_in_house", &FeatureInHouse},
      {"feature_error", &FeatureError}};
  for (auto [key, field] : fields) {
    const auto* m = v.Find(key);
    // Skipping leaves the member as it was, so a reused object keeps its old text; DecodeFeture
    // starts from a new one.
    if (!m || m->is_null()) continue;
    // Stops at the first bad member, with earlier ones already assigned.
    if (auto err = lib::records::Read(*m, *field, lib::records::FieldRef{"FaceFeature", key})) return err;
  }
  return {};
}

lib::Result<FaceFeature> UserAssetFace::DecodeFeture() const {
  FaceFeature f;
  auto doc = lib::records::ParseJSON(GetFeature());
  // Syntax errors and shape errors meet here, so both get the same prefix and stack; the partly
  // filled f is dropped.
  lib::Error err = doc ? f.ReadJSON(*doc, lib::records::FieldRef{}) : doc.error();
  if (err) return lib::Fail(lib::WithStack(lib::Wrap(err, " decode face feature")));
  return f;
}

std::shared_ptr<const query::Schema<UserAssetFace>> UserAssetFace::Schema() {
  static const auto s = FaceColumns<UserAssetFace>().Build();
  return s;
}

std::shared_ptr<const query::Schema<UserAssetFaceData>> UserAssetFaceData::Schema() {
  // The joined columns follow the face columns and use the names the query must give them.
  static const auto s = FaceColumns<UserAssetFaceData>()
                            .Col("user_id", &UserAssetFaceData::UserID)
                            .Col("user_type", &UserAssetFaceData::UserType)
                            .Col("asset_unique_id", &UserAssetFaceData::AssetUniqueID)
                            .Build();
  return s;
}

}  // namespace data::model
