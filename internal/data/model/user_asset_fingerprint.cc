/*
 * Ties the columns of user_asset_fingerprint to the members of the fingerprint row. The schema is
 * built once and shared by later callers.
 */
#include "internal/data/model/user_asset_fingerprint.h"

namespace data::model {

std::shared_ptr<const query::Schema<UserAssetFingerprint>> UserAssetFingerprint::Schema() {
  using namespace query;
  using F = UserAssetFingerprint;
  // Data is a CipherText member, so its column goes through the cipher codec, while fp_id is a
  // plain number.
  static const auto s = SchemaBuilder<F>(TableName())
                            .Col("id", &F::ID, kPrimaryKey | kDbDefault)
                            .Col("unique_id", &F::UniqueId)
                            .Col("data", &F::Data)
                            .Col("fp_id", &F::FpId)
                            .Col("last_activity", &F::LastActivity)
                            .Col("created_at", &F::CreatedAt, kDbDefault | kCreatedAt)
                            .Col("updated_at", &F::UpdatedAt, kDbDefault | kUpdatedAt)
                            .Col("deleted_at", &F::DeletedAt, kDeletedAt)
                            .Build();
  return s;
}

}  // namespace data::model
