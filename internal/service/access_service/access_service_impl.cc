/*
 * Forwards each service call to the HTTP client held in api_, with the same arguments in the same
 * order, and hands back the client's result unchanged. Nothing is retried, cached, checked or
 * translated on the way, so errors, time-outs and empty records reach the caller exactly as the
 * client made them. The object implements two interfaces with one set of methods: a caller holding
 * either one ends up in the same client call. The only state used after construction is the client
 * pointer, so the calls need no particular order.
 */
#include "internal/service/access_service/access_service_impl.h"

#include <utility>

namespace service::access_service {

// Takes the pointer by value and moves it, so a caller that gives up its own copy leaves the
// service as an owner. There is no null check here or in the calls, which dereference api_
// directly.
AccessServiceImpl::AccessServiceImpl(api::AccessAPIPtr api)
    : l(lib::log::NewForSubModule("service/Access")), api_(std::move(api)) {}

lib::Error AccessServiceImpl::CancelFingerprintRegistration(const lib::Context& ctx, const std::string& deviceMac,
                                                            const std::string& sessionId) {
  return api_->CancelFingerprintRegistration(ctx, deviceMac, sessionId);
}
lib::Error AccessServiceImpl::CollectError(const lib::Context& ctx, const std::vector<access_bo::ErrorEvent>& events) {
  return api_->CollectError(ctx, events);
}
lib::Result<std::optional<access_bo::FaceMigrationInfo>> AccessServiceImpl::GetFaceMigrationData(
    const lib::Context& ctx) {
  return api_->GetFaceMigrationData(ctx);
}
// Not part of AccessService: a caller needs the client interface or the concrete type to reach it.
lib::Result<spec::models::FaceSettings> AccessServiceImpl::GetFaceSettings(const lib::Context& ctx) {
  return api_->GetFaceSettings(ctx);
}
lib::Result<std::optional<access_bo::PavixStatus>> AccessServiceImpl::GetPavixStatus(const lib::Context& ctx) {
  return api_->GetPavixStatus(ctx);
}
// An empty optional inside a successful result means the answer had no data; it is passed on as
// such and is not turned into an error.
lib::Result<std::optional<access_bo::CredentialMigrationData>> AccessServiceImpl::ListCredentialMigrationData(
    const lib::Context& ctx) {
  return api_->ListCredentialMigrationData(ctx);
}
lib::Result<std::optional<access_bo::NfcMigrationData>> AccessServiceImpl::ListNfcMigrationData(
    const lib::Context& ctx) {
  return api_->ListNfcMigrationData(ctx);
}
lib::Result<std::optional<access_bo::PinCodeMigrationData>> AccessServiceImpl::ListPinCodeMigrationData(
    const lib::Context& ctx) {
  return api_->ListPinCodeMigrationData(ctx);
}
lib::Result<std::optional<access_bo::UserBtMigrationData>> AccessServiceImpl::ListUserBtMigrationData(
    const lib::Context& ctx) {
  return api_->ListUserBtMigrationData(ctx);
}
lib::Result<std::vector<access_bo::VisitorInfo>> AccessServiceImpl::ListVisitors(
    const lib::Context& ctx, const std::vector<std::string>& uniqueIds) {
  return api_->ListVisitors(ctx, uniqueIds);
}
lib::Result<std::optional<access_bo::WalletNfcMigrationData>> AccessServiceImpl::ListWalletNfcMigrationData(
    const lib::Context& ctx) {
  return api_->ListWalletNfcMigrationData(ctx);
}
lib::Error AccessServiceImpl::LocateDevice(const lib::Context& ctx, const std::string& deviceMac) {
  return api_->LocateDevice(ctx, deviceMac);
}
lib::Result<bool> AccessServiceImpl::MigrationAPIExist(const lib::Context& ctx, const std::string& path) {
  return api_->MigrationAPIExist(ctx, path);
}
lib::Error AccessServiceImpl::PushNotification(const lib::Context& ctx,
                                               const api::device_bo::PushNotificationParam& params) {
  return api_->PushNotification(ctx, params);
}
// Three strings stand side by side, so swapping two of them still compiles. The order is device,
// session, user, both here and in the client.
lib::Error AccessServiceImpl::RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac,
                                                  const std::string& sessionId, const std::string& userId,
                                                  int64_t fpId) {
  return api_->RegisterFingerprint(ctx, deviceMac, sessionId, userId, fpId);
}
lib::Error AccessServiceImpl::ReportMigratedCompleted(const lib::Context& ctx, const std::string& type) {
  return api_->ReportMigratedCompleted(ctx, type);
}
// The page size comes before the page number, and both are int64_t; keep the order when
// forwarding, since the compiler cannot tell them apart.
lib::Result<std::vector<access_bo::VisitorInfo>> AccessServiceImpl::SearchVisitors(const lib::Context& ctx,
                                                                                   const std::string& condition,
                                                                                   int64_t pageSize,
                                                                                   int64_t pageNumber) {
  return api_->SearchVisitors(ctx, condition, pageSize, pageNumber);
}
lib::Error AccessServiceImpl::SendEmail(const lib::Context& ctx, const api::device_bo::SendEmailParam& params) {
  return api_->SendEmail(ctx, params);
}

// Returns the concrete type rather than an interface, so one object can be handed out both as an
// AccessServicePtr and as an AccessAPIPtr, with shared ownership.
std::shared_ptr<AccessServiceImpl> NewAccessService(api::AccessAPIPtr api) {
  return std::make_shared<AccessServiceImpl>(std::move(api));
}

}  // namespace service::access_service
