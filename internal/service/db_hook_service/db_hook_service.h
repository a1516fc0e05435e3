// The change capture: parses every statement the service sends, collects the
// rows HTTP requests write to the six credential tables while a capture mode
// is set, and hands them, as committed, to the upload callbacks at COMMIT.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/model/bo/db_hook_bo/db_hook_bo.h"
#include "internal/service/db_hook_service/hook_passer.h"
#include "internal/service/db_hook_service/hook_service.h"
#include "lib/clock.h"
#include "lib/db_hook/hook/hook.h"
#include "lib/db_hook/hook_driver.h"

namespace service::db_hook_service {

namespace db_hook_bo = model::bo::db_hook_bo;

template <class T>
using UploadCallback = std::function<lib::Error(const lib::Context&, const std::vector<T>&)>;

// The upload callbacks; an unset one skips its kind. An error refuses the
// COMMIT (or the single statement) that carried the rows.
struct DBHookPlugin {
  UploadCallback<db_hook_bo::UserNfcRadidiData> UploadRadidiNfcCallback;
  UploadCallback<db_hook_bo::UserFaceRadidiData> UploadRadidiFaceCallback;
  UploadCallback<db_hook_bo::UserAssetCommonData> UploadRadidiPinCodeCallback;
  UploadCallback<db_hook_bo::UserAssetCommonData> UploadRadidiLicenseCallback;
  UploadCallback<db_hook_bo::UserQrCodeRadidiData> UploadRadidiQrCodeCallback;
  UploadCallback<db_hook_bo::UserKeyvaneData> UploadRadidiKeyvaneCallback;
  UploadCallback<db_hook_bo::UserFingerprintRadidiData> UploadRadidiFingerprintCallback;
  lib::db_hook::hook::HookPasser HookGuard;
};

// An upload plugin: one operation per credential kind.
class PavixHookPlugin {
 public:
  virtual ~PavixHookPlugin() = default;
  virtual lib::Error UploadUserFaceRadidi(const lib::Context& ctx,
                                          const std::vector<db_hook_bo::UserFaceRadidiData>& data) = 0;
  virtual lib::Error UploadUserFingerprintRadidi(const lib::Context& ctx,
                                                 const std::vector<db_hook_bo::UserFingerprintRadidiData>& data) = 0;
  virtual lib::Error UploadUserLicenseRadidi(const lib::Context& ctx,
                                             const std::vector<db_hook_bo::UserAssetCommonData>& data) = 0;
  virtual lib::Error UploadUserNfcRadidi(const lib::Context& ctx,
                                         const std::vector<db_hook_bo::UserNfcRadidiData>& data) = 0;
  virtual lib::Error UploadUserPinCodeRadidi(const lib::Context& ctx,
                                             const std::vector<db_hook_bo::UserAssetCommonData>& data) = 0;
  virtual lib::Error UploadUserQrCodeRadidi(const lib::Context& ctx,
                                            const std::vector<db_hook_bo::UserQrCodeRadidiData>& data) = 0;
  virtual lib::Error UploadUserKeyvaneRadidi(const lib::Context& ctx,
                                             const std::vector<db_hook_bo::UserKeyvaneData>& data) = 0;
};
using PavixHookPluginPtr = std::shared_ptr<PavixHookPlugin>;

// The seven callbacks bound to the plugin's operations, and the guard.
DBHookPlugin CreateHookPlugin(PavixHookPluginPtr plugin, lib::db_hook::hook::HookPasser guard);
// The capture guard over the mode state.
lib::db_hook::hook::HookPasser HookPasser(HookPasserImplPtr state);
// The row query of the engine and the upload task: on the statement's
// transaction when it has one, else on a pooled connection of the handle.
lib::db_hook::hook::DbQueryPtr NewGormQuery(std::weak_ptr<lib::pg::DB> db);

struct DbHookServiceOptions {
  lib::ClockPtr clock;  // the deletion time of hard-deleted rows; null: the system clock
};

class DbHookService : public HookService {
 public:
  // Later upload tasks use the new set.
  virtual void SetHookPlugin(DBHookPlugin plugin) = 0;
};
using DbHookServicePtr = std::shared_ptr<DbHookService>;

// Registers the transaction and row handlers on the engine and attaches the
// interception to the driver, once per driver: a second service over the same
// driver shares the first one's. Never fails.
DbHookServicePtr NewDbHookService(lib::db_hook::HookDriverPtr drv, lib::db_hook::hook::HookEnginePtr engine,
                                  HookPasserImplPtr hookPasser, DBHookPlugin plugin,
                                  lib::db_hook::SqlParserPtr parser, DbHookServiceOptions options = {});

}  // namespace service::db_hook_service
