/*
 * Maps the common credential table to two row types and converts the credential status to and from
 * text. Both schemas start from one column list, and the joined row adds its assignment columns
 * before building. The status conversions stand apart from the mapping and work on the bare
 * number.
 */
#include "internal/data/model/user_asset_common.h"

namespace data::model {

namespace {

// R is the row type. Naming the column types lets pointers to members inherited from
// UserAssetCommon convert to pointers to members of R.
template <class R>
query::SchemaBuilder<R> CredentialColumns() {
  using namespace query;
  using P = pkg::valuer::CipherText;
  using B = pkg::valuer::CipherTextByte;
  SchemaBuilder<R> b(UserAssetCommon::TableName());
  b.template Col<uint64_t>("id", &R::ID, kPrimaryKey | kDbDefault)
      .template Col<std::string>("unique_id", &R::UniqueID)
      .template Col<std::string>("type", &R::Type)
      .template Col<P>("value", &R::Value)
      .template Col<P>("token", &R::Token)
      .template Col<B>("metadata", &R::Metadata)
      .template ColDefault<CommonStatus>("status", &R::Status, CommonStatusActive)
      .template Col<int64_t>("last_activity", &R::LastActivity)
      .template Col<Timestamp>("created_at", &R::CreatedAt, kDbDefault | kCreatedAt)
      .template Col<Timestamp>("updated_at", &R::UpdatedAt, kDbDefault | kUpdatedAt)
      .template Col<DeletedAt>("deleted_at", &R::DeletedAt, kDeletedAt);
  return b;
}

}  // namespace

// Lossy: 0 and 2 both give "non".
std::string ConvertStatusToString(int64_t status) { return status == 1 ? "active" : "non"; }

CommonStatus ParseCommonStatus(std::string_view text) {
  static constexpr std::string_view kActive = "active";
  // Equal lengths keep the index into kActive in range. " active" has 7 characters against 6 and
  // gives 0.
  if (text.size() != kActive.size()) return 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Folds ASCII letters without consulting the locale, so "Active" gives 1.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kActive[i]) return 0;
  }
  return CommonStatusActive;
}

std::shared_ptr<const query::Schema<UserAssetCommon>> UserAssetCommon::Schema() {
  static const auto s = CredentialColumns<UserAssetCommon>().Build();
  return s;
}

std::shared_ptr<const query::Schema<UserAssetCommonData>> UserAssetCommonData::Schema() {
  // These four columns belong to the join result; the table name is still that of the credential
  // table.
  static const auto s = CredentialColumns<UserAssetCommonData>()
                            .Col("user_id", &UserAssetCommonData::UserID)
                            .Col("user_type", &UserAssetCommonData::UserType)
                            .Col("user_asset_unique_id", &UserAssetCommonData::UserAssetUniqueID)
                            .Col("user_asset_metadata", &UserAssetCommonData::UserAssetMetadata)
                            .Build();
  return s;
}

}  // namespace data::model
