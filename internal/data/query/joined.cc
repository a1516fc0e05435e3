// The joined views of cards and common credentials with their live assignment rows.
#include "internal/data/query/user_asset.h"
#include "internal/data/query/user_asset_common.h"
#include "internal/data/query/user_asset_nfc.h"

namespace data::query {

namespace {

// Every column of the table's own schema, qualified by the table.
template <class R>
std::vector<Expr> OwnColumns(const Schema<R>& s, size_t n) {
  std::vector<Expr> cols;
  for (size_t i = 0; i < n; ++i) cols.push_back(Expr{Field(s.info.name, s.info.columns[i].name).Qualified(), {}});
  return cols;
}

}  // namespace

Do<model::UserAssetNfcData> UserAssetNfcDataDo(lib::pg::Executor* db) {
  static const userAssetNFC nfc;
  static const userAsset ua;
  auto cols = OwnColumns(*model::UserAssetNFC::Schema(), model::UserAssetNFC::Schema()->info.columns.size());
  cols.push_back(Expr{ua.UserID.Qualified(), {}});
  cols.push_back(Expr{ua.UserType.Qualified(), {}});
  cols.push_back(Expr{ua.Metadata.Qualified(), {}});
  return Do<model::UserAssetNfcData>(model::UserAssetNfcData::Schema(), db)
      .Select(std::move(cols))
      .LeftJoin(model::UserAsset::TableName(), And({ua.AssetId.EqCol(nfc.UniqueId), ua.DeletedAt.IsNull()}));
}

Do<model::UserAssetCommonData> UserAssetCommonDataDo(lib::pg::Executor* db) {
  static const userAssetCommon common;
  static const userAsset ua;
  auto cols =
      OwnColumns(*model::UserAssetCommon::Schema(), model::UserAssetCommon::Schema()->info.columns.size());
  cols.push_back(Expr{ua.UserID.Qualified(), {}});
  cols.push_back(Expr{ua.UserType.Qualified(), {}});
  cols.push_back(ua.UniqueID.As("user_asset_unique_id"));
  cols.push_back(ua.Metadata.As("user_asset_metadata"));
  return Do<model::UserAssetCommonData>(model::UserAssetCommonData::Schema(), db)
      .Select(std::move(cols))
      .LeftJoin(model::UserAsset::TableName(), And({ua.AssetId.EqCol(common.UniqueID), ua.DeletedAt.IsNull()}));
}

}  // namespace data::query
