/*
 * Builds one client object out of fifteen operation groups that share a transport and a format
 * registry, and keeps the process-wide instance. The constructors form a chain: NewHTTPClient
 * supplies no configuration, NewHTTPClientWithConfig turns the configuration into a runtime
 * transport, and New hands that transport to the groups. Default and SetDefault work on one
 * function-local slot without a lock.
 */
#include "internal/pkg/cloud_api/door_access/client/door_access_client.h"

#include <utility>

namespace pkg::cloud_api::door_access::client {

namespace {
// Built at first use (the first reader is the assembly, before any thread
// starts), replaced only by SetDefault.
NexilDoorAccessPtr& DefaultSlot() {
  static NexilDoorAccessPtr slot = NewHTTPClient(nullptr);
  return slot;
}
}  // namespace

std::vector<std::string> DefaultSchemes() { return {oa::kSchemeHTTP}; }

TransportConfig DefaultTransportConfig() { return TransportConfig{DefaultHost, DefaultBasePath, DefaultSchemes()}; }

// Each group keeps a transport of its own, so one left out here would go on using the old one. The
// groups must be set, as New leaves them. The parameter is moved from in the last call, after
// every other use.
void NexilDoorAccess::SetTransport(oa::ClientTransportPtr transport) {
  Transport = transport;
  AccessSettingsSync->SetTransport(transport);
  Credentials->SetTransport(transport);
  DeviceSync->SetTransport(transport);
  DoorGuardSync->SetTransport(transport);
  Face->SetTransport(transport);
  Fingerprint->SetTransport(transport);
  NfcSync->SetTransport(transport);
  PairResource->SetTransport(transport);
  PinCodeSync->SetTransport(transport);
  QrCodeSync->SetTransport(transport);
  RemoteCall->SetTransport(transport);
  UnlockScheduleSync->SetTransport(transport);
  UserRadidiSync->SetTransport(transport);
  ViewerAttendantSync->SetTransport(transport);
  VisitorSync->SetTransport(std::move(transport));
}

NexilDoorAccessPtr New(oa::ClientTransportPtr transport, const oa::Formats* formats) {
  if (!formats) formats = &oa::Formats::Default();
  auto c = std::make_shared<NexilDoorAccess>();
  c->AccessSettingsSync = access_settings_sync::New(transport, formats);
  c->Credentials = credentials::New(transport, formats);
  c->DeviceSync = device_sync::New(transport, formats);
  c->DoorGuardSync = door_guard_sync::New(transport, formats);
  c->Face = face::New(transport, formats);
  c->Fingerprint = fingerprint::New(transport, formats);
  c->NfcSync = nfc_sync::New(transport, formats);
  c->PairResource = pair_resource::New(transport, formats);
  c->PinCodeSync = pin_code_sync::New(transport, formats);
  c->QrCodeSync = qr_code_sync::New(transport, formats);
  c->RemoteCall = remote_call::New(transport, formats);
  c->UnlockScheduleSync = unlock_schedule_sync::New(transport, formats);
  c->UserRadidiSync = user_radidi_sync::New(transport, formats);
  c->ViewerAttendantSync = viewer_attendant_sync::New(transport, formats);
  c->VisitorSync = visitor_sync::New(transport, formats);
  c->Transport = std::move(transport);
  return c;
}

NexilDoorAccessPtr NewHTTPClientWithConfig(const oa::Formats* formats, std::optional<TransportConfig> config,
                                           oa::RuntimeOptions options) {
  // The defaults apply as a whole: a given configuration with an empty Host is passed on as it is,
  // not filled from DefaultHost.
  TransportConfig cfg = config ? std::move(*config) : DefaultTransportConfig();
  return New(oa::New(std::move(cfg.Host), std::move(cfg.BasePath), std::move(cfg.Schemes), options), formats);
}

NexilDoorAccessPtr NewHTTPClient(const oa::Formats* formats) { return NewHTTPClientWithConfig(formats, std::nullopt); }

// The reference does not keep the client alive: after SetDefault it still names the replaced
// client, which lives as long as someone holds the pointer SetDefault returned.
NexilDoorAccess& Default() { return *DefaultSlot(); }

NexilDoorAccessPtr SetDefault(NexilDoorAccessPtr client) {
  // Null is replaced before the swap, so the slot is not left empty and Default can dereference it
  // unchecked.
  if (!client) client = NewHTTPClient(nullptr);
  NexilDoorAccessPtr& slot = DefaultSlot();
  std::swap(slot, client);
  return client;
}

}  // namespace pkg::cloud_api::door_access::client
