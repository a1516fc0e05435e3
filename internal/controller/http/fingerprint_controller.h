// The fingerprint operations of the REST API over the fingerprint service.
// The capture, device, provisioning, pull and creation operations answer 501
// until their roads exist.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/controller/http/controllers.h"

namespace commands::device {
// Forward declarations are enough for the shared pointers and references below. A source that
// calls into one of these types has to include its full header.
class ListDevicesSupportRegisterFingerprintCommand;
}
namespace commands::fingerprint {
class GotoFingerprintRecordingModeCommand;
class GetReadingFingerprintResultCommand;
class ExitReadingFingerprintModeCommand;
class OnFingerprintReaderResultEventCommand;
}  // namespace commands::fingerprint
namespace service::device_service {
class DeviceServiceV2;
}
namespace service::fingerprint_service {
class FingerprintService;
}
namespace spec::models {
// Used only by reference here. Whoever builds a body for TestAddFingerprintBody includes the
// model's own header.
struct TestAddFingerprintRequest;
}
namespace lib {
// Handlers take the context by const reference, so this header does not need the complete type.
class Context;
}
namespace lib::log {
class Logger;
}

namespace controller::http {

// The commands the fingerprint controller runs; the capture commands join as
// they are built.
struct FingerprintCommands {
  // A default-constructed struct holds null pointers throughout. That is enough for the list,
  // count, delete, provision and pull operations, which do not read the commands; an operation
  // that runs a command needs its pointer set.
  std::shared_ptr<commands::device::ListDevicesSupportRegisterFingerprintCommand>
      ListDevicesSupportRegisterFingerprintCommand;
  // The capture commands.
  std::shared_ptr<commands::fingerprint::GotoFingerprintRecordingModeCommand> GotoFingerprintRecordingModeCommand;
  std::shared_ptr<commands::fingerprint::GetReadingFingerprintResultCommand> GetReadingFingerprintResultCommand;
  std::shared_ptr<commands::fingerprint::ExitReadingFingerprintModeCommand> ExitReadingFingerprintModeCommand;
  std::shared_ptr<commands::fingerprint::OnFingerprintReaderResultEventCommand> OnFingerprintReaderResultEventCommand;
};

// Implements the FingerprintController interface, with the method bodies spread over several
// sources that share the private members below. The object has no member for a single request:
// parameters and context arrive with each call, and what must outlast a call belongs to the
// services or commands. A new operation should keep to this, or it would have to guard the added
// state itself.
class fingerprintController final : public FingerprintController {
 public:
  // The arguments are taken by value and moved into the members, so the controller shares
  // ownership and keeps the services and commands alive as long as it lives.
  fingerprintController(std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
                        std::shared_ptr<service::device_service::DeviceServiceV2> deviceService,
                        FingerprintCommands commands);

  ::spec::runtime::ResponderPtr DeleteFingerprint(
      spec::restapi::operations::fingerprint::DeleteFingerprintParams params) override;
  ::spec::runtime::ResponderPtr GetFingerprintCount(
      spec::restapi::operations::fingerprint::GetFingerprintCountParams params) override;
  ::spec::runtime::ResponderPtr GetFingerprintsByUserId(
      spec::restapi::operations::fingerprint::GetFingerprintsByUserIDParams params) override;
  ::spec::runtime::ResponderPtr ListFingerprint(
      spec::restapi::operations::fingerprint::ListFingerprintParams params) override;
  ::spec::runtime::ResponderPtr ListFingerprintsByUserIds(
      spec::restapi::operations::fingerprint::ListFingerprintsByUserIdsParams params) override;
  ::spec::runtime::ResponderPtr TestAddFingerprint(
      spec::restapi::operations::test::TestAddFingerprintParams params) override;
  // The test operation with its bound body: the body's user_type, or "USER"
  // when it is empty.
  ::spec::runtime::ResponderPtr TestAddFingerprintBody(const lib::Context& ctx,
                                                       const spec::models::TestAddFingerprintRequest& body);

  // The capture devices and sessions (fingerprint_capture_controller.cc).
  ::spec::runtime::ResponderPtr ListFingerprintDevices(
      spec::restapi::operations::fingerprint::ListFingerprintDevicesParams params) override;
  ::spec::runtime::ResponderPtr CreateFingerprintSession(
      spec::restapi::operations::fingerprint::CreateFingerprintSessionParams params) override;
  ::spec::runtime::ResponderPtr GetFingerprintSession(
      spec::restapi::operations::fingerprint::GetFingerprintSessionParams params) override;
  ::spec::runtime::ResponderPtr DeleteFingerprintSession(
      spec::restapi::operations::fingerprint::DeleteFingerprintSessionParams params) override;
  ::spec::runtime::ResponderPtr ReportFingerprintRegistrationResult(
      spec::restapi::operations::ipc::ReportFingerprintRegistrationResultParams params) override;

 private:
  ::spec::runtime::ResponderPtr byUserIds(const lib::Context& ctx, const std::vector<std::string>& ids);

  // Members are initialized in the order they are declared here, whatever the order in the
  // constructor's initializer list, so keep the two in step.
  std::shared_ptr<const lib::log::Logger> l;
  // Must not be null: the handlers call through it without a check.
  std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService;
  // May be null when only the list, count, delete, test, provision and pull operations are used,
  // since none of them reads it.
  std::shared_ptr<service::device_service::DeviceServiceV2> deviceService;
  // A copy of the struct, but the pointers in it share the commands with whoever else holds them.
  FingerprintCommands commands;

  // ---- the sets peers push, the hub's single prints and the pull (fingerprint_provision_controller.cc)
 public:
  ::spec::runtime::ResponderPtr CreateFingerprint(
      spec::restapi::operations::fingerprint::CreateFingerprintParams params) override;
  ::spec::runtime::ResponderPtr NexilFingerprintProvision(
      spec::restapi::operations::fingerprint::NexilFingerprintProvisionParams params) override;
  ::spec::runtime::ResponderPtr ProvisionUserRadidiFingerprint(
      spec::restapi::operations::fingerprint::ProvisionUserRadidiFingerprintParams params) override;
  ::spec::runtime::ResponderPtr PullFingerprint(
      spec::restapi::operations::fingerprint::PullFingerprintParams params) override;
};

// Holds the three dependencies; the logger is "http/FingerprintController".
std::shared_ptr<FingerprintController> NewFingerprintController(
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<service::device_service::DeviceServiceV2> deviceServiceV2, FingerprintCommands commands);

}  // namespace controller::http
