// The one way into the Brellin hub: devices and their reading modes, users,
// administrators and visitors, e-mail, push notifications, invitation links,
// the access configuration, the hub's information and user-asset events. It
// joins the hub's device, user and visitor clients and adds no behaviour of
// its own. Built in every mode; callers decide by their own mode rules when
// to use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/model/bo/fingerprint_bo/fingerprint_bo.h"
#include "internal/model/bo/nfc_bo/nfc_bo.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/service/brellin_service/api/visitor_query.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/brellin_service/api/vyrne_records.h"
#include "internal/service/brellin_service/api/vyrne_user_api.h"
#include "internal/service/brellin_service/api/vyrne_visitor_api.h"
#include "internal/spec/models/device_type.h"
#include "lib/records/json.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::brellin_service {

namespace device_bo = model::bo::device_bo;
using api::AccessGlobalConfig;
using api::AdminBO;
using api::AdminBOs;
using api::User;
using api::Users;
using api::VisitorInfo;
using api::VisitorInfos;
using api::VisitorQuery;
using api::VyrneInfo;

// Results and errors are the clients' own, unchanged: the not-found rule of
// GetDevice, the "CODE_NOT_EXISTS" rule of ListVisitors and the "admin not
// found" error of GetAdmin included. Safe for concurrent use.
class BrellinService {
 public:
  virtual ~BrellinService() = default;

  // The device, or none (no error) when the hub does not know it.
  virtual lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context& ctx,
                                                                  const std::string& deviceId,
                                                                  const std::string& siteId) = 0;
  virtual lib::Result<device_bo::Devices> ListSupportRegisterCardDevices(const lib::Context& ctx) = 0;
  virtual lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context& ctx) = 0;
  virtual lib::Result<device_bo::Devices> ListSupportRegisterFingerprintDevices(const lib::Context& ctx) = 0;
  // Every hub device is driven as an access reader: deviceType is not used.
  virtual lib::Result<int64_t> GotoOrExitReadingNfcMode(const lib::Context& ctx,
                                                        const spec::models::DeviceType& deviceType,
                                                        const std::string& deviceId,
                                                        const model::bo::nfc_bo::AccessNfcReaderMode& mode) = 0;
  virtual lib::Result<int64_t> GotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const spec::models::DeviceType& deviceType, const std::string& deviceId,
      const model::bo::fingerprint_bo::AccessFingerprintReaderMode& mode) = 0;
  // Sends {event_data, event_type}; without data only event_type.
  virtual lib::Error PostUserRadidiEvent(const lib::Context& ctx, const std::string& eventType,
                                         std::optional<lib::records::JsonValue> eventData) = 0;
  virtual lib::Error SendEmail(const lib::Context& ctx, const device_bo::SendEmailParam& param) = 0;
  virtual lib::Error PushNotification(const lib::Context& ctx, const device_bo::PushNotificationParam& param) = 0;
  virtual lib::Result<device_bo::InvitationLink> GetInvitationLink(const lib::Context& ctx,
                                                                   const std::string& userId) = 0;
  virtual lib::Result<AccessGlobalConfig> GetAccessGlobalConfig(const lib::Context& ctx) = 0;
  virtual lib::Result<VyrneInfo> GetVyrneInfo(const lib::Context& ctx) = 0;

  // None when the hub answers null.
  virtual lib::Result<std::optional<User>> GetUserInfo(const lib::Context& ctx, const std::string& userId) = 0;
  virtual lib::Result<Users> ListUserInfos(const lib::Context& ctx, const std::vector<std::string>& userIds) = 0;
  virtual lib::Result<Users> SearchPageUsers(const lib::Context& ctx, const std::optional<std::string>& keyword,
                                             const std::optional<std::string>& groupId, int64_t pageSize,
                                             int64_t pageNum) = 0;
  // "admin not found" when the hub knows none.
  virtual lib::Result<std::optional<AdminBO>> GetAdmin(const lib::Context& ctx, const std::string& ssoId) = 0;
  virtual lib::Result<AdminBOs> ListAdmins(const lib::Context& ctx, const std::vector<std::string>& ssoIds) = 0;
  virtual lib::Result<VisitorInfos> ListVisitors(const lib::Context& ctx, const std::vector<VisitorQuery>& queries) = 0;
  // None when the hub answers null.
  virtual lib::Result<std::optional<VisitorInfo>> GetVisitor(const lib::Context& ctx, const std::string& visitorId,
                                                             const std::string& siteId) = 0;
};
using BrellinServicePtr = std::shared_ptr<BrellinService>;

// The facade over the three clients; cannot fail.
BrellinServicePtr NewBrellinService(api::VyrneDeviceAPIPtr deviceAPI, api::VyrneUserAPIPtr userAPI,
                                    api::VyrneVisitorAPIPtr visitorAPI);

}  // namespace service::brellin_service
