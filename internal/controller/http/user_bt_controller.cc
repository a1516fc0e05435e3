/*
 * Turns each parsed Bluetooth key operation into calls on the key service, the per-kind settings
 * service or the import service, then wraps the outcome in that operation's success responder.
 * Handlers share one pattern: ContextOf yields the request's context, NoError or Raised leaves the
 * handler when a service reports an error, and Answer stamps the success code. The object keeps no
 * state between requests beyond its service pointers. Two handlers carry rules of their own: the
 * key-set push, which depends on the order of its checks and writes, and the salt provisioning,
 * which runs with change capture disabled.
 */
#include "internal/controller/http/user_bt_controller.h"

#include <algorithm>

#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/server/http/request.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_bt/user_bt.h"
#include "internal/spec/restapi/operations/user_bt/user_bt.h"
#include "internal/spec/runtime/binder.h"
#include "lib/log/logger.h"
#include "lib/records/errors.h"

namespace controller::http {
namespace {

namespace ops = spec::restapi::operations::user_bt;
namespace models = spec::models;
using pkg::error::assert::NoError;

constexpr const char* kSuccess = "CODE_SUCCESS";

// Params built without an HTTP request get a default context instead of a null dereference.
template <class P>
lib::Context ContextOf(const P& params) {
  return params.HTTPRequest ? params.HTTPRequest->Ctx() : lib::Context();
}

template <class T>
T Raised(lib::Result<T> r) {
  // NoError must not return when given an error: the next line dereferences the result and would
  // otherwise read a value that is not there.
  if (!r) NoError(r.error());
  return std::move(*r);
}

// The operation's responder with the success envelope and, when given, data.
template <class Responder, class Body>
spec::runtime::ResponderPtr Answer(Body body) {
  // Set here, so a handler cannot answer success with a different code; whatever Code the body
  // carried is overwritten.
  body.Code = kSuccess;
  auto r = std::make_unique<Responder>();
  r->SetPayload(std::move(body));
  return r;
}

class userBtController final : public UserBtController {
 public:
  // The settings service comes before the user service here, while NewUserBtController takes them
  // the other way round.
  userBtController(std::shared_ptr<service::common_asset_service::CommonRadidIervice> radidIervice,
                   std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
                   std::shared_ptr<service::user_service::UserService> userService,
                   std::shared_ptr<service::user_bt::UserBtService> userBtService,
                   std::shared_ptr<service::user_bt::UserBtMigrationService> userBtMigrationService)
      : radidIervice_(std::move(radidIervice)),
        userRadidiConfig_(std::move(userRadidiConfig)),
        userService_(std::move(userService)),
        userBtService_(std::move(userBtService)),
        userBtMigrationService_(std::move(userBtMigrationService)),
        l_(lib::log::NewForSubModule("controller/user_bt")) {}

  spec::runtime::ResponderPtr AddUserBts(ops::AddUserBtsParams params) override {
    // The payload goes on unchecked, so a missing or empty list is refused by the service and
    // surfaces through NoError, not as a binder-style 422.
    NoError(userBtService_->AddUserBts(ContextOf(params), params.Param));
    return Answer<ops::AddUserBtsOK>(ops::AddUserBtsOKBody{});
  }

  spec::runtime::ResponderPtr ClearUserBt(ops::ClearUserBtsParams params) override {
    NoError(userBtService_->ClearUserBt(ContextOf(params)));
    return Answer<ops::ClearUserBtsOK>(ops::ClearUserBtsOKBody{});
  }

  spec::runtime::ResponderPtr DeleteUserBt(ops::DeleteUserBtParams params) override {
    // A request without a body becomes an empty key record, leaving it to the service to answer
    // that nothing matches.
    NoError(userBtService_->DeleteUserBt(ContextOf(params), params.Param.value_or(models::UserBtInfo{})));
    return Answer<ops::DeleteUserBtOK>(ops::DeleteUserBtOKBody{});
  }

  spec::runtime::ResponderPtr GetUserBtConfigs(ops::GetUserBtConfigsParams params) override {
    ops::GetUserBtConfigsOKBody body;
    body.Data = Raised(userBtService_->GetUserBtConfigs(ContextOf(params)));
    return Answer<ops::GetUserBtConfigsOK>(std::move(body));
  }

  spec::runtime::ResponderPtr GetBtRevision(ops::GetUserBtRevisionParams params) override {
    ops::GetUserBtRevisionOKBody body;
    // This is the key set's own revision, separate from the configuration revision that
    // GetUserBtConfigs returns.
    body.Revision = Raised(userBtService_->GetBtRevision(ContextOf(params)));
    return Answer<ops::GetUserBtRevisionOK>(std::move(body));
  }

  spec::runtime::ResponderPtr GetUserBts(ops::GetUserBtsParams params) override {
    ops::GetUserBtsOKBody body;
    body.Data = Raised(userBtService_->GetUserBts(ContextOf(params)));
    return Answer<ops::GetUserBtsOK>(std::move(body));
  }

  spec::runtime::ResponderPtr UserBtProvision(ops::ProvisionUserBtParams params) override {
    // Taken once, so the import check, the reconciliation and the revision write all run under the
    // same request context.
    const lib::Context ctx = ContextOf(params);
    models::UserBtProvisionResult result;
    // The payload is moved out of params, so params.Param must not be read after this line. A
    // missing payload becomes a record without a list and is refused below.
    models::AccessUserBt push = std::move(params.Param).value_or(models::AccessUserBt{});
    // The set replaces every stored key: no list, or nulls only, is no set,
    // refused as the binder refuses a missing member. The record is shared
    // with the add, which answers a missing list itself. [] is the empty set.
    if (!push.Users ||
        (!push.Users->empty() && std::ranges::none_of(*push.Users, [](const auto& u) { return u.has_value(); })))
      return spec::runtime::RequestError(lib::records::Required("users", "body"));
    // Read once: an import that starts later does not stop this push.
    if (userBtMigrationService_->IsRunningMigration(ctx)) {
      // This answer has no data and looks the same to the caller as a push that changed nothing.
      // Neither the keys nor the stored revision have been touched.
      l_->Infof("user bt migration is running, skip provision");
      return Answer<ops::ProvisionUserBtOK>(std::move(result));
    }
    service::user_bt::UserBts keys;
    // An upper bound, since null entries are dropped: [null, p1] reserves two places and fills
    // one.
    keys.reserve(push.Users->size());
    // A null entry names no key: skipped.
    for (auto& u : *push.Users)
      if (u) keys.push_back({std::move(u->PubKey), std::move(u->Token), std::move(u->UserID)});
    // The keys go first and the revision second. If reconciliation fails, Raised leaves before the
    // revision is written, so the new revision is not recorded for a set that was not stored.
    result.Data = Raised(userBtService_->ProvisionUserBtData(ctx, keys));
    // Stored even when the set did not change. A push that omits the revision stores 0, replacing
    // for example an earlier 5.
    NoError(userBtService_->SetBtRevision(ctx, push.Revision));
    return Answer<ops::ProvisionUserBtOK>(std::move(result));
  }

  spec::runtime::ResponderPtr ProvisionKeys(ops::ProvisionUserBtKeysParams params) override {
    models::AssetProvisionResult result;
    const models::ProvisionUserBtKeys keys = params.ProvisionPayload.value_or(models::ProvisionUserBtKeys{});
    // Without a salt nothing is written and the answer is still a success, so a request carrying
    // only the key has no effect.
    if (!keys.UserBtSalt.empty()) {
      // Not handed to change capture: the peers hold the salt themselves.
      const lib::Context ctx = pkg::db_hook_helper::DisableHook(ContextOf(params));
      service::user_asset_config::UserAssetConfigBO bo;
      // The type selects which kind's settings are updated or created; it has to match the one
      // used when the Bluetooth settings are read back.
      bo.Type = std::string(service::user_bt::kAssetType);
      bo.Salt = keys.UserBtSalt;
      bo.Metadata.AppKey = keys.UserBtKey;
      // The result reports a changed salt, not a changed key: s1/k1 followed by s1/k2 stores k2
      // but answers without data.
      result.Data = Raised(userRadidiConfig_->UpdateOrCreateUserAssetConfig(ctx, bo));
    }
    return Answer<ops::ProvisionUserBtKeysOK>(std::move(result));
  }

  spec::runtime::ResponderPtr SetBtRevision(ops::SetUserBtRevisionParams params) override {
    // Overwrites the stored revision without comparing, so it may also go down, for example from 7
    // to 0.
    NoError(userBtService_->SetBtRevision(ContextOf(params), params.Revision));
    return Answer<ops::SetUserBtRevisionOK>(ops::SetUserBtRevisionOKBody{});
  }

  spec::runtime::ResponderPtr UpdateUserBtConfigs(ops::UpdateUserBtConfigsParams params) override {
    ops::UpdateUserBtConfigsOKBody body;
    // emplace makes data present even when nothing changed, so the answer then carries an empty
    // data object instead of leaving the member out.
    body.Data.emplace().Changed = Raised(userBtService_->UpdateUserBtConfigs(ContextOf(params), params.Configs));
    return Answer<ops::UpdateUserBtConfigsOK>(std::move(body));
  }

 private:
  const std::shared_ptr<service::common_asset_service::CommonRadidIervice> radidIervice_;
  const std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig_;
  const std::shared_ptr<service::user_service::UserService> userService_;
  const std::shared_ptr<service::user_bt::UserBtService> userBtService_;
  const std::shared_ptr<service::user_bt::UserBtMigrationService> userBtMigrationService_;
  const lib::log::LoggerPtr l_;
};

}  // namespace

std::shared_ptr<UserBtController> NewUserBtController(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> radidIervice,
    std::shared_ptr<service::user_service::UserService> userService,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
    std::shared_ptr<service::user_bt::UserBtService> userBtService,
    std::shared_ptr<service::user_bt::UserBtMigrationService> userBtMigrationService) {
  // Puts the arguments into the constructor's order, settings service before user service. The
  // types differ, so mixing them up does not compile.
  return std::make_shared<userBtController>(std::move(radidIervice), std::move(userRadidiConfig),
                                            std::move(userService), std::move(userBtService),
                                            std::move(userBtMigrationService));
}

}  // namespace controller::http
