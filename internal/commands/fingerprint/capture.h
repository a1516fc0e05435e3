// The fingerprint capture commands: starting a capture on a device, stopping
// it, reading the session's state and taking the device's capture report.
// Each runs named steps over one parameter record on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/service/fingerprint_service/fingerprint_sessions.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::fingerprint_service {
class FingerprintService;
}
namespace service::device_service {
class DeviceService;
}
namespace service::user_service {
class UserService;
}

namespace commands::fingerprint {

namespace fps = service::fingerprint_service;

struct InitFingerprintEnvParams {
  std::string Source;  // device type or back-end name the caller chose
  std::string DeviceID;  // filled from the device when empty
  std::string DeviceMac;  // MAC or id that finds the device
  std::string ActorID;
  std::string UserID;
  std::string UserType;
  int64_t FpId = 0;  // set from the opened session
  std::string SiteID;
  std::string SessionID;  // not used
  int64_t Timeout = 0;  // seconds; 0 or less means 120
};

struct GotoFingerprintRecordingModeCommandParams {
  InitFingerprintEnvParams InitParams;

  // Filled by the steps.
  std::optional<model::bo::device_bo::Device> device;
  std::optional<fps::FingerprintSession> session;
  std::string result;  // the session id
};

struct ExitReadingFingerprintModeCommandParams {
  std::string SessionId;

  // Filled by the steps.
  std::optional<fps::FingerprintSession> session;
  std::optional<model::bo::device_bo::Device> device;
};

struct GetReadingFingerprintResultCommandParams {
  std::string SessionId;

  // Filled by the steps.
  std::optional<fps::FingerprintSession> session;
  std::optional<fps::FingerprintSessionResult> result;
};

struct FingerprintReaderResultParams {
  std::string SessionID;
  std::string Status;  // may be empty
  int64_t FpID = 0;  // not used
  std::string Result;  // "success" when the reporter gave none
  int64_t Progress = 0;
  std::string Message;
  std::string Data;  // the template (Base64); never logged
  std::string UserID;  // not used
};

struct OnFingerprintReaderResultEventCommandParams {
  FingerprintReaderResultParams EventParams;

  // Filled by the steps.
  std::optional<fps::FingerprintSession> session;
};

class GotoFingerprintRecordingModeCommand {
 public:
  virtual ~GotoFingerprintRecordingModeCommand() = default;
  // The opened session. A device that did not enter its reading mode leaves
  // no session behind and gives its fp id back.
  virtual lib::Result<fps::FingerprintSession> Run(const lib::Context& ctx,
                                                   GotoFingerprintRecordingModeCommandParams& params) = 0;
};
class ExitReadingFingerprintModeCommand {
 public:
  virtual ~ExitReadingFingerprintModeCommand() = default;
  virtual lib::Error Run(const lib::Context& ctx, ExitReadingFingerprintModeCommandParams& params) = 0;
};
class GetReadingFingerprintResultCommand {
 public:
  virtual ~GetReadingFingerprintResultCommand() = default;
  virtual lib::Result<fps::FingerprintSessionResult> Run(const lib::Context& ctx,
                                                         GetReadingFingerprintResultCommandParams& params) = 0;
  lib::Result<fps::FingerprintSessionResult> Run(const lib::Context& ctx,
                                                 GetReadingFingerprintResultCommandParams&& params) {
    return Run(ctx, params);
  }
};
class OnFingerprintReaderResultEventCommand {
 public:
  virtual ~OnFingerprintReaderResultEventCommand() = default;
  virtual lib::Error Run(const lib::Context& ctx, OnFingerprintReaderResultEventCommandParams& params) = 0;
};
using GotoFingerprintRecordingModeCommandPtr = std::shared_ptr<GotoFingerprintRecordingModeCommand>;
using ExitReadingFingerprintModeCommandPtr = std::shared_ptr<ExitReadingFingerprintModeCommand>;
using GetReadingFingerprintResultCommandPtr = std::shared_ptr<GetReadingFingerprintResultCommand>;
using OnFingerprintReaderResultEventCommandPtr = std::shared_ptr<OnFingerprintReaderResultEventCommand>;

// Steps "validateDevice", "createSession", "setupRecordingMode", "buildResponse".
GotoFingerprintRecordingModeCommandPtr NewGotoFingerprintRecordingModeCommand(
    std::shared_ptr<fps::FingerprintService> fingerprintService,
    std::shared_ptr<service::device_service::DeviceService> deviceService, fps::FingerprintSessionsPtr sessions);
// Steps "getSession", "exitDeviceMode", "markSessionCancelled".
ExitReadingFingerprintModeCommandPtr NewExitReadingFingerprintModeCommand(
    std::shared_ptr<fps::FingerprintService> fingerprintService,
    std::shared_ptr<service::device_service::DeviceService> deviceService, fps::FingerprintSessionsPtr sessions);
// Steps "getSession", "extractResult", "buildResponse". userService is held,
// not used; null is accepted.
GetReadingFingerprintResultCommandPtr NewGetReadingFingerprintResultCommand(
    fps::FingerprintSessionsPtr sessions, std::shared_ptr<service::user_service::UserService> userService);
// Steps "getSession", "handleFailedResult", "handleProgressUpdate", "handleCompletion".
OnFingerprintReaderResultEventCommandPtr NewOnFingerprintReaderResultEventCommand(
    std::shared_ptr<fps::FingerprintService> fingerprintService, fps::FingerprintSessionsPtr sessions);

}  // namespace commands::fingerprint
