// The card enrolment commands: opening a reading session on a device,
// polling what a reader reported, closing the session, and taking a reader's
// report. Each runs named steps over one parameter record on the caller's
// thread; the sessions live in the shared session table.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/model/bo/nfc_bo/reading_nfc.h"
#include "internal/model/co/nfc_co/reading_nfc_co.h"
#include "internal/service/nfc_service/reading_sessions.h"
#include "internal/spec/models/nfc_check_data.h"
#include "lib/context.h"
#include "lib/result.h"

namespace data::model {
struct UserAssetConfig;
}
namespace service::nfc_service {
class NfcService;
}
namespace service::device_service {
class DeviceService;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}

namespace commands::nfc {

namespace nfcs = service::nfc_service;

struct GotoNfcRecordingModeCommandParams {
  model::co::nfc_co::InitNfcEnvParams InitParams;

  // Filled by the steps.
  std::optional<model::bo::device_bo::Device> device;
  nfcs::ReadingNfcSessionPtr session;  // the session as last filed
  std::string result;                  // the session id answered
};

struct GetReadingNfcResultCommandParams {
  std::string SessionId;

  // Filled by the steps.
  nfcs::ReadingNfcSessionPtr session;
  std::optional<model::bo::nfc_bo::ReadingNfcResult> result;
};

struct ExitReadingNfcModeCommandParams {
  std::string SessionId;

  // Filled by the steps.
  nfcs::ReadingNfcSessionPtr session;
  std::optional<model::bo::device_bo::Device> device;
};

struct OnNfcReaderResultEventCommandParams {
  model::co::nfc_co::NfcReaderResultParams EventParams;

  // Filled by the steps.
  nfcs::ReadingNfcSessionPtr session;
  std::string salt;         // the NFC salt of the kind's settings record
  std::string sha256Token;  // the stored token form
  spec::models::NfcCheckData nfcCheckData;
  std::optional<model::bo::nfc_bo::NfcData> nfc;
  std::optional<model::bo::nfc_bo::UserNfc> userNfc;
  bool isFirstEnroll = false;
};

class GotoNfcRecordingModeCommand {
 public:
  virtual ~GotoNfcRecordingModeCommand() = default;
  // The session id the client is to use. A failure after the session was
  // filed leaves it in the table.
  virtual lib::Result<std::string> Run(const lib::Context& ctx, GotoNfcRecordingModeCommandParams& params) = 0;
};
class GetReadingNfcResultCommand {
 public:
  virtual ~GetReadingNfcResultCommand() = default;
  // The session's result with the session's site; none while no reader reported.
  virtual lib::Result<std::optional<model::bo::nfc_bo::ReadingNfcResult>> Run(
      const lib::Context& ctx, GetReadingNfcResultCommandParams& params) = 0;
};
class ExitReadingNfcModeCommand {
 public:
  virtual ~ExitReadingNfcModeCommand() = default;
  // The session is dropped only once its device left reading mode.
  virtual lib::Error Run(const lib::Context& ctx, ExitReadingNfcModeCommandParams& params) = 0;
};
class OnNfcReaderResultEventCommand {
 public:
  virtual ~OnNfcReaderResultEventCommand() = default;
  // Stores a newly read card and files the outcome in the session; a failed
  // reading is filed and is no error.
  virtual lib::Error Run(const lib::Context& ctx, OnNfcReaderResultEventCommandParams& params) = 0;
};
using GotoNfcRecordingModeCommandPtr = std::shared_ptr<GotoNfcRecordingModeCommand>;
using GetReadingNfcResultCommandPtr = std::shared_ptr<GetReadingNfcResultCommand>;
using ExitReadingNfcModeCommandPtr = std::shared_ptr<ExitReadingNfcModeCommand>;
using OnNfcReaderResultEventCommandPtr = std::shared_ptr<OnNfcReaderResultEventCommand>;

// Steps "validateDevice", "createSession", "setupRecordingMode", "buildResponse".
GotoNfcRecordingModeCommandPtr NewGotoNfcRecordingModeCommand(
    std::shared_ptr<nfcs::NfcService> nfcService, std::shared_ptr<service::device_service::DeviceService> deviceService,
    nfcs::ReadingNfcSessionsPtr sessions);
// Steps "getSession", "extractResult", "buildResponse".
GetReadingNfcResultCommandPtr NewGetReadingNfcResultCommand(nfcs::ReadingNfcSessionsPtr sessions);
// Steps "getSession", "exitDeviceMode", "cleanupSession".
ExitReadingNfcModeCommandPtr NewExitReadingNfcModeCommand(
    std::shared_ptr<service::device_service::DeviceService> deviceService, nfcs::ReadingNfcSessionsPtr sessions,
    std::shared_ptr<nfcs::NfcService> nfcService);
// Steps "getSession", "preprocessParams", "getUserAssetConfig",
// "handleTokenGeneration", "handleFailedResult", "handleSuccessResult".
OnNfcReaderResultEventCommandPtr NewOnNfcReaderResultEventCommand(
    std::shared_ptr<nfcs::NfcService> nfcService, nfcs::ReadingNfcSessionsPtr sessions,
    std::shared_ptr<service::user_asset_config::UserAssetConfigService> userAssetConfigService);

}  // namespace commands::nfc
