// The card scope of a user in the user directory, kept in step with the
// user's cards.
#include "internal/service/nfc_service/nfc_service_impl.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"

namespace service::nfc_service::detail {
namespace {

constexpr const char* kScopeNfc = "access:nfc";

}  // namespace

lib::Error NfcServiceImpl::AddNfcAssignment(const lib::Context& ctx, const std::string& userId) {
  if (auto err = tovel_rpc_service::TovelAPIInstance()->AddAccessAssignment(ctx, userId, {kScopeNfc})) {
    l_->Warnf("failed to add nfc assignment: %v", err);
    return err;
  }
  return {};
}

lib::Error NfcServiceImpl::DeleteNfcAssignment(const lib::Context& ctx, const std::string& userId) {
  // Any live card the user holds, whatever its state, keeps the scope.
  auto held = data::query::UserAssetNfcDataDo(q_.db.get()).WithContext(ctx).Where(q_.UserAsset.UserID.Eq(userId)).Count();
  if (!held) {
    l_->Warnf("failed to delete nfc assignment: %v", held.error());
    return held.error();
  }
  if (*held > 0) return {};
  if (auto err = tovel_rpc_service::TovelAPIInstance()->RemoveAccessAssignment(ctx, userId, {kScopeNfc})) {
    l_->Warnf("failed to delete nfc assignment: %v", err);
    return err;
  }
  return {};
}

}  // namespace service::nfc_service::detail
