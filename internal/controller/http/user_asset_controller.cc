/*
 * Turns the REST operations on assets, their assignments, salts and credential migration into
 * service calls and wraps what comes back in an answer with the code "CODE_SUCCESS". An operation
 * takes the context from the request, calls its service, raises a failure through the assert
 * helper and only then reads the result and builds the body. Reading salts holds the most logic of
 * its own: stored settings come first, and for cards the door-access application's data fills the
 * gap and is stored for later. The controller keeps no changing state, only a logger and shared
 * services fixed at construction.
 */
#include "internal/controller/http/user_asset_controller.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/data/query/do.h"
#include "internal/model/bo/asset_bo/asset_bo.h"
#include "internal/model/co/user_radidi_co/user_radidi_co.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/server/http/request.h"
#include "internal/service/access_service/access_service.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/migration/helper.h"
#include "internal/service/nfc_service/nfc_migration.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_radidi_service/user_radidi_service.h"
#include "internal/spec/models/asset_metric.h"
#include "internal/spec/models/user_asset.h"
#include "internal/spec/restapi/operations/ipc/ipc.h"
#include "internal/spec/restapi/operations/salt/salt.h"
#include "internal/spec/restapi/operations/user_radidi/user_radidi.h"
#include "internal/spec/runtime/binder.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/records/errors.h"

namespace controller::http {
namespace {

namespace ops = spec::restapi::operations::user_radidi;
namespace ipc_ops = spec::restapi::operations::ipc;
namespace salt_ops = spec::restapi::operations::salt;
using service::user_radidi_service::UserAssets;

constexpr char kSuccess[] = "CODE_SUCCESS";

// A missing request gives an empty context, so callers need no null check of their own.
lib::Context AssetRequestCtx(const ::server::http::Request* r) { return r ? r->Ctx() : lib::Context(); }

// Callers dereference the result right after this, so it has to stand before the first use of the
// value. A success is turned into an empty error, which passes.
template <class T>
void Must(const lib::Result<T>& r) {
  pkg::error::assert::NoError(r ? lib::Error() : r.error());
}

// An assignment query that names no kinds is refused as a request the API
// cannot serve (400 in the error writer's form), not as a failure of the
// service, with the service's own text.
spec::runtime::ResponderPtr TypesRequired() {
  return spec::runtime::RequestError(lib::records::NewAPIError(400, "types is required"));
}

// The answer's list; a service that found nothing gives none, written as null.
std::optional<std::vector<std::optional<spec::models::UserAsset>>> ListOf(UserAssets assets) {
  if (assets.empty()) return std::nullopt;
  std::vector<std::optional<spec::models::UserAsset>> out;
  out.reserve(assets.size());
  // The body's list allows null entries, hence the optional around each asset; the entries made
  // here are all set. The assets are moved, as callers hand over a result they no longer need.
  for (auto& a : assets) out.emplace_back(std::move(a));
  return out;
}

// The import flags after the card import's own, in the answer's order.
constexpr std::string_view kMigratedKeys[] = {"credential-migrated", "face-migrated", "pinCode-migrated",
                                              "keyvane-migrated", "userBt-migrated"};

// Parameters that the API leaves optional are replaced by empty requests here, so the services get
// an object in either case and decide themselves what an empty one means.
class userAssetController final : public UserAssetController {
 public:
  userAssetController(std::shared_ptr<service::user_radidi_service::UserRadidiService> userRadidIervice,
                      std::shared_ptr<service::access_service::AccessService> accessService,
                      std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv,
                      std::shared_ptr<service::migration::Helper> helper,
                      std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
                      std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice)
      : l_(lib::log::NewForSubModule("http/UserAssetController")),
        userRadidIervice_(std::move(userRadidIervice)),
        accessService_(std::move(accessService)),
        nfcMigrationSrv_(std::move(nfcMigrationSrv)),
        helper_(std::move(helper)),
        userRadidiConfig_(std::move(userRadidiConfig)),
        commonRadidIervice_(std::move(commonRadidIervice)) {}

  spec::runtime::ResponderPtr AssignAsset(ops::AssignRadidiParams params) override {
    // A request without a body goes on as an empty one; whether that can be assigned is the
    // service's decision.
    const auto req = params.AssignRequest.value_or(spec::models::AssetActionRequest{});
    auto assets = userRadidIervice_->AssignAsset(AssetRequestCtx(params.HTTPRequest), req, params.SubjectID,
                                                 params.SubjectType, params.XSiteid);
    Must(assets);
    ops::AssignRadidiOKBody body;
    body.Code = kSuccess;
    body.Data = ListOf(std::move(*assets));
    return std::make_unique<ops::AssignRadidiOK>(std::move(ops::AssignRadidiOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr CheckCredentialsMigration(ops::CheckCredentialsMigrationParams params) override {
    const lib::Context ctx = AssetRequestCtx(params.HTTPRequest);
    // The card import has a service of its own; the other five flags are asked of the helper by
    // key.
    auto nfc = nfcMigrationSrv_->IsMigrated(ctx);
    Must(nfc);
    // Runs parallel to kMigratedKeys: flags[i] is the answer for the key at index i.
    bool flags[std::size(kMigratedKeys)] = {};
    for (size_t i = 0; i < std::size(kMigratedKeys); ++i) {
      auto migrated = helper_->IsMigrated(ctx, kMigratedKeys[i]);
      // The first lookup that fails ends the operation, so a flag that could not be read is not
      // reported as "not migrated".
      Must(migrated);
      flags[i] = *migrated;
    }
    spec::models::CredentialsMigrationResponseAO1Data data;
    data.NfcMigartedStatus = *nfc;
    // The indexes follow the order of kMigratedKeys, for example "pinCode-migrated" at index 2
    // fills PinCodeMigratedStatus. Reordering the keys without these lines would swap flags
    // silently, and a new key needs its own line here.
    data.CredentialMigratedStatus = flags[0];
    data.FaceMigratedStatus = flags[1];
    data.PinCodeMigratedStatus = flags[2];
    data.KeyvaneMigratedStatus = flags[3];
    data.UserBtMigratedStatus = flags[4];
    spec::models::CredentialsMigrationResponse body;
    body.Code = kSuccess;
    body.Data = data;
    return std::make_unique<ops::CheckCredentialsMigrationOK>(
        std::move(ops::CheckCredentialsMigrationOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr GetRadidiMetric(ops::GetAssetMetricParams params) override {
    // Both Return parameters go to the service as they came; this method does not choose what the
    // metric holds.
    auto metric = userRadidIervice_->GetRadidiMetric(AssetRequestCtx(params.HTTPRequest), params.AssetType,
                                                     params.ReturnCount, params.ReturnLastUpdate);
    Must(metric);
    spec::models::GetAssetCountResponse body;
    body.Code = kSuccess;
    body.Data = std::move(*metric);
    return std::make_unique<ops::GetAssetMetricOK>(std::move(ops::GetAssetMetricOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr GetSalt(salt_ops::GetParams params) override {
    const lib::Context ctx = AssetRequestCtx(params.HTTPRequest);
    spec::models::Salt salt;
    // An unknown kind is passed over, and a kind without stored settings leaves its fields as they
    // were, still under a success code. A kind named twice is read twice into the same fields.
    // With no kinds at all the answer is an empty salt, unlike the assignment queries, which
    // refuse that.
    for (const auto& kind : params.Types) {
      if (kind == "nfc") {
        // Fills the answer in place, because a card salt may come from the import when none is
        // stored.
        nfcSalt(ctx, salt);
      } else if (kind == "common") {
        // Each kind passes its own warning text, whose %v takes the store's error, so the log
        // tells which kind failed.
        if (auto row = stored(ctx, "common", "GetUserAssetConfig Common failed:%v")) salt.Common = row->Salt.String();
      } else if (kind == "user_bt") {
        // This kind also answers with the application key from the row's metadata; "common" and
        // "pin_code" give the salt alone.
        if (auto row = stored(ctx, "user_bt", "GetUserAssetConfig Bt failed:%v")) {
          salt.UserBt = row->Salt.String();
          salt.UserBtKey = appKey(*row);
        }
      } else if (kind == "pin_code") {
        if (auto row = stored(ctx, "pin_code", "GetUserAssetConfig PinCode failed:%v"))
          salt.PinCode = row->Salt.String();
      }
    }
    spec::models::GetSaltResult body;
    body.Code = kSuccess;
    body.Data = std::move(salt);
    return std::make_unique<salt_ops::GetOK>(std::move(salt_ops::GetOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr GetSubjectRadidi(ops::GetSubjectRadidiParams params) override {
    // Tested before the query is built or the service called. The test is whether a list was
    // given, not what it holds.
    if (!params.Types) return TypesRequired();
    // The parameters go by position, so the order here has to match the builder's signature; a
    // swap of two with the same type would still compile.
    const auto query = model::co::user_radidi_co::FromGetSubjectRadidiParams(
        params.BodyParam, params.Status, params.SubjectID, params.SubjectIds, params.SubjectType, params.Token,
        params.Types, params.XSiteid);
    auto assets = userRadidIervice_->GetSubjectRadidi(AssetRequestCtx(params.HTTPRequest), query);
    Must(assets);
    ops::GetSubjectRadidiOKBody body;
    body.Code = kSuccess;
    body.Data = ListOf(std::move(*assets));
    return std::make_unique<ops::GetSubjectRadidiOK>(std::move(ops::GetSubjectRadidiOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr RemoveUserAssignmentRadidi(ipc_ops::IPCRemoveUserCredentialsParams params) override {
    // The service returns a bare error with no value, so it goes straight to the assertion and the
    // answer carries only the code.
    pkg::error::assert::NoError(
        userRadidIervice_->RemoveUserAssignmentRadidi(AssetRequestCtx(params.HTTPRequest), params.UserID));
    spec::models::StandardAPIResponse body;
    body.Code = kSuccess;
    return std::make_unique<ipc_ops::IPCRemoveUserCredentialsOK>(
        std::move(ipc_ops::IPCRemoveUserCredentialsOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr ListAssignmentRadidi(ops::ListRadidiParams params) override {
    if (!params.Types) return TypesRequired();
    // Compared with the subject query, this one also passes a last update time and a value, and no
    // site id.
    const auto query = model::co::user_radidi_co::FromListRadidiParams(
        params.BodyParam, params.LastUpdateTime, params.Status, params.SubjectID, params.SubjectIds,
        params.SubjectType, params.Token, params.Types, params.Value);
    auto assets = userRadidIervice_->ListAssignmentRadidi(AssetRequestCtx(params.HTTPRequest), query);
    Must(assets);
    ops::ListRadidiOKBody body;
    body.Code = kSuccess;
    body.Data = ListOf(std::move(*assets));
    return std::make_unique<ops::ListRadidiOK>(std::move(ops::ListRadidiOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr ListRadidiByIDs(ops::ListRadidiByIDsParams params) override {
    // A missing parameter object becomes an empty query, while the status filter is passed on
    // separately.
    auto assets = userRadidIervice_->ListRadidiByIDs(AssetRequestCtx(params.HTTPRequest),
                                                     params.Param.value_or(spec::models::AssetQueryParam{}),
                                                     params.Status);
    Must(assets);
    ops::ListRadidiByIDsOKBody body;
    body.Code = kSuccess;
    body.Data = ListOf(std::move(*assets));
    return std::make_unique<ops::ListRadidiByIDsOK>(std::move(ops::ListRadidiByIDsOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr UnassignAllAsset(ops::UnassignAllRadidiParams params) override {
    // Works on a whole asset type of one subject, where UnassignAsset passes a request body. No
    // assets come back, so the answer has no data.
    pkg::error::assert::NoError(userRadidIervice_->DeAssignByAssetType(
        AssetRequestCtx(params.HTTPRequest), params.AssetType, params.SubjectID, params.SubjectType));
    spec::models::StandardAPIResponse body;
    body.Code = kSuccess;
    return std::make_unique<ops::UnassignAllRadidiOK>(std::move(ops::UnassignAllRadidiOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr UnassignAsset(ops::UnassignRadidiParams params) override {
    ops::UnassignRadidiOKBody body;
    body.Code = kSuccess;
    // The failure of the service is raised inside deAssign, so the success code set above is not
    // sent in that case.
    body.Data = deAssign(params.HTTPRequest, params.SubjectID, params.SubjectType, params.UnassignRequest);
    return std::make_unique<ops::UnassignRadidiOK>(std::move(ops::UnassignRadidiOK().WithPayload(std::move(body))));
  }

  // Does the same work as UnassignAsset through deAssign; only the parameter and answer types
  // differ. A change in deAssign therefore reaches both routes.
  spec::runtime::ResponderPtr UnassignAssetLegacy(ops::UnassignRadidiLegacyParams params) override {
    ops::UnassignRadidiLegacyOKBody body;
    body.Code = kSuccess;
    body.Data = deAssign(params.HTTPRequest, params.SubjectID, params.SubjectType, params.UnassignRequest);
    return std::make_unique<ops::UnassignRadidiLegacyOK>(
        std::move(ops::UnassignRadidiLegacyOK().WithPayload(std::move(body))));
  }

  spec::runtime::ResponderPtr UpdateCommonAssetCredentials(ops::UpdateCommonRadidiCredentialsParams params) override {
    // Without a body the update is empty, and the request built below then names only the
    // credential from the path.
    const auto update = params.UpdateCommonRadidiCredentialsRequest.value_or(
        spec::models::UpdateCommonRadidiCredentialsRequest{});
    // Value and token are credentials: the line names only which ones came.
    l_->Infof("UpdateCommonAssetCredentials: %v %v", params.CredentialID,
              lib::Sprintf("{credential_id:%s credential_type:%s credential_value:%s credential_token:%s}",
                           update.CredentialID, update.CredentialType, update.CredentialValue ? "<given>" : "<none>",
                           update.CredentialToken ? "<given>" : "<none>"));
    model::bo::asset_bo::UpdateCommonAssetRequest req;
    req.CredentialId = params.CredentialID;  // the path names the credential, not the body
    req.CredentialType = update.CredentialType;
    // Value and token may each be absent. They are handed on as they came, so it is up to the
    // service to treat an absent one differently from an empty one.
    req.CredentialValue = update.CredentialValue;
    req.CredentialToken = update.CredentialToken;
    // The id from the path is passed as the argument and also stands in the request, so the two
    // agree even when the body names another credential.
    pkg::error::assert::NoError(
        commonRadidIervice_->UpdateAsset(AssetRequestCtx(params.HTTPRequest), params.CredentialID, req));
    spec::models::BaseResponse body;
    body.Code = kSuccess;
    return std::make_unique<ops::UpdateCommonRadidiCredentialsOK>(
        std::move(ops::UpdateCommonRadidiCredentialsOK().WithPayload(std::move(body))));
  }

 private:
  // The common part of both unassign operations: it raises a failure and gives the assets in the
  // answer's form, null when the service returned none.
  std::optional<std::vector<std::optional<spec::models::UserAsset>>> deAssign(
      const ::server::http::Request* r, const std::string& subjectId, const std::string& subjectType,
      const std::optional<spec::models::AssetActionRequest>& req) {
    auto assets = userRadidIervice_->DeAssignAsset(AssetRequestCtx(r), subjectId, subjectType,
                                                   req.value_or(spec::models::AssetActionRequest{}));
    Must(assets);
    return ListOf(std::move(*assets));
  }

  // The kind's stored settings. A kind without any yet is logged with the
  // warning and gives none; any other failure of the store is raised, so a
  // caller never takes a store outage for "no salt".
  std::optional<data::model::UserAssetConfig> stored(const lib::Context& ctx, const std::string& kind,
                                                     lib::log::FormatAt warning) {
    auto row = userRadidiConfig_->GetUserAssetConfig(ctx, kind);
    if (row) return std::move(*row);
    // Logged before the kind of failure is looked at, so a missing row and a store outage both
    // leave a line.
    l_->Warnf(warning, row.error());
    // Only a missing record gets past this line to the empty return; other errors are raised and
    // end the whole salt request, including kinds already read.
    if (!lib::Is(row.error(), data::query::ErrRecordNotFound())) pkg::error::assert::NoError(row.error());
    return std::nullopt;
  }

  // Metadata that cannot be had gives an empty key instead of an error, so the salt beside it is
  // still answered.
  static std::string appKey(const data::model::UserAssetConfig& row) {
    auto meta = row.GetConfigMetadata();
    return meta ? meta->AppKey : std::string();
  }

  // The stored card salt; without one, the door-access application's, which
  // is then stored as this service's (its outcome is not looked at: the next
  // reading tries again).
  void nfcSalt(const lib::Context& ctx, spec::models::Salt& salt) {
    if (auto row = stored(ctx, "nfc", "GetUserAssetConfig Nfc failed:%v")) {
      salt.Nfc = row->Salt.String();
      salt.NfcAppKey = appKey(*row);
    }
    // The salt decides, not the row: a row with an empty salt is treated like a missing one and
    // goes on to the import. The key read from such a row stays in the answer unless the import
    // replaces it.
    if (!salt.Nfc.empty()) return;
    auto imported = accessService_->ListNfcMigrationData(ctx);
    // A failed import is only logged and the answer goes out without a card salt, whereas a
    // failure of the settings store above is raised.
    if (!imported) {
      l_->Warnf("ListNfcMigrationData failed:%v", imported.error());
      return;
    }
    // The call can succeed and still hold nothing, so the pointer is checked before its fields. An
    // empty salt is not stored either, so this path creates no settings without a salt.
    if (!*imported || (*imported)->NfcSalt.empty()) return;
    service::user_asset_config::UserAssetConfigBO bo;
    bo.Type = "nfc";
    bo.Salt = (*imported)->NfcSalt;
    bo.Metadata.AppKey = (*imported)->NfcAppKey;
    // With no row and an imported salt, the first request stores that salt and answers with it;
    // the next finds the row and returns before asking the door-access application. If the store
    // failed, the next request goes through the import again.
    lib::IgnoreError(userRadidiConfig_->UpdateOrCreateUserAssetConfig(ctx, bo),
                     "the settings service logs a failed store; the next reading stores again");
    // Key and salt are both taken from the import, so the answer does not pair an imported salt
    // with a key from an older row.
    salt.NfcAppKey = (*imported)->NfcAppKey;
    salt.Nfc = (*imported)->NfcSalt;
  }

  // Set once in the constructor and const from then on, so concurrent requests can read these
  // members without a lock. The shared pointers keep the services alive as long as the controller.
  const lib::log::LoggerPtr l_;
  const std::shared_ptr<service::user_radidi_service::UserRadidiService> userRadidIervice_;
  const std::shared_ptr<service::access_service::AccessService> accessService_;
  const std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv_;
  const std::shared_ptr<service::migration::Helper> helper_;
  const std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig_;
  const std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice_;
};

}  // namespace

// The class has no name outside this source file, so callers build it here and hold it through its
// interface.
std::shared_ptr<UserAssetController> NewUserAssetController(
    std::shared_ptr<service::user_radidi_service::UserRadidiService> userRadidIervice,
    std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv,
    std::shared_ptr<service::migration::Helper> helper,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
    std::shared_ptr<service::access_service::AccessService> accessService,
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice) {
  // The constructor's order differs from this function's: accessService comes fifth here and
  // second there. The pointers are moved, so each may be passed on only once.
  return std::make_shared<userAssetController>(std::move(userRadidIervice), std::move(accessService),
                                               std::move(nfcMigrationSrv), std::move(helper),
                                               std::move(userRadidiConfig), std::move(commonRadidIervice));
}

}  // namespace controller::http
