/*
 * Maps the kind configuration table to its row and decodes the row's metadata bytes into a
 * ConfigMetadata. Decoding runs on each call and reports failure as an empty optional, without
 * saying why.
 */
#include "internal/data/model/user_asset_config.h"

#include <boost/json.hpp>

namespace data::model {

std::shared_ptr<const query::Schema<UserAssetConfig>> UserAssetConfig::Schema() {
  using namespace query;
  // Built once, on the first call; the initialization of a local static is thread-safe.
  static const auto s = SchemaBuilder<UserAssetConfig>(TableName())
                            .Col("id", &UserAssetConfig::ID, kPrimaryKey | kDbDefault)
                            .Col("unique_id", &UserAssetConfig::UniqueID)
                            .Col("type", &UserAssetConfig::Type)
                            .Col("salt", &UserAssetConfig::Salt)
                            .Col("metadata", &UserAssetConfig::Metadata)
                            .Col("created_at", &UserAssetConfig::CreatedAt, kDbDefault | kCreatedAt)
                            .Col("updated_at", &UserAssetConfig::UpdatedAt, kDbDefault | kUpdatedAt)
                            .Col("deleted_at", &UserAssetConfig::DeletedAt, kDeletedAt)
                            .Build();
  return s;
}

std::optional<ConfigMetadata> UserAssetConfig::GetConfigMetadata() const {
  if (!Metadata.Data) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(Metadata.Data->data()), Metadata.Data->size()), ec);
  // Empty bytes end here too, since an empty text is not valid JSON.
  if (ec) return std::nullopt;
  ConfigMetadata m;
  if (v.is_null()) return m;  // JSON null decodes to an empty record
  if (!v.is_object()) return std::nullopt;
  // A missing or null app_key still yields a record, with AppKey empty, while {"app_key":5} yields
  // nothing. Callers can thus tell a kind without a key from metadata that cannot be read.
  if (auto* k = v.as_object().if_contains("app_key")) {
    if (k->is_string())
      m.AppKey = std::string(k->as_string());
    else if (!k->is_null())
      return std::nullopt;
  }
  return m;
}

}  // namespace data::model
