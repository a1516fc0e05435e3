// The typed client of the door-access cloud agent's data-sync API: one
// transport of the client runtime shared by the fifteen operation groups,
// and the process-wide instance that every caller reaches the agent through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/cloud_api/door_access/client/access_settings_sync/access_settings_sync.h"
#include "internal/pkg/cloud_api/door_access/client/credentials/credentials.h"
#include "internal/pkg/cloud_api/door_access/client/device_sync/device_sync.h"
#include "internal/pkg/cloud_api/door_access/client/door_guard_sync/door_guard_sync.h"
#include "internal/pkg/cloud_api/door_access/client/face/face.h"
#include "internal/pkg/cloud_api/door_access/client/fingerprint/fingerprint.h"
#include "internal/pkg/cloud_api/door_access/client/nfc_sync/nfc_sync.h"
#include "internal/pkg/cloud_api/door_access/client/pair_resource/pair_resource.h"
#include "internal/pkg/cloud_api/door_access/client/pin_code_sync/pin_code_sync.h"
#include "internal/pkg/cloud_api/door_access/client/qr_code_sync/qr_code_sync.h"
#include "internal/pkg/cloud_api/door_access/client/remote_call/remote_call.h"
#include "internal/pkg/cloud_api/door_access/client/unlock_schedule_sync/unlock_schedule_sync.h"
#include "internal/pkg/cloud_api/door_access/client/user_radidi_sync/user_radidi_sync.h"
#include "internal/pkg/cloud_api/door_access/client/viewer_attendant_sync/viewer_attendant_sync.h"
#include "internal/pkg/cloud_api/door_access/client/visitor_sync/visitor_sync.h"
#include "lib/openapi/runtime.h"

namespace pkg::cloud_api::door_access::client {

namespace oa = lib::openapi;

inline constexpr char DefaultHost[] = "localhost";
inline constexpr char DefaultBasePath[] = "/";

// The peer's address.
struct TransportConfig {
  std::string Host;      // host and optional port
  std::string BasePath;  // the path prefix of every operation
  std::vector<std::string> Schemes;
};

// The one scheme "http".
std::vector<std::string> DefaultSchemes();
// DefaultHost, DefaultBasePath and DefaultSchemes().
TransportConfig DefaultTransportConfig();

class NexilDoorAccess {
 public:
  access_settings_sync::ClientServicePtr AccessSettingsSync;
  credentials::ClientServicePtr Credentials;
  device_sync::ClientServicePtr DeviceSync;
  door_guard_sync::ClientServicePtr DoorGuardSync;
  face::ClientServicePtr Face;
  fingerprint::ClientServicePtr Fingerprint;
  nfc_sync::ClientServicePtr NfcSync;
  pair_resource::ClientServicePtr PairResource;
  pin_code_sync::ClientServicePtr PinCodeSync;
  qr_code_sync::ClientServicePtr QrCodeSync;
  remote_call::ClientServicePtr RemoteCall;
  unlock_schedule_sync::ClientServicePtr UnlockScheduleSync;
  user_radidi_sync::ClientServicePtr UserRadidiSync;
  viewer_attendant_sync::ClientServicePtr ViewerAttendantSync;
  visitor_sync::ClientServicePtr VisitorSync;
  oa::ClientTransportPtr Transport;

  // Replaces the transport, here and in every group. Not safe while calls run.
  void SetTransport(oa::ClientTransportPtr transport);
};
using NexilDoorAccessPtr = std::shared_ptr<NexilDoorAccess>;

// A client whose groups all share transport and formats (null: the
// runtime's default registry). Cannot fail.
NexilDoorAccessPtr New(oa::ClientTransportPtr transport, const oa::Formats* formats);

// A client over a runtime transport for the configuration (none:
// DefaultTransportConfig()). A call whose time-out is zero has no deadline
// but its context's: options default to no fallback deadline.
NexilDoorAccessPtr NewHTTPClientWithConfig(const oa::Formats* formats, std::optional<TransportConfig> config,
                                           oa::RuntimeOptions options = {.FallbackTimeout = oa::Duration::zero()});
// NewHTTPClientWithConfig(formats, none).
NexilDoorAccessPtr NewHTTPClient(const oa::Formats* formats);

// The process-wide client, over the default transport until the assembly
// replaces it. It is replaced once, before any thread calls the agent, so
// reading it takes no lock.
NexilDoorAccess& Default();
// Installs client (none: a new one over the default transport) as Default()
// and returns the one it replaces; for the assembly and for tests only (not
// safe while calls run).
NexilDoorAccessPtr SetDefault(NexilDoorAccessPtr client);

}  // namespace pkg::cloud_api::door_access::client
