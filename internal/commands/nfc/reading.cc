/*
 * Enrols NFC cards at a reader: it opens a reading session and puts the device into reading mode,
 * takes in the reader's report, hands the result to a polling caller and ends the session.
 * Starting, polling and stopping are structs of step methods that the enrolment templates wrap
 * into commands, while the report handler builds its own two step lists. The four meet in the
 * shared ReadingNfcSessions store: the start files the session, the report puts a result into it,
 * the poll copies that out and the stop deletes it. Changes go through UpdateSession, whose null
 * answer means that the session is gone.
 */
#include "internal/commands/nfc/reading.h"

#include <cctype>

#include "internal/commands/device/enrolment_session.h"
#include "internal/data/model/user_asset_config.h"
#include "internal/data/model/user_asset_nfc.h"
#include "internal/pkg/cmd/cmd.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/pkg/metadata/metadata.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/nfc_service/nfc_register.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace commands::nfc {
namespace reading_commands {

namespace perr = pkg::error;
namespace cmd_device = commands::device;
namespace nfc_bo = model::bo::nfc_bo;
using service::device_service::DeviceService;

constexpr char kTypeGeneric[] = "generic";
constexpr char kTypeAccess[] = "access";
constexpr char kTypeCamera[] = "camera";
constexpr char kKindNfc[] = "nfc";
constexpr char kResultSuccess[] = "success";
constexpr char kResultProvisionFailed[] = "provision_failed";
// Two minutes for entering reading mode, against one minute for quitting it.
constexpr int32_t kEnterTimeoutMillis = 120000;
constexpr int32_t kQuitTimeoutMillis = 60000;
// The token a reader reports for a card it could not provision.
const std::string& failedReadingToken() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const std::string& token = *new std::string(36, '0');
  return token;
}

// The caller picks the code because the commands differ: starting, polling and reporting answer
// CODE_NFC_READ_SESSION_NOT_FOUND, stopping answers CODE_NOT_EXIST.
lib::Error sessionNotExist(const char* code, const std::string& id) {
  return perr::NewErrorResponse(code, lib::Sprintf("session %v not exist", id));
}

// The "getSession" step: the session filed under id into out, or the
// failure with code.
lib::Error getSession(const nfcs::ReadingNfcSessions& sessions, const lib::log::LoggerPtr& l, const std::string& id,
                      const char* code, nfcs::ReadingNfcSessionPtr& out) {
  // out is written before the test, so after a failure it is null and not a session left from an
  // earlier run.
  out = sessions.GetSession(id);
  if (out) return {};
  l->Warnf("session %v not exist", id);
  return sessionNotExist(code, id);
}

// ---- open

struct nfcStart {
  using Interface = GotoNfcRecordingModeCommand;
  using Params = GotoNfcRecordingModeCommandParams;
  using P = Params;
  static constexpr char kLogger[] = "commands/nfc_goto_recording_mode";

  nfcStart(lib::log::LoggerPtr l, std::shared_ptr<nfcs::NfcService> nfcService, std::shared_ptr<DeviceService> devices,
           nfcs::ReadingNfcSessionsPtr sessions)
      : l(std::move(l)),
        nfcService(std::move(nfcService)),
        deviceService(std::move(devices)),
        readingNfcSessions(std::move(sessions)) {}

  // Clears what the steps fill in, so a record that is used again cannot carry a device, session
  // or id over from its last run.
  void Reset(P& p) const {
    p.device.reset();
    p.session.reset();
    p.result.clear();
  }
  lib::Result<std::string> Answer(P& p) const { return p.result; }

  // Has to succeed before CreateSession and SetupRecordingMode, which both dereference p.device
  // without a check. On failure p.device is not set and the lookup's error goes back as it is.
  lib::Error ValidateDevice(const lib::Context& ctx, P& p) const {
    const auto& in = p.InitParams;
    auto device = cmd_device::StartDevice(ctx, *deviceService, l, in.DeviceID, in.SiteID,
                                          spec::models::DeviceType(in.DeviceType), perr::CODE_DEVICE_NOT_FOUND);
    if (!device) return device.error();
    p.device = std::move(*device);
    return {};
  }

  // Works in two stages: the store makes a session for the device and site, then an update adds
  // what the store was not given, the device's source and the acting user. ActorId is read much
  // later, when createNfc stores a new card in that user's name.
  lib::Error CreateSession(P& p) const {
    const auto& in = p.InitParams;
    auto created = readingNfcSessions->CreateSession(in.DeviceID, in.SiteID);
    if (!created) {
      l->Warnf("create reading session failed, %v", created.error());
      return created.error();
    }
    const std::string source = p.device->Source.value_or("");
    // The session is looked up again by id, so it can be gone by now; a null answer is reported as
    // a missing session and not dereferenced. An empty source leaves the field alone, and
    // ExitDeviceMode later picks its way out by whether Source is set.
    p.session = readingNfcSessions->UpdateSession((*created)->SessionId, [&](nfc_bo::ReadingNfcSession& s) {
      if (!source.empty()) s.Source = source;
      s.ActorId = in.ActorID;
    });
    if (!p.session) return sessionNotExist(perr::CODE_NFC_READ_SESSION_NOT_FOUND, (*created)->SessionId);
    return {};
  }

  // Answers the id that the session carries at this moment: the first id if it has not been
  // refiled, the back end's id if it has.
  lib::Error BuildResponse(P& p) const {
    p.result = p.session->SessionId;
    return {};
  }

  // Files the session under the back end's session id as well; the session
  // keeps its first id too.
  lib::Error refile(P& p, const std::string& backEndId, const std::string& source, const std::string& deviceType) const {
    // Copied before the update, because the callback overwrites SessionId while the old id is
    // still needed as the key and for the error.
    const std::string firstId = p.session->SessionId;
    auto updated = readingNfcSessions->UpdateSession(firstId, [&](nfc_bo::ReadingNfcSession& s) {
      s.SessionId = backEndId;
      // Empty arguments mean "keep": the generic path passes "" for both and so retains the source
      // filed by CreateSession.
      if (!source.empty()) s.Source = source;
      if (!deviceType.empty()) s.DeviceType = deviceType;
    });
    // A newer session on the same device and site replaced this one meanwhile.
    if (!updated) return sessionNotExist(perr::CODE_NFC_READ_SESSION_NOT_FOUND, firstId);
    // With a first id "s1" and a back end id "b7", both now lead to the session, whose SessionId
    // reads "b7". Callers that were given "s1" can go on using it.
    readingNfcSessions->CreaateSessionGeneric(backEndId, updated);
    p.session = std::move(updated);
    return {};
  }

  // Opens reading mode by up to two routes in a row. A generic device is first opened at its own
  // back end, which also renames the session; then an access enrolment sends "enter" to the
  // reader, and a camera enrolment either reuses the opened session or opens one at the camera
  // back end. Needs p.device and p.session to be set.
  lib::Error SetupRecordingMode(const lib::Context& ctx, P& p) const {
    const auto& in = p.InitParams;
    const auto& device = *p.device;
    // Made before a reader or back end is contacted, so a failure here leaves no device in reading
    // mode.
    auto token = nfcService->GenerateQXCardToken(ctx);
    if (!token) return token.error();

    // Tells the camera branch that a back end session already exists, so that it does not open a
    // second one.
    bool openedByBackEnd = false;
    if (device.DeviceType.str() == kTypeGeneric) {
      const std::string source = device.Source.value_or("");
      const std::string mac = device.Mac.value_or("");
      if (source.empty() || mac.empty())
        return lib::Errorf("generic device %s names no source or mac address", in.DeviceID);
      auto id = nfcService->OpenReadingNfcMode(ctx, source, mac);
      if (!id) {
        l->Warnf("open reading nfc mode failed, %v", id.error());
        return id.error();
      }
      // From here p.session carries the back end's id, so an access request built below sends that
      // id and not the first one.
      if (auto err = refile(p, *id, "", "")) return err;
      openedByBackEnd = true;
    }

    if (in.IsAccessEnroll()) {
      nfc_bo::AccessNfcReaderMode mode;
      mode.SessionID = p.session->SessionId;
      mode.Action = "enter";
      mode.Timeout = kEnterTimeoutMillis;
      mode.DeviceId = in.DeviceID;
      mode.NfcToken = *token;
      mode.ResetQxCard = in.ResetQxCard;
      mode.HotelAccessData = "";
      mode.UserId = in.UserID;
      mode.CardType = 0;
      mode.SiteID = in.SiteID;
      auto n = deviceService->AccessGotoOrExitReadingNfcMode(ctx, in.DeviceID, &mode);
      if (!n) l->Warnf("goto Accdata - ManageNFCMode failed %v", n.error());
      // Tested ahead of the plain failure check, so that a busy reader is answered with
      // CODE_DEVICE_BUSY and not with whatever error came back. The warning above just logs; the
      // return for other failures follows below.
      if (cmd_device::IsDeviceBusy(n)) {
        l->Warnf("access in use");
        return perr::NewErrorResponse(perr::CODE_DEVICE_BUSY, "");
      }
      if (!n) return n.error();
    }

    if (in.IsCameraEnroll()) {
      if (openedByBackEnd) {
        auto updated = readingNfcSessions->UpdateSession(
            p.session->SessionId, [](nfc_bo::ReadingNfcSession& s) { s.DeviceType = kTypeCamera; });
        // A null update is tolerated: the reader is already open, so the step succeeds and
        // p.session stays as it was.
        if (updated) p.session = std::move(updated);
        return {};
      }
      // A camera reads cards through the camera application's card back end.
      auto marked = readingNfcSessions->UpdateSession(
          p.session->SessionId, [](nfc_bo::ReadingNfcSession& s) { s.DeviceType = kTypeCamera; });
      if (marked) p.session = std::move(marked);
      // The camera type is already filed at this point. If the open fails and the session has no
      // source, ExitDeviceMode can tell from the type that there is no device to call. A missing
      // mac address goes out as an empty string here, whereas the generic path refuses it.
      auto id = nfcService->OpenReadingNfcMode(ctx, service::nfc_service::kNfcSourceSentrel, device.Mac.value_or(""));
      if (!id) {
        l->Warnf("Call SentrelAPI GotoOrExitReadingNfcMode fail %v", id.error());
        return id.error();
      }
      // Filing the source along with the new id is what later sends the stop through the back end
      // route of ExitDeviceMode.
      return refile(p, *id, service::nfc_service::kNfcSourceSentrel, kTypeCamera);
    }
    return {};
  }

  lib::log::LoggerPtr l;
  std::shared_ptr<nfcs::NfcService> nfcService;
  std::shared_ptr<DeviceService> deviceService;
  nfcs::ReadingNfcSessionsPtr readingNfcSessions;
};

// ---- poll

struct nfcPoll {
  using Interface = GetReadingNfcResultCommand;
  using Params = GetReadingNfcResultCommandParams;
  using P = Params;
  static constexpr char kLogger[] = "commands/nfc_get_reading_result";

  nfcPoll(lib::log::LoggerPtr l, nfcs::ReadingNfcSessionsPtr sessions)
      : l(std::move(l)), readingNfcSessions(std::move(sessions)) {}

  void Reset(P& p) const {
    p.session.reset();
    p.result.reset();
  }
  // An empty optional means that no reading has come in yet. That is not an error, so a caller can
  // simply poll again.
  lib::Result<std::optional<nfc_bo::ReadingNfcResult>> Answer(P& p) const { return p.result; }

  lib::Error GetSession(P& p) const {
    return getSession(*readingNfcSessions, l, p.SessionId, perr::CODE_NFC_READ_SESSION_NOT_FOUND, p.session);
  }

  // Copies the result out of the session and adds the site, which the report handler does not fill
  // in. A session without a result ends the step with p.result still empty.
  lib::Error ExtractResult(P& p) const {
    if (!p.session->Result) return {};
    const std::string site = p.session->SiteId;
    // The stored result is stamped too, so later polls find the site in it. The callback tests
    // s.Result itself, as the stored session may have changed since p.session was read.
    auto updated = readingNfcSessions->UpdateSession(p.SessionId, [&](nfc_bo::ReadingNfcSession& s) {
      if (s.Result) s.Result->SiteID = site;
    });
    if (updated && updated->Result) {
      p.session = std::move(updated);
      p.result = p.session->Result;
    } else {
      // Exited meanwhile: the snapshot read above still answers.
      p.result = p.session->Result;
      p.result->SiteID = site;
    }
    return {};
  }

  lib::log::LoggerPtr l;
  nfcs::ReadingNfcSessionsPtr readingNfcSessions;
};

// ---- exit

struct nfcStop {
  using Interface = ExitReadingNfcModeCommand;
  using Params = ExitReadingNfcModeCommandParams;
  using P = Params;
  static constexpr char kLogger[] = "commands/nfc_exit_reading_mode";
  static constexpr char kEndStep[] = "cleanupSession";

  // Takes its services in the order in which NewExitReadingNfcModeCommand passes them, which
  // differs from nfcStart, where the card service comes first.
  nfcStop(lib::log::LoggerPtr l, std::shared_ptr<DeviceService> devices, nfcs::ReadingNfcSessionsPtr sessions,
          std::shared_ptr<nfcs::NfcService> nfcService)
      : l(std::move(l)),
        nfcService(std::move(nfcService)),
        deviceService(std::move(devices)),
        readingNfcSessions(std::move(sessions)) {}

  void Reset(P& p) const {
    p.session.reset();
    p.device.reset();
  }

  lib::Error GetSession(P& p) const {
    return getSession(*readingNfcSessions, l, p.SessionId, perr::CODE_NOT_EXIST, p.session);
  }

  // Deletes by the id the caller gave, and reports no error of its own.
  lib::Error EndSession(const lib::Context&, P& p) const {
    readingNfcSessions->DeleteSession(p.SessionId);
    return {};
  }

  // Leaves reading mode by one of three routes: a session with a source is cancelled at its back
  // end, a camera without one needs no call, and the rest are treated as access readers and sent
  // "quit". Works from p.session, which GetSession must have filled, and does not look in the
  // store.
  lib::Error ExitDeviceMode(const lib::Context& ctx, P& p) const {
    const auto& s = *p.session;
    // Cameras and generic devices: their back end cancels its session.
    if (!s.Source.empty()) {
      l->Infof("exit generic mode, sessionId = %s, source = %s", s.SessionId, s.Source);
      // Sends the session's own id and not p.SessionId. After a refile the caller may still hold
      // the first id, say "s1", while the back end knows the session as "b7".
      if (auto err = nfcService->ExitReadingNfcMode(ctx, s.Source, s.SessionId)) {
        l->Warnf("exit reading nfc mode failed, %v", err);
        return err;
      }
      return {};
    }
    // A camera whose back end never opened a session: nothing to take out
    // of reading mode.
    if (s.DeviceType == kTypeCamera) return {};
    // The session did not name a camera or a back end, so the device is looked up as an access
    // device, whatever type it was started with.
    auto device = cmd_device::StopDevice(ctx, *deviceService, l, s.DeviceId, s.SiteId,
                                         spec::models::DeviceType(kTypeAccess));
    if (!device) return device.error();
    p.device = std::move(*device);
    nfc_bo::AccessNfcReaderMode mode;
    mode.SessionID = p.SessionId;
    mode.Action = "quit";
    mode.Timeout = kQuitTimeoutMillis;
    mode.DeviceId = s.DeviceId;
    mode.SiteID = s.SiteId;
    auto n = deviceService->AccessGotoOrExitReadingNfcMode(ctx, s.DeviceId, &mode);
    if (!n) {
      l->Warnf("goto ManageNFCMode failed %v", n.error());
      return n.error();
    }
    return {};
  }

  lib::log::LoggerPtr l;
  std::shared_ptr<nfcs::NfcService> nfcService;
  std::shared_ptr<DeviceService> deviceService;
  nfcs::ReadingNfcSessionsPtr readingNfcSessions;
};

// ---- a reader's report

class onNfcReaderResultEventCommand final : public OnNfcReaderResultEventCommand {
 public:
  using P = OnNfcReaderResultEventCommandParams;

  // Builds two step lists: cmd handles each report, and success is a nested list that cmd runs as
  // its last step when the reading did not fail. The lambdas keep this, so the object must not be
  // moved after construction.
  onNfcReaderResultEventCommand(std::shared_ptr<nfcs::NfcService> svc, nfcs::ReadingNfcSessionsPtr sessions,
                                std::shared_ptr<service::user_asset_config::UserAssetConfigService> configs)
      : l(lib::log::NewForSubModule("commands/nfc_reader_result_event")),
        nfcService(std::move(svc)),
        readingNfcSessions(std::move(sessions)),
        userAssetConfigService(std::move(configs)),
        cmd(l),
        success(l) {
    // Comes first, so a report for an unknown session ends before the configuration or the card
    // store is asked.
    cmd.AddStep("getSession", [this](const lib::Context&, P& p) {
      p.session = readingNfcSessions->GetSession(p.EventParams.SessionID);
      if (p.session) return lib::Error();
      l->Warnf("GetReadingNfcSession failed: session %v not exist", p.EventParams.SessionID);
      return sessionNotExist(perr::CODE_NFC_READ_SESSION_NOT_FOUND, p.EventParams.SessionID);
    });
    // Overrides what the reader claimed: a report with Result "success" but a token of 36 zeros
    // becomes "provision_failed", and handleFailedResult then catches it. The change is made in
    // the caller's own record.
    cmd.AddStep("preprocessParams", [](const lib::Context&, P& p) {
      // An empty token would store a card under the hash of the salt alone.
      if (p.EventParams.Token.empty() || p.EventParams.Token == failedReadingToken())
        p.EventParams.Result = kResultProvisionFailed;
      return lib::Error();
    });
    cmd.AddStep("getUserAssetConfig", [this](const lib::Context& ctx, P& p) {
      auto cfg = userAssetConfigService->GetUserAssetConfig(ctx, kKindNfc);
      if (!cfg) {
        l->Warnf("get user asset config failed %v", cfg.error());
        return cfg.error();
      }
      p.salt = cfg->Salt.String();
      return lib::Error();
    });
    // The token comes first and the salt after it. Cards are looked up by this digest, so a change
    // of order or salt would make stored cards unfindable. It runs before handleFailedResult, so a
    // failed result carries the digest as well.
    cmd.AddStep("handleTokenGeneration", [](const lib::Context&, P& p) {
      p.sha256Token = pkg::helper::Sha256(p.EventParams.Token + p.salt);
      return lib::Error();
    });
    // Must stand before handleSuccessResult, since its skip is what keeps a failed reading from
    // being stored as a card.
    cmd.AddStep("handleFailedResult", [this](const lib::Context& ctx, P& p) { return handleFailedResult(ctx, p); });
    cmd.AddStep("handleSuccessResult", [this](const lib::Context& ctx, P& p) { return success.Run(ctx, p); });

    success.AddStep("checkNfcExists", [this](const lib::Context& ctx, P& p) { return checkNfcExists(ctx, p); });
    success.AddStep("createNfcIfNotExists", [this](const lib::Context& ctx, P& p) { return createNfc(ctx, p); });
    // Reads the card back by p.sha256Token, which checkNfcExists may have switched to a stored
    // card's token. One lookup therefore serves a known card, a card matched by its nfc id and a
    // card just created.
    success.AddStep("getNfcData", [this](const lib::Context& ctx, P& p) {
      spec::restapi::operations::nfc::GetNfcCardParams byToken;
      byToken.Token = p.sha256Token;
      auto card = nfcService->GetNfc(ctx, byToken);
      if (!card) {
        l->Warnf("GetNfc failed %v", card.error());
        return card.error();
      }
      p.nfc = std::move(*card);
      return lib::Error();
    });
    success.AddStep("buildUserNfc", [](const lib::Context&, P& p) {
      p.userNfc = userNfcOf(*p.nfc);
      return lib::Error();
    });
    // resultOf runs this late so that EncryptToken holds the token of the card actually stored,
    // even after a rebinding.
    success.AddStep("setFinalResult", [this](const lib::Context& ctx, P& p) {
      nfc_bo::ReadingNfcResult r = resultOf(p);
      r.NFC = p.userNfc;
      r.FirstEnroll = p.isFirstEnroll;
      if (auto err = setReadingNfcResult(ctx, p, std::move(r))) {
        l->Warnf("SetReadingNfcResult failed %v", err);
        return err;
      }
      return lib::Error();
    });
  }

  // Takes the record by reference, so the caller can see what the steps filled in. The pointers
  // are reset first, so that a run that fails early shows no session or card from an earlier one.
  lib::Error Run(const lib::Context& ctx, P& p) override {
    l->Infof("OnNfcReaderResultEvent: %s", p.EventParams.ForLog());
    p.session.reset();
    p.nfc.reset();
    p.userNfc.reset();
    return cmd.Run(ctx, p);
  }

 private:
  // Copies the reader's values and the digest but leaves NFC unset. A failed reading is filed like
  // that; setFinalResult adds the card for a good one.
  static nfc_bo::ReadingNfcResult resultOf(const P& p) {
    const auto& e = p.EventParams;
    nfc_bo::ReadingNfcResult r;
    r.CardId = e.CardID;
    r.NfcId = e.NfcID;
    r.PlainToken = e.Token;
    r.EncryptToken = p.sha256Token;
    r.QXCardId = e.QxCardID;
    r.Result = e.Result;
    r.UserId = e.UserID;
    return r;
  }

  static nfc_bo::UserNfc userNfcOf(const nfc_bo::NfcData& c) {
    nfc_bo::UserNfc u;
    u.Token = c.Token;
    u.UserId = c.UserID;
    u.UserType = c.UserType;
    u.SiteID = c.SiteID;
    u.QxCardId = c.QxCardID;
    u.AccDataStatus = c.AccDataStatus;
    u.AccData.Data = c.AccData;
    u.SysId = c.SysID;
    u.Alias = c.Alias;
    u.LastActivity = c.LastActivity;
    u.PlainToken = c.PlainToken;
    u.NfcId = c.NfcID;
    u.UniqueId = c.UniqueId;
    u.DisplayId = c.DisplayID;
    // The card keeps its status as text and the user record as a number, so NFCStatusStr converts
    // between them.
    u.Status = data::model::NFCStatusStr(c.Status).Int();
    u.NeedProvision = c.NeedProvision;
    u.QxCardPubKey = c.QxCardPubKey;
    return u;
  }

  // An empty Result counts as success, so "" and "success" both go on to the card steps. Another
  // value, such as "provision_failed", is filed for the poller and ends the run through a skip,
  // which leaves out handleSuccessResult without turning the report into an error.
  lib::Error handleFailedResult(const lib::Context& ctx, P& p) {
    const std::string& result = p.EventParams.Result;
    if (result == kResultSuccess || result.empty()) return {};
    if (auto err = setReadingNfcResult(ctx, p, resultOf(p))) {
      l->Warnf("SetReadingNfcResult failed %v", err);
      return err;
    }
    return pkg::cmd::SkipCommandSteps();
  }

  lib::Error checkNfcExists(const lib::Context& ctx, P& p) {
    spec::restapi::operations::nfc::CheckNfcExistsParams check;
    check.FieldType = "token";
    check.Value = p.sha256Token;
    auto found = nfcService->CheckNfcExists(ctx, check);
    if (!found) {
      l->Warnf("CheckAssetExists failed %v", found.error());
      return found.error();
    }
    p.nfcCheckData = *found;
    // Decided by the token alone and before the nfc id lookup, so a known card that reports a new
    // token is still marked as a first enrolment.
    p.isFirstEnroll = !p.nfcCheckData.Exists;
    if (p.nfcCheckData.Exists || p.EventParams.NfcID.empty()) return {};
    // A new token for a card already stored under its nfc id: the reading
    // is bound to that card.
    spec::restapi::operations::nfc::GetNfcCardParams byNfcId;
    byNfcId.NfcID = p.EventParams.NfcID;
    auto card = nfcService->GetNfc(ctx, byNfcId);
    if (!card) {
      // Not finding the nfc id is the normal case for a new card: Exists stays false and createNfc
      // stores it. Other errors end the run.
      if (perr::CodeIs(perr::CODE_NOT_EXIST, card.error())) return {};
      return card.error();
    }
    p.nfcCheckData.Exists = true;
    // If the new digest is "h2" and the card is stored under "h1", the run goes on with "h1":
    // createNfc does nothing and getNfcData finds the old card.
    p.sha256Token = card->Token;
    return {};
  }

  lib::Error createNfc(const lib::Context& ctx, P& p) {
    if (p.nfcCheckData.Exists) return {};
    auto actor = std::make_shared<pkg::metadata::ActorContext>();
    // The card is created in the name of the user filed in the session at the start, and not under
    // whatever identity the report's own context has.
    actor->Actor = std::make_shared<const pkg::metadata::UserIdentity>(
        pkg::metadata::UserIdentity{"user", p.session->ActorId});
    const lib::Context asActor = pkg::metadata::AppendActorIdentityCtx(ctx, std::move(actor));
    const auto& e = p.EventParams;
    nfc_bo::CreateNfcRequest req;
    req.NfcID = e.NfcID;
    req.PlainToken = e.Token;
    req.SysID = e.SysID;
    // Both forms are handed over: PlainToken is the token as read, Token the salted digest that
    // the lookups use.
    req.Token = p.sha256Token;
    req.QxCardID = e.QxCardID;
    req.QxCardPubKey = e.QxCardPubKey;
    if (auto err = nfcService->CreateNfc(asActor, req)) {
      l->Warnf("DoRegisterNfcFailed %v", err);
      return err;
    }
    return {};
  }

  // Files the result in the session, under the session's current id.
  lib::Error setReadingNfcResult(const lib::Context& ctx, const P& p, nfc_bo::ReadingNfcResult result) {
    const std::string id = p.session->SessionId;
    // Taken out before the update, because the callback moves result into the session and
    // result.NFC must not be read after that.
    std::optional<std::string> cardToken;
    if (result.NFC) cardToken = result.NFC->Token;
    auto filed = readingNfcSessions->UpdateSession(
        id, [&](nfc_bo::ReadingNfcSession& s) { s.Result = std::move(result); });
    if (!filed) {
      l->Warnf("session %v not exist", id);
      return sessionNotExist(perr::CODE_NFC_READ_SESSION_NOT_FOUND, id);
    }
    l->Infof("SetReadingNfcResult: sessionID = %s", id);
    // A failed reading has no card and stops here. For a good one the result is already filed, so
    // an error from the call below reaches the reporter while a poller can still see the reading.
    if (cardToken) {
      if (auto err = nfcService->ClearAccDataStatusByNoUser(ctx, *cardToken, "")) {
        l->Warnf("ClearAccDataStatusByNoUser fail: %v", err);
        return err;
      }
    }
    return {};
  }

  // Declared ahead of cmd and success, which are both constructed from l.
  lib::log::LoggerPtr l;
  std::shared_ptr<nfcs::NfcService> nfcService;
  nfcs::ReadingNfcSessionsPtr readingNfcSessions;
  std::shared_ptr<service::user_asset_config::UserAssetConfigService> userAssetConfigService;
  pkg::cmd::Command<P> cmd;
  pkg::cmd::Command<P> success;
};

}  // namespace reading_commands

GotoNfcRecordingModeCommandPtr NewGotoNfcRecordingModeCommand(
    std::shared_ptr<nfcs::NfcService> nfcService, std::shared_ptr<service::device_service::DeviceService> deviceService,
    nfcs::ReadingNfcSessionsPtr sessions) {
  // The arguments must follow the order of nfcStart's constructor after its logger, as the wrapper
  // is given them without names.
  return std::make_shared<commands::device::StartEnrolmentCommand<reading_commands::nfcStart>>(std::move(nfcService),
                                                                         std::move(deviceService), std::move(sessions));
}

GetReadingNfcResultCommandPtr NewGetReadingNfcResultCommand(nfcs::ReadingNfcSessionsPtr sessions) {
  return std::make_shared<commands::device::PollEnrolmentCommand<reading_commands::nfcPoll>>(std::move(sessions));
}

ExitReadingNfcModeCommandPtr NewExitReadingNfcModeCommand(
    std::shared_ptr<service::device_service::DeviceService> deviceService, nfcs::ReadingNfcSessionsPtr sessions,
    std::shared_ptr<nfcs::NfcService> nfcService) {
  return std::make_shared<commands::device::StopEnrolmentCommand<reading_commands::nfcStop>>(std::move(deviceService), std::move(sessions),
                                                                       std::move(nfcService));
}

OnNfcReaderResultEventCommandPtr NewOnNfcReaderResultEventCommand(
    std::shared_ptr<nfcs::NfcService> nfcService, nfcs::ReadingNfcSessionsPtr sessions,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> userAssetConfigService) {
  return std::make_shared<reading_commands::onNfcReaderResultEventCommand>(std::move(nfcService), std::move(sessions),
                                                                           std::move(userAssetConfigService));
}

}  // namespace commands::nfc
