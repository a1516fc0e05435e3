/*
 * Builds the REST record of a reader device from the wrapped device record, mostly by plain
 * copying. The alias and the pictures are worked out instead, and the list form applies the same
 * conversion to each device in turn.
 */
#include "internal/model/co/device_co/device_co.h"

#include "lib/records/json.h"

namespace model::co::device_co {

spec::models::NfcDeviceData Device::ToHttpModelNfcDeviceData() const {
  const auto& d = *d_;
  const auto* method = d.Configs.GetConfigByKey(bo::device_bo::kDoorEntryMethodKey);
  spec::models::NfcDeviceData out;
  // This has to be set before the alias, which tests it for the suffix.
  out.DoorEntryMethod = method ? method->Value : std::string();
  if (!d.Alias.empty()) {
    out.Alias = d.Alias;
  } else {
    // Location "Lobby" with the setting "in" gives "Lobby - Entry"; any value but "in" and "out"
    // leaves "Lobby". An empty location name still gets the suffix.
    out.Alias = d.LocationName;
    if (out.DoorEntryMethod == "in") out.Alias += " - Entry";
    if (out.DoorEntryMethod == "out") out.Alias += " - Exit";
  }
  out.DeviceType = d.DeviceType;
  out.Firmware = d.Firmware;
  out.GUID = d.Guid;
  out.IP = d.Ip;
  out.Mac = d.Mac;
  // The picture record in its own JSON form, which always reads back.
  lib::records::JsonWriter w;
  d.Images.WriteJSON(w);
  auto text = w.Finish();
  // A writer error is carried into the parse result, so both kinds of failure end in the empty
  // object below.
  auto images = text ? lib::records::ParseJSON(*text) : lib::Result<lib::records::JsonValue>(lib::Fail(text.error()));
  out.Images = images ? std::move(*images) : lib::records::JsonValue::MakeObject();
  out.IsConnected = d.IsConnected;
  out.LocationID = d.LocationId;
  out.LocationName = d.LocationName;
  out.Model = d.Model;
  out.Name = d.Name;
  out.Site = d.Site;
  out.UniqueID = d.UniqueId;
  return out;
}

std::vector<spec::models::NfcDeviceData> Devices::ToHttpModelNfcDeviceData() const {
  std::vector<spec::models::NfcDeviceData> out;
  out.reserve(size());
  for (const auto& d : *this) out.push_back(d.ToHttpModelNfcDeviceData());
  return out;
}

}  // namespace model::co::device_co
