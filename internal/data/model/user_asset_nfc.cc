/*
 * Binds the NFC card table to its records and turns status numbers into text and back. One column
 * list serves both the plain card record and its joined view, which appends three assignment
 * columns, so the card part has the same order in both. Both directions of the status conversion
 * use one text table, and the view's status answer adds a single override on top of it.
 */
#include "internal/data/model/user_asset_nfc.h"

namespace data::model {

namespace {

// Indexed by status number, so the order must match the NFCStatus constants, and the 1 to 5 bounds
// used below must follow its length.
constexpr const char* kNFCStatusText[] = {"non", "assigned", "deleted", "loss", "disabled", "pending"};

// The card columns in column order, for the card record and for its joined view.
template <class R>
query::SchemaBuilder<R> CardColumns() {
  using namespace query;
  using P = pkg::valuer::CipherText;
  using B = pkg::valuer::CipherTextByte;
  SchemaBuilder<R> b(UserAssetNFC::TableName());
  // For the joined view, &R::ID points to a member of the base UserAssetNFC, so the column types
  // are spelled out instead of being deduced from the pointer.
  b.template Col<uint64_t>("id", &R::ID, kPrimaryKey | kDbDefault)
      .template Col<std::string>("unique_id", &R::UniqueId)
      .template Col<P>("token", &R::Token)
      .template ColDefault<NFCStatus>("status", &R::Status, NFCStatusPending)
      .template Col<P>("plain_token", &R::PlainToken)
      .template Col<std::string>("nfc_id", &R::NfcID)
      .template Col<std::string>("qx_card_id", &R::QxCardID)
      .template Col<std::string>("acc_data_status", &R::AccDataStatus)
      .template Col<B>("acc_data", &R::AccData)
      .template Col<bool>("need_provision", &R::NeedProvision)
      .template Col<int64_t>("last_activity", &R::LastActivity)
      .template Col<std::string>("alias", &R::Alias)
      .template Col<std::string>("sys_id", &R::SysID)
      .template Col<std::string>("restore_token", &R::RestoreToken)
      .template Col<std::string>("qx_card_pub_key", &R::QxCardPubKey)
      .template Col<int64_t>("display_id", &R::DisplayID, kDbDefault)
      .template Col<Timestamp>("created_at", &R::CreatedAt, kDbDefault | kCreatedAt)
      .template Col<Timestamp>("updated_at", &R::UpdatedAt, kDbDefault | kUpdatedAt)
      .template Col<DeletedAt>("deleted_at", &R::DeletedAt, kDeletedAt)
      .template Col<std::string>("card_format", &R::CardFormat)
      .template Col<std::string>("card_number", &R::CardNumber)
      .template Col<std::string>("facility_code", &R::FacilityCode)
      .template Col<std::string>("raw_data", &R::RawData);
  return b;
}

}  // namespace

std::string ConvertNFCStatusToString(int64_t status) {
  // Keeps the index inside the table: 0, -1 and 6 all give "non", while 3 gives "loss".
  if (status < 1 || status > 5) return kNFCStatusText[0];
  return kNFCStatusText[status];
}

std::string NFCStatus::String() const { return ConvertNFCStatusToString(v_); }

NFCStatus NFCStatusStr::NFCStatus() const {
  // Starts at 1 because "non" gets the same answer as an unknown text, the fallback after the
  // loop.
  for (int64_t i = 1; i <= 5; ++i)
    if (s_ == kNFCStatusText[i]) return i;
  return NFCStatusNon;
}

std::shared_ptr<const query::Schema<UserAssetNFC>> UserAssetNFC::Schema() {
  // Built on the first call, then shared; initialisation of a local static is thread-safe.
  static const auto s = CardColumns<UserAssetNFC>().Build();
  return s;
}

std::shared_ptr<const query::Schema<UserAssetNfcData>> UserAssetNfcData::Schema() {
  static const auto s = CardColumns<UserAssetNfcData>()
                            .Col("user_id", &UserAssetNfcData::UserID)
                            .Col("user_type", &UserAssetNfcData::UserType)
                            .Col("metadata", &UserAssetNfcData::Metadata)
                            .Build();
  return s;
}

std::string UserAssetNfcData::GetNfcStatus() const {
  // Only the answer changes, not the stored status: 1 with an empty UserID reads "pending", 1 with
  // a holder "assigned".
  if (Status == NFCStatusAssigned && UserID.empty()) return "pending";
  return Status.String();
}

}  // namespace data::model
