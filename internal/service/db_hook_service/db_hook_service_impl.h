// What the change capture's handlers and its upload task share. Kept apart
// from the driver: the handlers live in the engine, which the driver's
// interception holds, so nothing here leads back to the driver.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/db_hook_service/db_hook_service.h"

namespace service::db_hook_service {

// The action every row handler files; once per transaction.
inline constexpr const char* kUploadTask = "task-userRadidiNfcUpload";

inline constexpr const char* kUserRadidiList = "data-userRadidiHandler-userRadidiList";
inline constexpr const char* kNfcList = "data-userRadidiHandler-userRadidiNFCList";
inline constexpr const char* kFaceList = "data-userRadidiHandler-userRadidiFaceList";
inline constexpr const char* kQrCodeList = "data-userRadidiHandler-userRadidiQrCodeList";
inline constexpr const char* kKeyvaneList = "data-userRadidiHandler-keyvaneList";
inline constexpr const char* kFingerprintList = "data-userRadidiHandler-userRadidiFingerprintList";
// Rows a DELETE removed, by unique_id, for the re-read at COMMIT, which no
// longer finds them. The common table's of every type.
inline constexpr const char* kRemovedPrefix = "removed-";

class DbHookCore {
 public:
  DbHookCore(HookPasserImplPtr passer, lib::db_hook::hook::DbQueryPtr query, DBHookPlugin plugin,
             lib::ClockPtr clock);

  std::shared_ptr<const DBHookPlugin> Plugin() const;
  void SetPlugin(DBHookPlugin plugin);

  // Inside a transaction (ctx names it, see WithTx), the collected rows are
  // read again as the transaction holds them before they go out.
  lib::Error uploadUserRadidiTask(const lib::Context& ctx, pkg::db_hook_helper::HookCtx& hook);
  lib::Error directUploadUserRadidiTask(const lib::Context& ctx, pkg::db_hook_helper::HookCtx& hook);
  lib::Result<std::vector<db_hook_bo::UserAssetCommonData>> queryCommonAsset(
      const lib::Context& ctx, const std::vector<std::string>& ids, const std::vector<data::model::UserAsset>& rows,
      const std::map<std::string, data::model::UserAssetCommon>* removed);

  // The time a hard DELETE stamps on the rows it removes.
  lib::pg::Timestamp Now() const;

  const lib::log::LoggerPtr logger;
  const HookPasserImplPtr passer;
  const lib::db_hook::hook::DbQueryPtr query;

 private:
  lib::ClockPtr clock_;
  mutable std::mutex mu_;
  std::shared_ptr<const DBHookPlugin> plugin_;
};
using DbHookCorePtr = std::shared_ptr<DbHookCore>;

// ctx naming the transaction that a COMMIT ends, for the upload task.
lib::Context WithTx(const lib::Context& ctx, lib::pg::Tx* tx);
lib::pg::Tx* TxOf(const lib::Context& ctx);

// Files the six row handlers on the engine, in their order.
lib::Error RegisterRowHandlers(lib::db_hook::hook::HookEngine& engine, const DbHookCorePtr& core);

// One of the six tables the change capture collects.
bool IsCapturedTable(std::string_view table);

}  // namespace service::db_hook_service
