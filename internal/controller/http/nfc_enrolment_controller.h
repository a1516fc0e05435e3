// The card enrolment operations of the card controller: the devices able to
// read cards, the reading session (open, poll, close), locating a device, and
// the two entry points of a reader's report.
#pragma once

#include <memory>

#include "internal/controller/http/nfc_controller.h"
#include "internal/spec/runtime/operation.h"

namespace spec::restapi::operations::nfc {
struct ListNfcDevicesParams;
struct OpenReadingNfcModeParams;
struct GetReadingNfcResultParams;
struct ExitReadingNfcModeParams;
struct ReportNfcRegistrationResultParams;
}  // namespace spec::restapi::operations::nfc
namespace spec::restapi::operations::device {
struct LocateDeviceParams;
}
namespace spec::restapi::operations::ipc {
struct OnNfcReaderResultEventParams;
}

namespace controller::http {

class NfcEnrolment {
 public:
  virtual ~NfcEnrolment() = default;
  virtual ::spec::runtime::ResponderPtr ListNfcDevices(spec::restapi::operations::nfc::ListNfcDevicesParams params) = 0;
  // Without an actor: "CODE_UNAUTHORIZED".
  virtual ::spec::runtime::ResponderPtr OpenReadingNfcMode(
      spec::restapi::operations::nfc::OpenReadingNfcModeParams params) = 0;
  // The session's result mapped to the codes a polling client reads.
  virtual ::spec::runtime::ResponderPtr GetReadingNfcResult(
      spec::restapi::operations::nfc::GetReadingNfcResultParams params) = 0;
  virtual ::spec::runtime::ResponderPtr ExitReadingNfcMode(
      spec::restapi::operations::nfc::ExitReadingNfcModeParams params) = 0;
  virtual ::spec::runtime::ResponderPtr LocateDevice(spec::restapi::operations::device::LocateDeviceParams params) = 0;
  // The camera application's report (camel-case body).
  virtual ::spec::runtime::ResponderPtr ReportNfcRegistrationResult(
      spec::restapi::operations::nfc::ReportNfcRegistrationResultParams params) = 0;
  // A door-access reader's report (snake-case body).
  virtual ::spec::runtime::ResponderPtr OnNfcReaderResultEvent(
      spec::restapi::operations::ipc::OnNfcReaderResultEventParams params) = 0;
};

std::unique_ptr<NfcEnrolment> NewNfcEnrolment(
    std::shared_ptr<service::nfc_service::NfcService> nfcService,
    std::shared_ptr<service::user_service::UserService> userService, const NfcCommands& commands,
    std::shared_ptr<service::device_service::DeviceService> deviceService,
    std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2);

}  // namespace controller::http
