/*
 * Handles card enrolment over HTTP: it lists readers, opens a reading session, takes in the
 * reader's results and lets the client poll for the card. The session id ties these calls
 * together: OpenReadingNfcMode returns it, both report handlers pass it on with the reader's data,
 * and GetReadingNfcResult and ExitReadingNfcMode name the session by it. The handlers keep no
 * session state themselves; that lies behind the commands they run. Failures leave through
 * CodePanic or NoError instead of the return value, so the code after a check relies on success.
 */
#include "internal/controller/http/nfc_enrolment_controller.h"

#include <cctype>

#include "internal/commands/device/device.h"
#include "internal/commands/nfc/reading.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/metadata/metadata.h"
#include "internal/server/http/request.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/restapi/operations/device/device.h"
#include "internal/spec/restapi/operations/ipc/ipc.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"

namespace controller::http {
namespace nfc_enrolment {

namespace ops = ::spec::restapi::operations;
namespace models = ::spec::models;
namespace perr = ::pkg::error;
using ::pkg::error::assert::CodePanic;
using ::pkg::error::assert::NoError;
using ::spec::runtime::ResponderPtr;

// The QX card id a reader reports for a card it could not provision.
constexpr char kFailedQxCardId[] = "000000000000";

// Without an HTTP request the handler gets a fresh context, which carries nothing of a caller.
// OpenReadingNfcMode then finds no actor in it.
template <class P>
lib::Context contextOf(const P& p) {
  return p.HTTPRequest ? p.HTTPRequest->Ctx() : lib::Context();
}

// Builds the answer for operations that report success and nothing else; OK is the operation's own
// response type.
template <class OK>
ResponderPtr standard() {
  models::StandardAPIResponse body;
  body.Code = "CODE_SUCCESS";
  auto ok = std::make_unique<OK>();
  ok->Payload = std::move(body);
  return ok;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The poll's outcome for a result text: success goes on, every other text
// is a code of its own. An empty text is the success the reader result
// stores a card for.
void raiseForResultText(const std::string& text) {
  // The comparison is exact, so "Success" with a capital would end up as a failed provision on the
  // last line. The lines below rely on CodePanic not returning.
  if (text == "success" || text.empty()) return;
  if (text == "invalid_card") CodePanic(perr::CODE_NFC_CARD_INVALID, "");
  if (text == "is_provision") CodePanic(perr::CODE_NFC_CARD_IS_PROVISION, "");
  CodePanic(perr::CODE_NFC_CARD_PROVISION_FAILED, "");
}

// Implements the enrolment operations over shared services and commands. Only userService may be
// null, which currentUser checks; the others are used unchecked by the handlers that need them.
class nfcEnrolment final : public NfcEnrolment {
 public:
  // The members have the same names as the parameters: inside the parentheses the name means the
  // parameter, outside it the member. The commands are copied, which shares ownership of each.
  nfcEnrolment(std::shared_ptr<service::nfc_service::NfcService> nfcService,
               std::shared_ptr<service::user_service::UserService> userService, const NfcCommands& commands,
               std::shared_ptr<service::device_service::DeviceService> deviceService,
               std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2)
      : nfcService(std::move(nfcService)),
        userService(std::move(userService)),
        commands(commands),
        deviceService(std::move(deviceService)),
        deviceServiceV2(std::move(deviceServiceV2)) {}

  // A named source is listed by the card service. Without one, or with an empty one, the command
  // lists the devices that support card registration.
  ResponderPtr ListNfcDevices(ops::nfc::ListNfcDevicesParams params) override {
    const lib::Context ctx = contextOf(params);
    model::co::device_co::Devices devices;
    if (params.Source && !params.Source->empty()) {
      auto listed = nfcService->ListNfcDorvikDevices(ctx, *params.Source);
      if (!listed) NoError(listed.error());
      devices = std::move(*listed);
    } else {
      commands::device::ListDevicesSupportRegisterCardCommandParams p;
      auto listed = commands.ListDevicesSupportRegisterCardCommand->Run(ctx, p);
      if (!listed) NoError(listed.error());
      devices = std::move(*listed);
    }
    models::NfcDevicesResponse body;
    body.Code = "CODE_SUCCESS";
    // Created before the loop, so a listing without devices carries an empty list instead of
    // leaving the field unset.
    body.Data.emplace();
    for (auto& d : devices.ToHttpModelNfcDeviceData()) body.Data->push_back(std::move(d));
    auto ok = std::make_unique<ops::nfc::ListNfcDevicesOK>();
    ok->Payload = std::move(body);
    return ok;
  }

  // Starts a reading session for the signed-in actor and answers with its id, which the later
  // calls need.
  ResponderPtr OpenReadingNfcMode(ops::nfc::OpenReadingNfcModeParams params) override {
    const lib::Context ctx = contextOf(params);
    // Both checks come before the command runs, so no session is opened without an actor. The
    // second one also guards the dereference of Actor below.
    auto actor = pkg::metadata::GetActorIdentity(ctx);
    if (!actor) CodePanic(perr::CODE_UNAUTHORIZED, "actor context not exist");
    if (!actor->Actor) CodePanic(perr::CODE_UNAUTHORIZED, "actor id not exist");
    // A missing body counts as one with default fields, and absent optional values go on as empty
    // strings.
    const models::InitNfcEnvParams body = params.InitNfcEnvParams.value_or(models::InitNfcEnvParams{});
    commands::nfc::GotoNfcRecordingModeCommandParams p;
    auto& in = p.InitParams;
    in.DeviceID = body.DeviceID.value_or("");
    in.DeviceType = body.DeviceType ? body.DeviceType->str() : "";
    in.ActorID = actor->Actor->SubjectId;
    in.UserID = body.UserID;
    in.ResetQxCard = body.ResetQxCard;
    // The origin, like the actor id above, comes from the request's identity and not from the
    // body, so the client can't choose it there.
    in.RequestOrigin = actor->Origin;
    in.SiteID = body.SiteID.value_or("");
    auto id = commands.GotoNfcRecordingModeCommand->Run(ctx, p);
    if (!id) NoError(id.error());
    models::InitNfcEnvResponse answer;
    answer.Code = "CODE_SUCCESS";
    answer.Data.emplace();
    answer.Data->SessionID = *id;
    auto ok = std::make_unique<ops::nfc::OpenReadingNfcModeOK>();
    ok->Payload = std::move(answer);
    return ok;
  }

  // Answers a poll with the card that was read, or raises a code that tells the client why there
  // is none. Failure texts are looked at before the token, so "invalid_card" with an empty token
  // is reported as an invalid card and not as an empty token.
  ResponderPtr GetReadingNfcResult(ops::nfc::GetReadingNfcResultParams params) override {
    const lib::Context ctx = contextOf(params);
    commands::nfc::GetReadingNfcResultCommandParams p;
    p.SessionId = params.SessionID;
    auto polled = commands.GetReadingNfcResultCommand->Run(ctx, p);
    // Two separate outcomes: an error means the poll itself failed, while an empty value means
    // there is no result for the session.
    if (!polled) NoError(polled.error());
    const auto& result = *polled;
    if (result) {
      raiseForResultText(result->Result);
      // Catches a result whose text reads as success although its card id marks a failed
      // provision.
      if (result->QXCardId == kFailedQxCardId) CodePanic(perr::CODE_NFC_CARD_PROVISION_FAILED, "");
    }
    // A missing result and one without a plain token raise the same code. From here on, result can
    // be dereferenced.
    if (!result || result->PlainToken.empty()) CodePanic(perr::CODE_NFC_READ_POLL_TOKEN_EMPTY, "NFC token is empty");

    models::PollNfcEnvResult out;
    // The result may come without a stored card. Alias, display id and sys id are then empty, and
    // currentUser finds no holder.
    const model::bo::nfc_bo::UserNfc card = result->NFC.value_or(model::bo::nfc_bo::UserNfc{});
    out.Alias = card.Alias;
    out.CardID = result->CardId;
    out.CardType = result->GetCardType();
    out.DisplayID = card.DisplayId;
    out.FirstEnroll = result->FirstEnroll;
    out.NfcID = result->NfcId;
    out.PlainToken = result->PlainToken;
    out.SessionID = params.SessionID;
    out.SysID = card.SysId;
    out.Token = result->EncryptToken;
    // A directory error raised in here fails the whole poll, although the card was read.
    out.CurrentUser = currentUser(ctx, card);

    models::PollNfcEnvResultResponse body;
    body.Code = "CODE_SUCCESS";
    body.Data = std::move(out);
    auto ok = std::make_unique<ops::nfc::GetReadingNfcResultOK>();
    ok->Payload = std::move(body);
    return ok;
  }

  // Closes the session named in the request; an error from the command is raised instead of the
  // success answer.
  ResponderPtr ExitReadingNfcMode(ops::nfc::ExitReadingNfcModeParams params) override {
    commands::nfc::ExitReadingNfcModeCommandParams p;
    p.SessionId = params.SessionID;
    NoError(commands.ExitReadingNfcModeCommand->Run(contextOf(params), p));
    return standard<ops::nfc::ExitReadingNfcModeOK>();
  }

  // Looks the device up by id alone, with serial-like and type filters left empty, then has it
  // located by its source and MAC.
  ResponderPtr LocateDevice(ops::device::LocateDeviceParams params) override {
    const lib::Context ctx = contextOf(params);
    auto device = deviceService->GetDevice(ctx, params.DeviceID, "", models::DeviceType(""));
    if (!device) NoError(device.error());
    // The lookup can succeed and still find no device, so this check has to come before the
    // dereferences below.
    if (!*device) CodePanic(perr::CODE_DEVICE_NOT_FOUND, "device not found");
    NoError(deviceServiceV2->LocateDevice(ctx, (*device)->Source.value_or(""), (*device)->Mac.value_or("")));
    return standard<ops::nfc::LocateDeviceOK>();
  }

  // Passes a registration result on to the same command as OnNfcReaderResultEvent. This variant
  // brings the card's public key but no card id or user id.
  ResponderPtr ReportNfcRegistrationResult(ops::nfc::ReportNfcRegistrationResultParams params) override {
    const models::ReportNfcRegistrationResultParam body =
        params.ReportNfcReaderResultParam.value_or(models::ReportNfcRegistrationResultParam{});
    commands::nfc::OnNfcReaderResultEventCommandParams p;
    auto& e = p.EventParams;
    e.SessionID = params.SessionID;
    e.NfcID = body.NfcID;
    e.Result = body.Result;
    e.Token = body.Token;
    e.QxCardID = body.QxCardID;
    // Lower-cased first, so "0A1B" reaches the command as "0a1b".
    e.SysID = lower(body.SysID);
    e.QxCardPubKey = body.CardV2PubKey;
    NoError(commands.OnNfcReaderResultEventCommand->Run(contextOf(params), p));
    return standard<ops::nfc::ReportNfcRegistrationResultOK>();
  }

  // The variant of the ipc operations: it adds card id and user id, has no public key, and passes
  // the sys id on as received.
  ResponderPtr OnNfcReaderResultEvent(ops::ipc::OnNfcReaderResultEventParams params) override {
    const models::NfcReaderReportParam body = params.NfcReaderReportParam.value_or(models::NfcReaderReportParam{});
    commands::nfc::OnNfcReaderResultEventCommandParams p;
    auto& e = p.EventParams;
    e.SessionID = params.SessionID;
    e.CardID = body.CardID;
    e.NfcID = body.NfcID;
    e.Result = body.Result;
    e.Token = body.Token;
    e.QxCardID = body.QxCardID;
    e.UserID = body.UserID;
    e.SysID = body.SysID;
    NoError(commands.OnNfcReaderResultEventCommand->Run(contextOf(params), p));
    return standard<ops::ipc::OnNfcReaderResultEventOK>();
  }

 private:
  // The holder of the read card, as the directory knows them.
  std::optional<models::PollNfcEnvResultCurrentUser> currentUser(const lib::Context& ctx,
                                                                 const model::bo::nfc_bo::UserNfc& card) {
    // A card without a holder, or a controller built without a user service, gives no current
    // user, and the poll still succeeds.
    if (card.UserId.empty() || !userService) return std::nullopt;
    models::PollNfcEnvResultCurrentUser u;
    if (card.UserType == "USER") {
      auto user = userService->GetUserInfo(ctx, card.UserId);
      if (!user) NoError(user.error());
      // A holder the directory doesn't know is left out of the answer, unlike a failed lookup,
      // which is raised.
      if (!*user) return std::nullopt;
      const auto& d = **user;
      u.UserID = d.UserId;
      u.FirstName = d.FirstName;
      u.LastName = d.LastName;
      u.Name = d.Name;
      // The single sign-on picture wins; the stored avatar path is used only when that is empty.
      u.Avatar = !d.SsoPicture.empty() ? d.SsoPicture : d.AvatarRelativePath;
      u.UserType = "USER";
      return u;
    }
    if (card.UserType == "VISITOR") {
      // Visitors are looked up by id together with the card's site.
      auto visitor = userService->GetVisitor(ctx, card.UserId, card.SiteID);
      if (!visitor) NoError(visitor.error());
      if (!*visitor) return std::nullopt;
      const auto& v = **visitor;
      u.UserID = v.UniqueID;
      u.FirstName = v.FirstName;
      u.LastName = v.LastName;
      // Visitors get their name from its two parts: "Vic" and "Guest" give "Vic Guest".
      u.Name = v.FirstName + " " + v.LastName;
      u.UserType = "VISITOR";
      // Without a site, the three site fields stay at their defaults.
      if (v.Site) {
        u.SiteID = v.Site->UniqueID;
        u.SiteName = v.Site->Name;
        u.ConsoleID = v.Site->ConsoleID;
      }
      return u;
    }
    // Any other user type yields no current user, even though the card has a holder.
    return std::nullopt;
  }

  const std::shared_ptr<service::nfc_service::NfcService> nfcService;
  const std::shared_ptr<service::user_service::UserService> userService;
  const NfcCommands commands;
  const std::shared_ptr<service::device_service::DeviceService> deviceService;
  const std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2;
};

}  // namespace nfc_enrolment

// Hands out the implementation behind its interface, so callers depend only on NfcEnrolment. The
// caller owns the object, which shares ownership of the services and commands.
std::unique_ptr<NfcEnrolment> NewNfcEnrolment(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                                              std::shared_ptr<service::user_service::UserService> userService,
                                              const NfcCommands& commands,
                                              std::shared_ptr<service::device_service::DeviceService> deviceService,
                                              std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2) {
  return std::make_unique<nfc_enrolment::nfcEnrolment>(std::move(nfcService), std::move(userService), commands,
                                                       std::move(deviceService), std::move(deviceServiceV2));
}

}  // namespace controller::http
