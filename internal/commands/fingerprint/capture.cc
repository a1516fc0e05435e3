/*
 * Runs a fingerprint capture from start to end around one shared session store. Starting opens a
 * session and puts a device into reading mode, device reports then move the session forward or end
 * it, polling reads it, and stopping takes the device out of its mode. The start, stop and poll
 * structs supply only step bodies, which the enrolment templates of commands::device run; the
 * report command builds its own step list. Steps hand data on through the parameter record, while
 * the session carries it between commands: the Source stored at the start picks the back end at
 * the stop.
 */
#include "internal/commands/fingerprint/capture.h"

#include "internal/commands/device/enrolment_session.h"
#include "internal/pkg/cmd/cmd.h"
#include "internal/pkg/error/error.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "lib/ascii.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace commands::fingerprint {
namespace {

namespace perr = pkg::error;
namespace cmd_device = commands::device;
using model::bo::fingerprint_bo::AccessFingerprintReaderMode;
using service::device_service::DeviceService;

constexpr char kSourceAccess[] = "access";
constexpr char kSourceSentrel[] = "sentrel";
constexpr char kSourceVyrne[] = "vyrne";
constexpr char kTypeGeneric[] = "generic";
constexpr char kTypeAccess[] = "access";
constexpr char kTypeCamera[] = "camera";
constexpr int64_t kDefaultCaptureSeconds = 120;
// Milliseconds, the unit of the mode's Timeout field, unlike the default above, which is in
// seconds.
constexpr int32_t kQuitTimeoutMillis = 60000;

// A device without a source reads as empty, which callers treat as "none".
std::string sourceOf(const model::bo::device_bo::Device& d) { return d.Source.value_or(std::string()); }

// The session for a log line, its template left out.
std::string sessionText(const fps::FingerprintSession& s) {
  return lib::Sprintf(
      "{\"session_id\":%q,\"asset_id\":%q,\"device_id\":%q,\"device_mac\":%q,\"user_id\":%q,\"user_type\":%q,"
      "\"fp_id\":%d,\"status\":%q,\"progress\":%d,\"source\":%q,\"site_id\":%q}",
      s.SessionId, s.AssetId, s.DeviceId, s.DeviceMac, s.UserId, s.UserType, s.FpId, s.Status, s.Progress, s.Source,
      s.SiteId);
}

// A report for a log line, its template left out.
std::string reportText(const FingerprintReaderResultParams& p) {
  return lib::Sprintf("{SessionID:%s Status:%s FpID:%d Result:%s Progress:%d Message:%s UserID:%s}", p.SessionID,
                      p.Status, p.FpID, p.Result, p.Progress, p.Message, p.UserID);
}

// Shared by the stop, poll and report commands, so an unknown id gets the same code from each.
lib::Error sessionNotExist(const std::string& id) {
  return perr::NewErrorResponse(perr::CODE_FINGERPRINT_SESSION_NOT_FOUND, lib::Sprintf("session %v not exist", id));
}

// ---- start

struct fingerprintStart {
  using Interface = GotoFingerprintRecordingModeCommand;
  using Params = GotoFingerprintRecordingModeCommandParams;
  using P = Params;
  static constexpr char kLogger[] = "commands/fingerprint_goto_recording_mode";

  fingerprintStart(lib::log::LoggerPtr l, std::shared_ptr<fps::FingerprintService> svc,
                   std::shared_ptr<DeviceService> devices, fps::FingerprintSessionsPtr sessions)
      : l(std::move(l)),
        fingerprintService(std::move(svc)),
        deviceService(std::move(devices)),
        sessions(std::move(sessions)) {}

  // Clears what an earlier run left in the record, so Answer cannot return an old session.
  // InitParams stays as it is, including the DeviceID and FpId that steps write into it.
  void Reset(P& p) const {
    p.device.reset();
    p.session.reset();
    p.result.clear();
  }
  lib::Result<fps::FingerprintSession> Answer(P& p) const {
    // Guards the dereference below for a run that ended without opening a session.
    if (!p.session) return lib::Fail(lib::NewError("no session was opened"));
    return *p.session;
  }

  // Must run before the other steps, which dereference p.device. The error code passed in is the
  // fingerprint one for an offline device, as the lookup helper is shared with other enrolment
  // commands.
  lib::Error ValidateDevice(const lib::Context& ctx, P& p) const {
    auto& in = p.InitParams;
    auto device = cmd_device::StartDevice(ctx, *deviceService, l, in.DeviceMac, in.SiteID,
                                          spec::models::DeviceType(in.Source), perr::CODE_FINGERPRINT_DEVICE_OFFLINE);
    if (!device) return device.error();
    // UniqueId is read here, before the next line moves the device away. A DeviceID given by the
    // caller is kept.
    if (in.DeviceID.empty()) in.DeviceID = device->UniqueId;
    p.device = std::move(*device);
    l->Debugf("Goto Fingerprint RecordingMode: DeviceID=%v, DeviceMac=%v, Name=%v", in.DeviceID, in.DeviceMac,
              p.device->Name);
    return {};
  }

  // Opens the session in the store and keeps a local copy for the later steps. On failure
  // p.session stays empty, so there is nothing to roll back.
  lib::Error CreateSession(P& p) const {
    auto& in = p.InitParams;
    auto s = fingerprintService->CreateSession(in.DeviceID, in.DeviceMac, in.Source, in.UserID, in.UserType, in.SiteID);
    if (!s) {
      l->Warnf("create fingerprint session failed, %v", s.error());
      return s.error();
    }
    l->Infof("update fpId: %d", s->FpId);
    // Written back to the input record because enterMode and accessEnter take the fp id from
    // there.
    in.FpId = s->FpId;
    // The device's own source takes precedence over the one the caller chose: with "generic" asked
    // for and "vyrne" on the device, the session is stored under "vyrne", and ExitDeviceMode later
    // chooses by that. The store and the local copy are separate, so both are set.
    if (const auto source = sourceOf(*p.device); !source.empty()) {
      sessions->SetSource(s->SessionId, source);
      s->Source = source;
    }
    sessions->SetActorId(s->SessionId, in.ActorID);
    s->ActorId = in.ActorID;
    // Moved only after the last change to the copy; from here on p.session is the one to read.
    p.session = std::move(*s);
    l->Infof("Created fingerprint session: %s", p.session->SessionId);
    return {};
  }

  // Clean-up runs only on failure, and the error returned is the one from enterMode, so the caller
  // learns why the device did not start.
  lib::Error SetupRecordingMode(const lib::Context& ctx, P& p) const {
    auto err = enterMode(ctx, p);
    if (err) {
      // A device that never entered its reading mode will report nothing:
      // the session goes and its fp id with it.
      sessions->Fail(p.session->SessionId, "");
      sessions->DeleteSession(p.session->SessionId);
    }
    return err;
  }

  lib::Error BuildResponse(P& p) const {
    p.result = p.session->SessionId;
    return {};
  }

  // Picks the back end by device type and source, and the first match wins. Type "generic" with
  // source "access" goes through StartRegistration and not accessEnter; type "camera" with source
  // "access" takes the access path; type "generic" without a source falls through to the last
  // call, which uses the caller's Source.
  lib::Error enterMode(const lib::Context& ctx, P& p) const {
    const auto& in = p.InitParams;
    const auto& device = *p.device;
    const std::string& sessionId = p.session->SessionId;
    const std::string type = device.DeviceType.str();
    const std::string source = sourceOf(device);
    l->Infof("Setting up fingerprint recording mode for device: %s, session: %s", in.DeviceID, sessionId);
    if (type == kTypeGeneric && !source.empty()) {
      if (auto err = fingerprintService->StartRegistration(ctx, source, in.DeviceMac, in.UserID, in.FpId, sessionId)) {
        l->Warnf("start fingerprint registration failed, %v", err);
        return err;
      }
      return {};
    }
    if (type == kTypeAccess || source == kSourceAccess) return accessEnter(ctx, p);
    // The device's own MAC is sent, since the caller's DeviceMac may be an id that was only used
    // to find the device. A device without a MAC sends an empty string.
    if (type == kTypeCamera || source == kSourceSentrel) {
      // The camera's reader is driven through the camera back end.
      if (auto err = fingerprintService->StartRegistration(ctx, kSourceSentrel, device.Mac.value_or(std::string()),
                                                           in.UserID, in.FpId, sessionId)) {
        l->Warnf("Call SentrelAPI GotoOrExitReadingFingerprintMode fail %v", err);
        return err;
      }
      return {};
    }
    // No rule matched the device, so the caller's Source names the back end.
    if (auto err = fingerprintService->StartRegistration(ctx, in.Source, in.DeviceMac, in.UserID, in.FpId, sessionId)) {
      l->Warnf("register fingerprint failed, %v", err);
      return err;
    }
    return {};
  }

  // Sends the enter request straight to the device service, without StartRegistration. The mode
  // carries the session id and fp id, the same pair that accessQuit sends when the capture is
  // stopped.
  lib::Error accessEnter(const lib::Context& ctx, P& p) const {
    const auto& in = p.InitParams;
    AccessFingerprintReaderMode mode;
    mode.SessionId = p.session->SessionId;
    mode.Action = "enter";
    // Seconds become milliseconds: 30 gives 30000, while 0 or -5 gives 120000. The product is
    // computed in 64 bits and then narrowed; 2147483 seconds is the largest value that fits.
    mode.Timeout = static_cast<int32_t>((in.Timeout > 0 ? in.Timeout : kDefaultCaptureSeconds) * 1000);
    mode.DeviceId = in.DeviceID;
    mode.FpId = in.FpId;
    mode.UserId = in.UserID;
    mode.SiteId = in.SiteID;
    auto n = deviceService->AccessGotoOrExitReadingFingerprintMode(ctx, in.DeviceID, &mode);
    if (!n) l->Warnf("goto Access fingerprint reading mode failed %v", n.error());
    // Tested on the whole result and ahead of the plain error, so a busy device is reported as
    // CODE_DEVICE_BUSY and not with the error of the call.
    if (cmd_device::IsDeviceBusy(n)) {
      l->Warnf("access device is busy");
      return perr::NewErrorResponse(perr::CODE_DEVICE_BUSY, "");
    }
    // The value of a successful call is dropped; only its success matters.
    return n ? lib::Error() : n.error();
  }

  lib::log::LoggerPtr l;
  std::shared_ptr<fps::FingerprintService> fingerprintService;
  std::shared_ptr<DeviceService> deviceService;
  fps::FingerprintSessionsPtr sessions;
};

// ---- stop

struct fingerprintStop {
  using Interface = ExitReadingFingerprintModeCommand;
  using Params = ExitReadingFingerprintModeCommandParams;
  using P = Params;
  static constexpr char kLogger[] = "commands/fingerprint_exit_reading_mode";
  // The same name as the last step the header lists for the stop command.
  static constexpr char kEndStep[] = "markSessionCancelled";

  fingerprintStop(lib::log::LoggerPtr l, std::shared_ptr<fps::FingerprintService> svc,
                  std::shared_ptr<DeviceService> devices, fps::FingerprintSessionsPtr sessions)
      : l(std::move(l)),
        fingerprintService(std::move(svc)),
        deviceService(std::move(devices)),
        sessions(std::move(sessions)) {}

  // Nothing needs clearing for the session: GetSession assigns p.session on each run, whether or
  // not the id is found.
  void Reset(P&) const {}

  // Must come first, because the device step dereferences p.session to find the source, the device
  // and the site.
  lib::Error GetSession(P& p) const {
    p.session = sessions->GetSession(p.SessionId);
    if (!p.session) {
      l->Warnf("session %v not exist", p.SessionId);
      return sessionNotExist(p.SessionId);
    }
    return {};
  }

  // Changes the session only; the device is handled in ExitDeviceMode. A failure here is returned,
  // so the caller does not take the session for cancelled.
  lib::Error EndSession(const lib::Context& ctx, P& p) const {
    if (auto err = fingerprintService->MarkSessionCancelled(ctx, p.SessionId)) {
      l->Warnf("mark session cancelled failed %v", err);
      return err;
    }
    return {};
  }

  // Chooses by the source stored in the session and not by the device's type. "access" and "vyrne"
  // share one path and "sentrel" has its own; any other value, the empty one included, is refused
  // as an invalid parameter before a device is looked up.
  lib::Error ExitDeviceMode(const lib::Context& ctx, P& p) const {
    const auto& source = p.session->Source;
    if (source == kSourceAccess || source == kSourceVyrne) return accessQuit(ctx, p);
    if (source == kSourceSentrel) return cameraQuit(ctx, p);
    return perr::NewErrorResponse(perr::CODE_PARAMS_INVALID, lib::Sprintf("invalid source %s", source));
  }

  lib::Error accessQuit(const lib::Context& ctx, P& p) const {
    const auto& s = *p.session;
    l->Debugf("exitAccessMode, sessionId: %v, session: %v", p.SessionId, sessionText(s));
    // The id is preferred and the MAC stands in for it: with an empty DeviceId and DeviceMac
    // "aa:bb", both the lookup and the quit request use "aa:bb".
    const std::string device = s.DeviceId.empty() ? s.DeviceMac : s.DeviceId;
    // The access type is passed for vyrne sessions too, since both sources arrive here.
    auto found = cmd_device::StopDevice(ctx, *deviceService, l, device, s.SiteId, spec::models::kDeviceTypeAccess);
    if (!found) return found.error();
    AccessFingerprintReaderMode mode;
    mode.SessionId = p.SessionId;
    mode.Action = "quit";
    mode.Timeout = kQuitTimeoutMillis;
    mode.DeviceId = device;
    mode.SiteId = s.SiteId;
    mode.FpId = s.FpId;
    mode.UserId = s.UserId;
    auto n = deviceService->AccessGotoOrExitReadingFingerprintMode(ctx, device, &mode);
    if (!n) {
      l->Warnf("goto Access fingerprint reading mode failed %v", n.error());
      return n.error();
    }
    l->Debugf("ExitReadingFingerprintMode: %v ( %v ) %v", s.DeviceId, found->Name, p.SessionId);
    // Moved last, as the log line above still reads the device's name. p.device is therefore set
    // only when the device took the quit request.
    p.device = std::move(*found);
    return {};
  }

  // Unlike accessQuit, this looks the device up by DeviceId alone and does not require it to be
  // connected, because the stop goes to the back end and not to the device.
  lib::Error cameraQuit(const lib::Context& ctx, P& p) const {
    const auto& s = *p.session;
    auto found = cmd_device::StopDevice(ctx, *deviceService, l, s.DeviceId, s.SiteId,
                                        spec::models::DeviceType(kTypeCamera), /*requireConnected=*/false);
    if (!found) return found.error();
    // The camera's reader is stopped through the camera back end, which
    // also cancels the session.
    if (auto err = fingerprintService->CancelRegistration(ctx, kSourceSentrel, s.SessionId)) {
      l->Warnf("Call SentrelAPI GotoOrExitReadingFingerprintMode fail %v", err);
      return err;
    }
    // Set only after the cancel succeeded, as in accessQuit.
    p.device = std::move(*found);
    return {};
  }

  lib::log::LoggerPtr l;
  std::shared_ptr<fps::FingerprintService> fingerprintService;
  std::shared_ptr<DeviceService> deviceService;
  fps::FingerprintSessionsPtr sessions;
};

// ---- result query

struct fingerprintPoll {
  using Interface = GetReadingFingerprintResultCommand;
  using Params = GetReadingFingerprintResultCommandParams;
  using P = Params;
  static constexpr char kLogger[] = "commands/fingerprint_get_reading_result";

  // userService is held, not used.
  fingerprintPoll(lib::log::LoggerPtr l, fps::FingerprintSessionsPtr sessions,
                  std::shared_ptr<service::user_service::UserService> users)
      : l(std::move(l)), sessions(std::move(sessions)), userService(std::move(users)) {}

  // Both outputs are cleared, so a poll that fails does not leave the previous answer in the
  // record.
  void Reset(P& p) const {
    p.session.reset();
    p.result.reset();
  }
  // Valid only after ExtractResult has filled p.result. The result is moved out, so the record
  // should not be read for it afterwards.
  lib::Result<fps::FingerprintSessionResult> Answer(P& p) const { return std::move(*p.result); }

  lib::Error GetSession(P& p) const {
    // An expired session fails here, and its fp id goes back.
    auto c = sessions->ExpireIfDue(p.SessionId);
    if (!c.found) {
      l->Warnf("GetReadingFingerprintSession failed: session %v not exist", p.SessionId);
      return sessionNotExist(p.SessionId);
    }
    // Keeps the state after the expiry check, so the very poll that expires a session already
    // reports the expired state. Polling can therefore change the store.
    p.session = std::move(c.after);
    return {};
  }

  // Turns the session that GetSession kept into the caller's form. It works on that copy, so a
  // report arriving in between does not change the answer.
  lib::Error ExtractResult(P& p) const {
    p.result = fps::ResultOf(*p.session);
    l->Debugf("Returning fingerprint session result: sessionId=%s, status=%s, progress=%d", p.result->SessionId,
              p.result->Status, p.result->Progress);
    return {};
  }

  lib::log::LoggerPtr l;
  fps::FingerprintSessionsPtr sessions;
  std::shared_ptr<service::user_service::UserService> userService;
};

// ---- capture report

class onFingerprintReaderResultEventCommand final : public OnFingerprintReaderResultEventCommand {
 public:
  using P = OnFingerprintReaderResultEventCommandParams;

  onFingerprintReaderResultEventCommand(std::shared_ptr<fps::FingerprintService> svc,
                                        fps::FingerprintSessionsPtr sessions)
      : l(lib::log::NewForSubModule("commands/fingerprint_reader_result_event")),
        fingerprintService(std::move(svc)),
        sessions(std::move(sessions)),
        cmd(l) {
    // The order of the steps carries meaning: a failed report must be caught before the progress
    // step, or one with progress 40 would count as a normal update. The lambdas capture this, so
    // the object must stay at its address while cmd can run.
    cmd.AddStep("getSession", [this](const lib::Context&, P& p) { return getSession(p); });
    cmd.AddStep("handleFailedResult", [this](const lib::Context&, P& p) { return handleFailedResult(p); });
    cmd.AddStep("handleProgressUpdate", [this](const lib::Context&, P& p) { return handleProgressUpdate(p); });
    cmd.AddStep("handleCompletion", [this](const lib::Context& ctx, P& p) { return handleCompletion(ctx, p); });
  }

  // Logs through reportText, which leaves out the template in Data.
  lib::Error Run(const lib::Context& ctx, P& p) override {
    l->Infof("OnFingerprintReaderResultEventCommand: params = %+v", reportText(p.EventParams));
    return cmd.Run(ctx, p);
  }

 private:
  // Decides whether the report still counts. A miss is an error, while a late or repeated report
  // ends the run quietly, because a device may go on sending after the session has moved on.
  lib::Error getSession(P& p) {
    const auto& e = p.EventParams;
    // The lower-progress test, the terminal test and the status change are
    // one step in the store.
    auto c = sessions->ApplyReportStatus(e.SessionID, e.Progress, lib::UpperAscii(e.Status), e.Message);
    if (!c.found) {
      l->Warnf("GetFingerprintSession failed: session %v not exist", e.SessionID);
      return sessionNotExist(e.SessionID);
    }
    // With 60 stored, a report of 40 is dropped, while another 60 passes, so a report may repeat
    // the current progress.
    if (e.Progress < c.after.Progress) {
      l->Warnf("provided progress is less than the current progress, skip command: session = %s, params = %+v",
               e.SessionID, reportText(e));
      return pkg::cmd::SkipCommandSteps();
    }
    // Judged by the status before this report. The report's own Status may just have made the
    // session terminal, and testing the new status would drop the very report that finishes the
    // capture.
    if (fps::IsTerminalStatus(c.previousStatus)) {
      l->Warnf("fingerprint session %s is %s, report ignored: params = %+v", e.SessionID, c.previousStatus,
               reportText(e));
      return pkg::cmd::SkipCommandSteps();
    }
    p.session = std::move(c.after);
    return {};
  }

  // Matches the exact text "failed"; Result is not changed in case, unlike Status in getSession.
  // The skip afterwards keeps a failed report with progress 100 from being saved as a completed
  // capture.
  lib::Error handleFailedResult(P& p) {
    const auto& e = p.EventParams;
    if (e.Result != "failed") return {};
    l->Warnf("Fingerprint capture failed: %s - %s", e.Result, e.Message);
    sessions->Fail(e.SessionID, e.Message.empty() ? "Fingerprint capture failed" : e.Message);
    return pkg::cmd::SkipCommandSteps();
  }

  // Handles everything below 100 and then ends the run, so only reports of 100 or more reach
  // handleCompletion.
  lib::Error handleProgressUpdate(P& p) {
    const auto& e = p.EventParams;
    if (e.Progress >= 100) return {};
    sessions->UpdateProgress(e.SessionID, e.Progress, e.Message.empty() ? "Capturing fingerprint..." : e.Message);
    return pkg::cmd::SkipCommandSteps();
  }

  lib::Error handleCompletion(const lib::Context& ctx, P& p) {
    const auto& e = p.EventParams;
    // 99 ended in the step before, 100 goes on to be saved, and 101 passes both steps without
    // either acting on it.
    if (e.Progress != 100) return {};
    l->Infof("Fingerprint capture completed for session: %s", e.SessionID);
    // Hands the template to the service, which does the saving. Data is passed on as received and
    // is not decoded here.
    if (auto err = fingerprintService->ReportRegistrationResult(ctx, e.SessionID, e.Progress, e.Message, e.Data,
                                                                e.Result)) {
      l->Warnf("Failed to save fingerprint: %v", err);
      // The session is marked failed so that a polling client sees an end and does not wait on a
      // capture that was not stored. The service's own error still goes back to the reporter.
      sessions->SetStatus(e.SessionID, fps::kSessionFailed, fps::kMsgFailedToSave);
      return err;
    }
    return {};
  }

  lib::log::LoggerPtr l;
  std::shared_ptr<fps::FingerprintService> fingerprintService;
  fps::FingerprintSessionsPtr sessions;
  // Must stay declared after l: members are initialised in declaration order, and the constructor
  // builds cmd from l.
  pkg::cmd::Command<P> cmd;
};

}  // namespace

GotoFingerprintRecordingModeCommandPtr NewGotoFingerprintRecordingModeCommand(
    std::shared_ptr<fps::FingerprintService> fingerprintService, std::shared_ptr<DeviceService> deviceService,
    fps::FingerprintSessionsPtr sessions) {
  // The logger, which fingerprintStart's constructor takes first, is not passed here; the template
  // supplies it. The remaining arguments must keep that constructor's order.
  return std::make_shared<cmd_device::StartEnrolmentCommand<fingerprintStart>>(std::move(fingerprintService), std::move(deviceService),
                                                               std::move(sessions));
}

ExitReadingFingerprintModeCommandPtr NewExitReadingFingerprintModeCommand(
    std::shared_ptr<fps::FingerprintService> fingerprintService, std::shared_ptr<DeviceService> deviceService,
    fps::FingerprintSessionsPtr sessions) {
  return std::make_shared<cmd_device::StopEnrolmentCommand<fingerprintStop>>(std::move(fingerprintService), std::move(deviceService),
                                                             std::move(sessions));
}

GetReadingFingerprintResultCommandPtr NewGetReadingFingerprintResultCommand(
    fps::FingerprintSessionsPtr sessions, std::shared_ptr<service::user_service::UserService> userService) {
  // The store comes first and the user service second, as fingerprintPoll's constructor expects.
  return std::make_shared<cmd_device::PollEnrolmentCommand<fingerprintPoll>>(std::move(sessions), std::move(userService));
}

OnFingerprintReaderResultEventCommandPtr NewOnFingerprintReaderResultEventCommand(
    std::shared_ptr<fps::FingerprintService> fingerprintService, fps::FingerprintSessionsPtr sessions) {
  // Built directly, without an enrolment template, because this class implements the command
  // interface and runs its steps itself.
  return std::make_shared<onFingerprintReaderResultEventCommand>(std::move(fingerprintService), std::move(sessions));
}

}  // namespace commands::fingerprint
