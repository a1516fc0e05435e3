// The enrolment-device listings: the readers, then the cameras, able to enrol
// a card or a fingerprint, from the reader-device service of the current mode.
#pragma once

#include <memory>

#include "internal/model/co/device_co/device_co.h"
#include "internal/service/device_service/device_service.h"
#include "lib/context.h"
#include "lib/result.h"

namespace commands::device {

struct ListDevicesSupportRegisterCardCommandParams {
  model::co::device_co::Devices result;
};
struct ListDevicesSupportRegisterFingerprintCommandParams {
  model::co::device_co::Devices result;
};

// Both run the steps "listAccessDevices", "listSentrelDevices" and
// "buildResponse" on the parameter record. A failing listing is logged by its
// step and by the run, and returned; a skip gives an empty list and no error.
class ListDevicesSupportRegisterCardCommand {
 public:
  virtual ~ListDevicesSupportRegisterCardCommand() = default;
  virtual lib::Result<model::co::device_co::Devices> Run(const lib::Context& ctx,
                                                         ListDevicesSupportRegisterCardCommandParams& params) = 0;
};
class ListDevicesSupportRegisterFingerprintCommand {
 public:
  virtual ~ListDevicesSupportRegisterFingerprintCommand() = default;
  virtual lib::Result<model::co::device_co::Devices> Run(const lib::Context& ctx,
                                                         ListDevicesSupportRegisterFingerprintCommandParams& params) = 0;
};
using ListDevicesSupportRegisterCardCommandPtr = std::shared_ptr<ListDevicesSupportRegisterCardCommand>;
using ListDevicesSupportRegisterFingerprintCommandPtr = std::shared_ptr<ListDevicesSupportRegisterFingerprintCommand>;

ListDevicesSupportRegisterCardCommandPtr NewListDevicesSupportRegisterCardCommand(
    service::device_service::DeviceServicePtr devices);
ListDevicesSupportRegisterFingerprintCommandPtr NewListDevicesSupportRegisterFingerprintCommand(
    service::device_service::DeviceServicePtr devices);

}  // namespace commands::device
