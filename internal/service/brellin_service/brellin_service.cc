/*
 * Puts the hub's device, user and visitor clients behind one object. A call goes straight to one
 * of the three with the caller's context, and its result or error comes back as it is. Nothing is
 * cached, retried or logged at this level. The few differences lie in the arguments: the device
 * type is dropped for the two reading modes, and an event is packed into a record before it is
 * sent.
 */
#include "internal/service/brellin_service/brellin_service.h"

#include <utility>

namespace service::brellin_service {

namespace {

// Hidden in this namespace and final, so other code reaches it only through the interface and
// NewBrellinService.
class BrellinServiceImpl final : public BrellinService {
 public:
  // Takes the pointers by value and moves them in, which saves a reference count change for each.
  // All three must be non-null, as the methods use them without a check.
  BrellinServiceImpl(api::VyrneDeviceAPIPtr deviceAPI, api::VyrneUserAPIPtr userAPI,
                     api::VyrneVisitorAPIPtr visitorAPI)
      : deviceAPI_(std::move(deviceAPI)), userAPI_(std::move(userAPI)), visitorAPI_(std::move(visitorAPI)) {}

  lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context& ctx, const std::string& deviceId,
                                                          const std::string& siteId) override {
    return deviceAPI_->GetZelvoDevice(ctx, deviceId, siteId);
  }
  // The facade speaks of registering cards where the device client speaks of NFC; both mean the
  // same list here. The fingerprint list below is renamed in the same way.
  lib::Result<device_bo::Devices> ListSupportRegisterCardDevices(const lib::Context& ctx) override {
    return deviceAPI_->ListSupportNfcDevices(ctx);
  }
  lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context& ctx) override {
    return deviceAPI_->ListSupportKeyvaneDevices(ctx);
  }
  lib::Result<device_bo::Devices> ListSupportRegisterFingerprintDevices(const lib::Context& ctx) override {
    return deviceAPI_->ListSupportFingerprintDevices(ctx);
  }
  // The device type stays unnamed because it has no effect: two calls that differ only in it send
  // the same request. The fingerprint mode below does likewise.
  lib::Result<int64_t> GotoOrExitReadingNfcMode(const lib::Context& ctx, const spec::models::DeviceType&,
                                                const std::string& deviceId,
                                                const model::bo::nfc_bo::AccessNfcReaderMode& mode) override {
    return deviceAPI_->AccessGotoOrExitReadingNfcMode(ctx, deviceId, mode);
  }
  lib::Result<int64_t> GotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const spec::models::DeviceType&, const std::string& deviceId,
      const model::bo::fingerprint_bo::AccessFingerprintReaderMode& mode) override {
    return deviceAPI_->AccessGotoOrExitReadingFingerprintMode(ctx, deviceId, mode);
  }
  lib::Error PostUserRadidiEvent(const lib::Context& ctx, const std::string& eventType,
                                 std::optional<lib::records::JsonValue> eventData) override {
    // The api:: prefix is needed: inside this class the bare name is the method, not the record
    // type.
    api::PostUserRadidiEvent event;
    // The parameter is this call's own copy, so it can be moved and a large JSON value is not
    // copied again. An absent value stays absent in the record.
    event.EventData = std::move(eventData);
    event.EventType = eventType;
    return deviceAPI_->PostUserRadidiEvent(ctx, event);
  }
  lib::Error SendEmail(const lib::Context& ctx, const device_bo::SendEmailParam& param) override {
    return deviceAPI_->SendEmail(ctx, param);
  }
  lib::Error PushNotification(const lib::Context& ctx, const device_bo::PushNotificationParam& param) override {
    return deviceAPI_->PushNotification(ctx, param);
  }
  lib::Result<device_bo::InvitationLink> GetInvitationLink(const lib::Context& ctx,
                                                           const std::string& userId) override {
    return deviceAPI_->GetInvitationLink(ctx, userId);
  }
  lib::Result<AccessGlobalConfig> GetAccessGlobalConfig(const lib::Context& ctx) override {
    return deviceAPI_->GetAccessGlobalConfig(ctx);
  }
  lib::Result<VyrneInfo> GetVyrneInfo(const lib::Context& ctx) override { return deviceAPI_->GetVyrneInfo(ctx); }

  // From here to GetAdmin and ListAdmins the user client answers; the visitor calls after them go
  // to the third client.
  lib::Result<std::optional<User>> GetUserInfo(const lib::Context& ctx, const std::string& userId) override {
    return userAPI_->GetUser(ctx, userId);
  }
  lib::Result<Users> ListUserInfos(const lib::Context& ctx, const std::vector<std::string>& userIds) override {
    return userAPI_->ListUsers(ctx, userIds);
  }
  lib::Result<Users> SearchPageUsers(const lib::Context& ctx, const std::optional<std::string>& keyword,
                                     const std::optional<std::string>& groupId, int64_t pageSize,
                                     int64_t pageNum) override {
    return userAPI_->SearchPageUsers(ctx, keyword, groupId, pageSize, pageNum);
  }
  lib::Result<std::optional<AdminBO>> GetAdmin(const lib::Context& ctx, const std::string& ssoId) override {
    return userAPI_->GetAdmin(ctx, ssoId);
  }
  lib::Result<AdminBOs> ListAdmins(const lib::Context& ctx, const std::vector<std::string>& ssoIds) override {
    return userAPI_->ListAdmins(ctx, ssoIds);
  }
  lib::Result<VisitorInfos> ListVisitors(const lib::Context& ctx, const std::vector<VisitorQuery>& queries) override {
    return visitorAPI_->ListVisitors(ctx, queries);
  }
  lib::Result<std::optional<VisitorInfo>> GetVisitor(const lib::Context& ctx, const std::string& visitorId,
                                                     const std::string& siteId) override {
    return visitorAPI_->GetVisitor(ctx, visitorId, siteId);
  }

 private:
  // The pointers are const and the class has no other state, so calls from several threads need no
  // lock here. The shared ownership keeps the clients alive as long as the facade.
  const api::VyrneDeviceAPIPtr deviceAPI_;
  const api::VyrneUserAPIPtr userAPI_;
  const api::VyrneVisitorAPIPtr visitorAPI_;
};

}  // namespace

// Makes no call to the hub, so it works while the hub is down. The clients may also be shared with
// other owners.
BrellinServicePtr NewBrellinService(api::VyrneDeviceAPIPtr deviceAPI, api::VyrneUserAPIPtr userAPI,
                                    api::VyrneVisitorAPIPtr visitorAPI) {
  return std::make_shared<BrellinServiceImpl>(std::move(deviceAPI), std::move(userAPI), std::move(visitorAPI));
}

}  // namespace service::brellin_service
