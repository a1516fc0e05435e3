/*
 * Serves the NFC card API: each handler unpacks its request, calls a service and wraps the result
 * in a typed success answer, while failures go to the error assertion before a value is read. Card
 * enrolment on readers is handed to a separate object built in the constructor from the same
 * services. Creating a card is the one flow with several dependent steps, since it may also assign
 * the card to a user and remove older cards with the same nfc id. The two provisioning handlers
 * run under a context with the database hook disabled and report whether anything changed.
 */
#include "internal/controller/http/nfc_controller.h"
#include "internal/controller/http/nfc_enrolment_controller.h"

#include "internal/model/co/nfc_co/nfc_co.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/pkg/helper/helper.h"
#include "internal/server/http/request.h"
#include "internal/service/nfc_service/nfc_migration.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "internal/spec/restapi/operations/device/device.h"
#include "internal/spec/restapi/operations/ipc/ipc.h"
#include "lib/ascii.h"
#include "lib/log/logger.h"

namespace controller::http {
namespace {

namespace ops = ::spec::restapi::operations::nfc;
namespace models = ::spec::models;
using ::pkg::error::assert::NoError;
using ::spec::runtime::ResponderPtr;

// A null request yields a default context, so handlers can be called without an HTTP request
// behind them.
lib::Context requestContext(::server::http::Request* r) { return r ? r->Ctx() : lib::Context(); }

models::BaseResponse success() {
  models::BaseResponse b;
  b.Code = "CODE_SUCCESS";
  return b;
}

// For operations that return no data. It fits responder types whose Payload accepts a
// BaseResponse; handlers with data build their own body.
template <class OK>
ResponderPtr answer() {
  auto ok = std::make_unique<OK>();
  ok->Payload = success();
  return ok;
}

// No field is reassigned after construction, so whatever lasts between requests lives in the
// services or in the enrolment object.
class nfcController final : public NfcController {
 public:
  nfcController(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv,
                std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
                std::shared_ptr<service::user_service::UserService> userService, NfcCommands commands,
                std::shared_ptr<service::device_service::DeviceService> deviceService,
                std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2)
      : l_(lib::log::NewForSubModule("http/NfcController")),
        nfcService_(std::move(nfcService)),
        nfcMigrationSrv_(std::move(nfcMigrationSrv)),
        userRadidiConfig_(std::move(userRadidiConfig)),
        userService_(std::move(userService)),
        deviceService_(std::move(deviceService)),
        deviceServiceV2_(std::move(deviceServiceV2)),
        commands_(std::move(commands)) {
    // Built from the members, not the parameters of similar names: those were moved from in the
    // initializer list, and the shared pointers among them are now null. This also makes both
    // objects share the same services.
    enrolment_ = NewNfcEnrolment(nfcService_, userService_, commands_, deviceService_, deviceServiceV2_);
  }

  // Card enrolment (nfc_enrolment_controller.cc).
  ResponderPtr ListNfcDevices(ops::ListNfcDevicesParams params) override {
    return enrolment_->ListNfcDevices(std::move(params));
  }
  ResponderPtr OpenReadingNfcMode(ops::OpenReadingNfcModeParams params) override {
    return enrolment_->OpenReadingNfcMode(std::move(params));
  }
  ResponderPtr GetReadingNfcResult(ops::GetReadingNfcResultParams params) override {
    return enrolment_->GetReadingNfcResult(std::move(params));
  }
  ResponderPtr ExitReadingNfcMode(ops::ExitReadingNfcModeParams params) override {
    return enrolment_->ExitReadingNfcMode(std::move(params));
  }
  // This operation and the reader result event below take parameters from the device and ipc
  // operation groups, yet belong to the enrolment flow and go to the same object.
  ResponderPtr LocateDevice(::spec::restapi::operations::device::LocateDeviceParams params) override {
    return enrolment_->LocateDevice(std::move(params));
  }
  ResponderPtr ReportNfcRegistrationResult(ops::ReportNfcRegistrationResultParams params) override {
    return enrolment_->ReportNfcRegistrationResult(std::move(params));
  }
  ResponderPtr OnNfcReaderResultEvent(::spec::restapi::operations::ipc::OnNfcReaderResultEventParams params) override {
    return enrolment_->OnNfcReaderResultEvent(std::move(params));
  }

  ResponderPtr GetNfcCard(ops::GetNfcCardParams params) override {
    auto card = nfcService_->GetNfc(requestContext(params.HTTPRequest), params);
    // The error is read only from a failed result. The dereference that follows relies on NoError
    // not returning in that case, a pattern repeated in the handlers below.
    if (!card) NoError(card.error());
    auto ok = std::make_unique<ops::GetNfcCardOK>();
    models::NfcResponse body;
    body.Code = "CODE_SUCCESS";
    body.Data = model::co::nfc_co::FromNfcData(*card);
    ok->Payload = std::move(body);
    return ok;
  }

  // Works in a fixed order: list the cards that share the nfc id, create, read back the token's
  // card, assign it to the user if one is given, then delete the duplicates. For example, with nfc
  // id "A1" already on token "T1", a request for "A1" with token "T2" and user "u1" creates T2,
  // assigns it to u1 and deletes T1, provided T1 has no QxCardID.
  ResponderPtr CreateNfcCard(ops::CreateNfcCardParams params) override {
    const lib::Context ctx = requestContext(params.HTTPRequest);
    const models::CreateNfcRequest& body = *params.CreateNfcRequest;
    const std::string token = body.Token.value_or("");
    // Taken before the new card exists, so the new card is never among them.
    std::vector<model::bo::nfc_bo::NfcData> listed;
    // Without both an nfc id and a token the list stays empty, and so the removal loop at the end
    // has nothing to delete.
    if (!body.NfcID.empty() && !token.empty()) {
      auto cards = nfcService_->ListNfcByNfcID(ctx, body.NfcID);
      if (!cards) NoError(cards.error());
      listed = std::move(*cards);
    }
    NoError(nfcService_->CreateNfc(ctx, model::co::nfc_co::FromCreateNfcRequest(body)));
    // The card of the token as stored now: this request's one, or an
    // existing card that the creation left alone.
    std::optional<model::bo::nfc_bo::NfcData> stored;
    // Covers both later uses of the stored card: the holder check and the comparison of nfc ids.
    // Since this condition includes the one guarding the assignment, stored is set whenever it is
    // dereferenced there. A non-empty list also forces the lookup, so duplicates are not removed
    // without knowing what the token holds.
    if ((!body.UserID.empty() && body.Token) || !listed.empty()) {
      ops::GetNfcCardParams byToken;
      byToken.Token = token;
      auto card = nfcService_->GetNfc(ctx, byToken);
      if (!card) NoError(card.error());
      stored = std::move(*card);
    }
    if (!body.UserID.empty() && body.Token) {
      // An existing card of the token keeps a holder other than this user.
      const auto& card = stored;
      // A card with no holder is free, and one already held by the same user is assigned again
      // without complaint. The type is compared in upper case, so "user" and "USER" are equal. If
      // "u1" asks for a card held by "u2", or by an id "u1" of another type, the request ends
      // here, before the assignment and the removals.
      if (!card->UserID.empty() && (card->UserID != body.UserID || lib::UpperAscii(card->UserType) != "USER"))
        ::pkg::error::assert::CodePanic(::pkg::error::CODE_NFC_HAS_BIND_USER, "the nfc card is held by another user");
      models::AssignNfcRequest assign;
      assign.UserID = body.UserID;
      assign.UserType = "USER";
      NoError(nfcService_->AssignNfc(ctx, token, assign));
    }
    // The duplicates go only when the token's card carries the requested nfc
    // id: a token held under another nfc id replaced nothing.
    if (stored && stored->NfcID != body.NfcID) listed.clear();
    // The removals use a fresh context instead of the request's, so they carry nothing over from
    // it, and the hook is disabled for them.
    const lib::Context bg = ::pkg::db_hook_helper::DisableHook(lib::Context());
    for (const auto& c : listed) {
      // Spares a card whose nfc id is not exactly the requested one, a card tied to a QxCardID,
      // and the token's own card. The last test matters when the token existed before this
      // request, because the list taken earlier then contains it.
      if (c.NfcID != body.NfcID || !c.QxCardID.empty() || c.Token == token) continue;
      // The token is masked for the log, as it identifies the card in the calls of this API.
      l_->Infof("CreateNfcCard#remove duplicate nfc %v", ::pkg::helper::MaskPii(c.Token));
      // A failed removal is only logged, and the loop goes on. The requested card is already
      // stored at this point, so the answer remains a success even if a duplicate stays behind.
      if (auto err = nfcService_->DeleteNfc(bg, c.Token, {})) l_->Warnf("remove nfc failed, %v", err);
    }
    return answer<ops::CreateNfcCardOK>();
  }

  ResponderPtr UpdateNfcCard(ops::UpdateNfcCardParams params) override {
    NoError(nfcService_->UpdateNfc(requestContext(params.HTTPRequest), params.Token,
                                   model::co::nfc_co::FromUpdateRequest(*params.UpdateNfcRequest)));
    return answer<ops::UpdateNfcCardOK>();
  }

  ResponderPtr DeleteNfcCard(ops::DeleteNfcCardParams params) override {
    // Uses the request's own context, unlike the removal of duplicates during creation, which
    // calls the same service method under a detached one.
    NoError(nfcService_->DeleteNfc(requestContext(params.HTTPRequest), params.Token, {}));
    return answer<ops::DeleteNfcCardOK>();
  }

  ResponderPtr RecoverNfcCard(ops::RecoverNfcCardParams params) override {
    NoError(nfcService_->RecoverNfcToken(requestContext(params.HTTPRequest), params.Token));
    return answer<ops::RecoverNfcCardOK>();
  }

  ResponderPtr AssignNfcCard(ops::AssignNfcCardParams params) override {
    models::AssignNfcRequest req = *params.AssignNfcRequest;
    // The site from the request parameter wins over the one in the body: with "s1" in the body and
    // "s2" here, the card is assigned under "s2". When it is absent, the body's value stands.
    if (params.XSiteid) req.SiteID = *params.XSiteid;
    NoError(nfcService_->AssignNfc(requestContext(params.HTTPRequest), params.Token, req));
    return answer<ops::AssignNfcCardOK>();
  }

  ResponderPtr DeassignNfcCard(ops::DeassignNfcCardParams params) override {
    NoError(nfcService_->DeassignNfc(requestContext(params.HTTPRequest), params.Token));
    return answer<ops::DeassignNfcCardOK>();
  }

  ResponderPtr CheckNfcExists(ops::CheckNfcExistsParams params) override {
    auto found = nfcService_->CheckNfcExists(requestContext(params.HTTPRequest), params);
    if (!found) NoError(found.error());
    auto ok = std::make_unique<ops::CheckNfcExistsOK>();
    models::NfcCheckResponse body;
    body.Code = "CODE_SUCCESS";
    body.Data = *found;
    ok->Payload = std::move(body);
    return ok;
  }

  // Copies the request field by field into the service's own query type, so a new filter has no
  // effect until it is copied here as well.
  ResponderPtr ListNfcCards(ops::ListNfcCardsParams params) override {
    model::bo::nfc_bo::ListNfcRequest req;
    // Set before the body is looked at, so it holds for a request without a body too, which
    // otherwise runs on the query's defaults.
    req.QueryUserDetail = true;
    if (params.ListNfcRequest) {
      const models::ListNfcRequest& b = *params.ListNfcRequest;
      req.Alias = b.Alias;
      req.CardType = b.CardType;
      req.DisplayID = b.DisplayID;
      req.EnablePagination = b.EnablePagination;
      req.IncludeAccData = b.IncludeAccData;
      req.NeedProvision = b.NeedProvision;
      req.NfcID = b.NfcID;
      // The optional lists are flattened: a list left out and a list sent empty both arrive as an
      // empty vector, and the service can't tell them apart.
      req.NfcIds = b.NfcIds.value_or(std::vector<std::string>{});
      req.OnlyDisable = b.OnlyDisable;
      req.Page = b.Page;
      req.SearchCondition = b.SearchCondition;
      req.Size = b.Size;
      req.SortBy = b.SortBy;
      req.SortOrder = b.SortOrder;
      req.Status = b.Status;
      req.Token = b.Token;
      req.Tokens = b.Tokens.value_or(std::vector<std::string>{});
      req.UniqueIds = b.UniqueIds.value_or(std::vector<std::string>{});
      req.UserID = b.UserID;
      req.UserIds = b.UserIds.value_or(std::vector<std::string>{});
      req.UserType = b.UserType;
    }
    auto listed = nfcService_->ListNfc(requestContext(params.HTTPRequest), req);
    if (!listed) NoError(listed.error());
    models::NfcListResponse body;
    body.Code = "CODE_SUCCESS";
    // The paging numbers are those the service returned, not an echo of the request, and are
    // narrowed to the 32-bit fields of the response.
    body.Page = static_cast<int32_t>(listed->Page.Page);
    body.Num = static_cast<int32_t>(listed->Page.Num);
    body.Total = static_cast<int32_t>(listed->Page.Total);
    body.Data = cardsOf(listed->Nfcs);
    auto ok = std::make_unique<ops::ListNfcCardsOK>();
    ok->Payload = std::move(body);
    return ok;
  }

  ResponderPtr BatchAssignNfcCards(ops::BatchAssignNfcCardsParams params) override {
    const lib::Context ctx = requestContext(params.HTTPRequest);
    // An absent flag counts as false and selects the ordinary batch assignment. Both branches take
    // the same parameter, so the flag alone decides the path.
    if (params.AllNew.value_or(false))
      NoError(nfcService_->BatchAssignNewNfc(ctx, params.BatchAssignParam));
    else
      NoError(nfcService_->BatchAssignNfc(ctx, params.BatchAssignParam));
    return answer<ops::BatchDeassignNfcCardsOK>();
  }

  ResponderPtr BatchDeassignNfcCards(ops::BatchDeassignNfcCardsParams params) override {
    std::vector<std::string> ids;
    // Both the body and the list inside it may be missing. Either way an empty list is passed on,
    // and the service call still takes place.
    if (params.UserIds && params.UserIds->UserIds) ids = *params.UserIds->UserIds;
    NoError(nfcService_->BatchDeassignNfcByUserIds(requestContext(params.HTTPRequest), ids));
    return answer<ops::BatchDeassignNfcCardsOK>();
  }

  ResponderPtr UpdateNfcCardStatus(ops::UpdateNfcCardStatusParams params) override {
    // A missing body is passed on as an empty status. No value is checked here, so accepting or
    // refusing one is left to the service.
    NoError(nfcService_->UpdateNfcStatus(requestContext(params.HTTPRequest), params.Token,
                                         params.Status ? params.Status->Status : ""));
    return answer<ops::UpdateNfcCardStatusOK>();
  }

  ResponderPtr UpdateNfcCardAccessData(ops::UpdateNfcCardAccessDataParams params) override {
    // A request without a body is sent on as a default-constructed update instead of being refused
    // here.
    NoError(nfcService_->UpdateNfcAccessData(requestContext(params.HTTPRequest), params.Token,
                                             params.UpdateAccDataRequest.value_or(models::UpdateAccDataRequest{})));
    return answer<ops::UpdateNfcCardAccessDataOK>();
  }

  ResponderPtr ProvisionNfcCard(ops::ProvisionNfcCardParams params) override {
    l_->Debugf("provision nfc card: %v", params.NfcID);
    // Addresses the card by nfc id, whereas the update, delete and assign handlers address it by
    // token.
    NoError(nfcService_->ProvisionNfc(requestContext(params.HTTPRequest), params.NfcID));
    return answer<ops::ProvisionNfcCardOK>();
  }

  ResponderPtr CountNfcCards(ops::CountNfcCardsParams params) override {
    auto n = nfcService_->CountNfcsCards(requestContext(params.HTTPRequest), params);
    if (!n) NoError(n.error());
    models::NfcCountResponse body;
    body.Code = "CODE_SUCCESS";
    body.Data = *n;
    auto ok = std::make_unique<ops::CountNfcCardsOK>();
    ok->Payload = std::move(body);
    return ok;
  }

  ResponderPtr CreateNfcCardRecord(ops::CreateNfcRecordParams params) override {
    NoError(nfcService_->CreateNfcRecord(requestContext(params.HTTPRequest),
                                         params.CreateRecordRequest.value_or(models::CreateNfcRecordRequest{})));
    return answer<ops::CreateNfcRecordOK>();
  }

  ResponderPtr GetNfcCardRecords(ops::GetNfcCardRecordsParams params) override {
    auto records = nfcService_->GetNfcRecords(requestContext(params.HTTPRequest), params.Token);
    if (!records) NoError(records.error());
    models::NfcRecordResponse body;
    body.Code = "CODE_SUCCESS";
    // Makes the list present before filling it, so a card without records is answered with an
    // empty list and not with an absent one.
    body.Data.emplace();
    for (auto& r : *records) body.Data->push_back(std::move(r));
    auto ok = std::make_unique<ops::GetNfcCardRecordsOK>();
    ok->Payload = std::move(body);
    return ok;
  }

  ResponderPtr GetUserNfcCards(ops::GetUserNfcCardsParams params) override {
    auto cards = nfcService_->GetUserNfc(requestContext(params.HTTPRequest), params.UserID, params.UserType,
                                         params.IncludeAccData);
    if (!cards) NoError(cards.error());
    models::NfcListResponse body;
    body.Code = "CODE_SUCCESS";
    // Only the cards are filled in. Page, Num and Total keep their defaults, because this lookup
    // takes no paging input.
    body.Data = cardsOf(*cards);
    auto ok = std::make_unique<ops::GetUserNfcCardsOK>();
    ok->Payload = std::move(body);
    return ok;
  }

  ResponderPtr UpdateNfcLastActivity(ops::UpdateNfcLastActivityParams params) override {
    model::bo::nfc_bo::UpdateNfcLastActivityParams p;
    if (params.UpdateNfcLastActivityParams) {
      const auto& b = *params.UpdateNfcLastActivityParams;
      // An empty text is passed as not given.
      auto given = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
      // For example, an empty Token with the prefix "ab" leaves Token unset and passes only the
      // prefix, so the service sees no empty text as a search key. LastActivity below is copied
      // unchanged.
      p.Token = given(b.Token);
      p.TokenPrefix = given(b.TokenPrefix);
      p.UserId = given(b.UserID);
      p.LastActivity = b.LastActivity;
    }
    NoError(nfcService_->UpdateNfcLastActivity(requestContext(params.HTTPRequest), p));
    auto ok = std::make_unique<ops::UpdateNfcLastActivityOK>();
    models::StandardAPIResponse body;
    body.Code = "CODE_SUCCESS";
    ok->Payload = std::move(body);
    return ok;
  }

  // Batch save, the import flag and the provisioning pushes.
  ResponderPtr BatchSaveNfcCards(ops::BatchSaveNfcCardsParams params) override {
    std::vector<models::BatchSaveNfcItem> items;
    if (params.BatchSaveNfcRequest && params.BatchSaveNfcRequest->NfcCards)
      for (auto& item : *params.BatchSaveNfcRequest->NfcCards)
        if (item) items.push_back(std::move(*item));
    auto results = nfcService_->BatchSaveNfcCards(requestContext(params.HTTPRequest), std::move(items));
    if (!results) NoError(results.error());
    models::BatchSaveNfcResponse body;
    body.Code = "CODE_SUCCESS";
    body.Data.emplace();
    body.Data->reserve(results->size());
    for (auto& r : *results) body.Data->emplace_back(std::move(r));
    auto ok = std::make_unique<ops::BatchSaveNfcCardsOK>();
    ok->Payload = std::move(body);
    return ok;
  }

  ResponderPtr CheckNfcMigration(ops::CheckNfcMigrationParams params) override {
    // The migration service may be null, and that is reported as an error when this operation is
    // called, so the other handlers work without it.
    if (!nfcMigrationSrv_) NoError(lib::NewError("no nfc migration service"));
    auto migrated = nfcMigrationSrv_->IsMigrated(requestContext(params.HTTPRequest));
    if (!migrated) NoError(migrated.error());
    models::NfcMigrationResponse body;
    body.Code = "CODE_SUCCESS";
    body.Data = *migrated;
    auto ok = std::make_unique<ops::CheckNfcMigrationOK>();
    ok->Payload = std::move(body);
    return ok;
  }

  // Converts the pushed cards into the service's type and hands them over in one call, together
  // with the mode. With no payload, the service is still called with no cards and an empty mode.
  // The payload has to be dumped before the conversion, because the texts are moved out of it and
  // would be missing from the dump afterwards.
  ResponderPtr ProvisionUserRadidiNfc(ops::ProvisionUserRadidiNfcParams params) override {
    const lib::Context ctx = ::pkg::db_hook_helper::DisableHook(requestContext(params.HTTPRequest));
    model::bo::nfc_bo::UserNfcs cards;
    std::string mode;
    if (params.ProvisionPayload) {
      models::ProvisionUserRadidiNfcParam& body = *params.ProvisionPayload;
      ::pkg::dump::DumpPavixProvisionData("nfc", body);
      // The request is read only here: its texts move into the cards.
      mode = std::move(body.Mode);
      if (body.Nfcs) {
        // Null entries count towards the reserved size, which makes it an upper bound, so the
        // vector does not reallocate while it is filled.
        cards.reserve(body.Nfcs->size());
        for (auto& n : *body.Nfcs) {
          if (!n) continue;
          // The reference stays valid for this pass, as nothing more is added until the next
          // entry.
          auto& c = cards.emplace_back();
          c.Token = std::move(n->Token);
          c.UserId = std::move(n->UserID);
          c.UserType = std::move(n->UserType);
          c.Status = n->Status;
          c.QxCardId = std::move(n->QxCardID);
          c.SysId = std::move(n->SysID);
          c.Alias = std::move(n->Alias);
          c.LastActivity = n->LastActivity;
          c.UniqueId = std::move(n->UniqueID);
          c.NfcId = std::move(n->NfcID);
          c.NeedProvision = n->NeedProvision;
          c.QxCardPubKey = std::move(n->QxCardPubKey);
          // The number is shifted by the fixed offset and stored as text; were the offset 1000, an
          // id of 7 would become "1007". Without a number, DisplayId keeps its default, so a
          // missing id isn't mistaken for zero plus the offset.
          if (n->DisplayID) c.DisplayId = std::to_string(*n->DisplayID + model::bo::nfc_bo::kDisplayIdOffset);
        }
      }
    }
    auto changed = nfcService_->ProvisionNfcData(ctx, cards, mode);
    if (!changed) NoError(changed.error());
    return provisionAnswer<ops::ProvisionUserRadidiNfcOK>(*changed);
  }

  ResponderPtr ProvisionNfcKeys(ops::ProvisionNfcKeysParams params) override {
    // No payload or an empty salt is a successful no-op answered with false. Returning this early
    // keeps an empty salt from overwriting a stored one, and it happens before the config service
    // is needed.
    if (!params.ProvisionPayload || params.ProvisionPayload->NfcSalt.empty())
      return provisionAnswer<ops::ProvisionNfcKeysOK>(false);
    const models::ProvisionNfcKeys& body = *params.ProvisionPayload;
    const lib::Context ctx = ::pkg::db_hook_helper::DisableHook(requestContext(params.HTTPRequest));
    ::pkg::dump::DumpPavixProvisionData("nfc_keys", body);
    // The config service may be null as well; it is checked only once there is a salt to store.
    if (!userRadidiConfig_) NoError(lib::NewError("no user asset config service"));
    ::service::user_asset_config::UserAssetConfigBO bo;
    // The config is filed under the "nfc" type, with the app key travelling in the metadata beside
    // the salt.
    bo.Type = "nfc";
    bo.Salt = body.NfcSalt;
    bo.Metadata.AppKey = body.NfcAppKey;
    auto changed = userRadidiConfig_->UpdateOrCreateUserAssetConfig(ctx, bo);
    if (!changed) NoError(changed.error());
    return provisionAnswer<ops::ProvisionNfcKeysOK>(*changed);
  }

 private:
  // Shared by the card and key provisioning, whose responders differ in type but carry the same
  // body. Data tells whether stored data changed; false is not a failure.
  template <class OK>
  static ResponderPtr provisionAnswer(bool changed) {
    models::NfcProvisionResult body;
    body.Code = "CODE_SUCCESS";
    body.Data = changed;
    auto ok = std::make_unique<OK>();
    ok->Payload = std::move(body);
    return ok;
  }

  // Converts the cards one by one in the order given, so any sorting done by the service survives
  // into the response.
  static models::NfcListData cardsOf(const std::vector<model::bo::nfc_bo::NfcData>& cards) {
    models::NfcListData out;
    out.reserve(cards.size());
    for (const auto& c : cards) out.push_back(model::co::nfc_co::FromNfcData(c));
    return out;
  }

  const lib::log::LoggerPtr l_;
  const std::shared_ptr<service::nfc_service::NfcService> nfcService_;
  const std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv_;
  const std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig_;
  // Within this class, this service, the two device services and the commands serve only to build
  // the enrolment object.
  const std::shared_ptr<service::user_service::UserService> userService_;
  const std::shared_ptr<service::device_service::DeviceService> deviceService_;
  const std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2_;
  const NfcCommands commands_;
  // Not const, unlike the other fields, because it is assigned in the constructor body once the
  // members it is built from are ready. It is owned by this controller alone.
  std::unique_ptr<NfcEnrolment> enrolment_;
};

}  // namespace

// The concrete class is local to this source file, so callers get it through the interface
// pointer. The migration and config services may be null, which only makes the operations that
// need them fail.
NfcControllerPtr NewNfcController(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                                  std::shared_ptr<service::nfc_service::NfcMigrationService> nfcMigrationSrv,
                                  std::shared_ptr<service::user_asset_config::UserAssetConfigService> userRadidiConfig,
                                  std::shared_ptr<service::user_service::UserService> userService, NfcCommands commands,
                                  std::shared_ptr<service::device_service::DeviceService> deviceService,
                                  std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2) {
  return std::make_shared<nfcController>(std::move(nfcService), std::move(nfcMigrationSrv), std::move(userRadidiConfig),
                                         std::move(userService), std::move(commands), std::move(deviceService),
                                         std::move(deviceServiceV2));
}

}  // namespace controller::http
