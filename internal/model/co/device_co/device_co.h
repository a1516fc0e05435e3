// The REST view of a reader device: the device record as the enrolment
// listings answer it.
#pragma once

#include <memory>
#include <vector>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/spec/models/nfc_device_data.h"

namespace model::co::device_co {

// Wraps one device record and adds nothing; copies share the record.
class Device {
 public:
  explicit Device(bo::device_bo::Device d) : d_(std::make_shared<const bo::device_bo::Device>(std::move(d))) {}
  const bo::device_bo::Device& Bo() const { return *d_; }

  // The alias is the device's own; without one, its location's name followed
  // by " - Entry" or " - Exit" for a "door_entry_method" setting of "in" or
  // "out". images is always there ({} when the record holds none).
  spec::models::NfcDeviceData ToHttpModelNfcDeviceData() const;

 private:
  std::shared_ptr<const bo::device_bo::Device> d_;
};

struct Devices : std::vector<Device> {
  using std::vector<Device>::vector;
  // One record per device, in order.
  std::vector<spec::models::NfcDeviceData> ToHttpModelNfcDeviceData() const;
};

}  // namespace model::co::device_co
