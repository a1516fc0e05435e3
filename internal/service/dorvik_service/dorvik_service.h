// The client of the platform's local HTTP API: the console's cloud
// registration, its applications, the devices each application adopted and
// the owners of web session tokens. Read-only; plain JSON answers, no envelope.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/bo/device_bo/device_bo.h"
#include "lib/records/record.h"
#include "lib/context.h"
#include "lib/result.h"

namespace lib::records {
class JsonWriter;
}
namespace lib::restclient {
class Client;
}

namespace service::dorvik_service {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// ---- answer records (missing keys leave the zero value; other keys are ignored)

// One application of the platform.
struct Controller {
  std::string Type;           // "type"
  std::string Name;           // "name"
  bool IsConfigured = false;  // "isConfigured"
  bool IsInstalled = false;   // "isInstalled"
  bool IsRunning = false;     // "isRunning"
  std::string Version;        // "version"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Controller&, const Controller&) = default;
};
using Controllers = std::vector<Controller>;

// The first controller named exactly name (letter case counts); null when none.
const Controller* GetByName(const Controllers& controllers, std::string_view name);
// True only for a controller that exists, runs and is configured.
bool IsRunningAndConfigured(const Controller* controller);

// The console's cloud registration.
struct CloudStatus {
  std::string SsoId;                // "ssoId"
  std::string DeviceId;             // "deviceId"
  std::string DeviceAuth;           // "deviceAuth"
  bool Enabled = false;             // "enabled"
  bool Connected = false;           // "connected"
  std::string DeviceDomain;         // "deviceDomain"
  std::string DirectConnectDomain;  // "directConnectDomain"
  std::string Env;                  // "env"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const CloudStatus&, const CloudStatus&) = default;
};

struct Metadata {
  std::map<std::string, bool> Features;      // "features"
  std::map<std::string, bool> FeatureFlags;  // "featureFlags"
  std::optional<bool> Nfc;                   // "nfc": the device can read cards

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct UIDB {
  std::string Id;    // "id"
  std::string Guid;  // "guid"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const UIDB&, const UIDB&) = default;
};

// One device adopted by an application.
struct Device {
  std::string UniqueID;               // "uniqueId"
  std::string Mac;                    // "mac"
  std::string IP;                     // "ip"
  std::string Name;                   // "name"
  std::string Status;                 // "status"
  std::string FirmwareStatus;         // "firmwareStatus"
  std::string Firmware;               // "firmware"
  int64_t StartupTime = 0;            // "startupTime"
  int64_t AdoptionTime = 0;           // "adoptionTime"
  std::string Model;                  // "model"
  std::string ShortName;              // "shortname"
  bool IsManaged = false;             // "isManaged"
  bool IsConsole = false;             // "isConsole"
  dorvik_service::Metadata Metadata;  // "metadata"
  std::string ProductLine;            // "productLine"
  std::string Source;                 // "source"
  std::optional<std::string> Note;    // "note", null when absent
  model::bo::device_bo::Images Images;  // "images"
  dorvik_service::UIDB UIDB;          // "uidb"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
};
using Devices = std::vector<Device>;
// The device listing's answer: the devices by source name.
using ApplicationDevices = std::map<std::string, Devices>;

// The platform user owning a session token.
struct User {
  std::string UserId;  // "unique_id"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
};

// ---- the client

// Every operation is one GET in the caller's thread. A transport failure or an
// answer that is not valid JSON is returned as it is; any status but 200 is
// "WrongStatusCode: <status>"; a 200 answer that is not JSON gives the empty
// record. Error texts may hold the request's URL (and so a token).
class DorvikAPIIntf {
 public:
  virtual ~DorvikAPIIntf() = default;
  // GET "/api/cloud/status".
  virtual lib::Result<CloudStatus> GetCloudStatus(const lib::Context& ctx) = 0;
  // GET "/api/controllers".
  virtual lib::Result<Controllers> GetControllers(const lib::Context& ctx) = 0;
  // GET "/api/applications/devices?source=<source>": the devices listed under
  // that source; none listed there is an empty list.
  virtual lib::Result<Devices> GetDevices(const lib::Context& ctx, const std::string& source) = 0;
  // GET "/api/users/token/<token>", the token as one escaped path segment (an
  // empty, "." or ".." token is refused before anything is sent).
  virtual lib::Result<User> GetUserByToken(const lib::Context& ctx, const std::string& token) = 0;
};
using DorvikAPIPtr = std::shared_ptr<DorvikAPIIntf>;

struct DorvikOptions {
  std::string baseUrl = "http://127.0.0.1:11081";
  std::chrono::milliseconds timeout{10000};
  // Calls waiting on the platform at once; one more fails at once with
  // ErrTooManyCallsInFlight, so that a stalled platform holds no more of the
  // HTTP handler slots than this. 0: no limit.
  size_t maxInFlight = 4;
};

// The answer of a call made while maxInFlight calls already wait.
const lib::Error& ErrTooManyCallsInFlight();

class DorvikAPI final : public DorvikAPIIntf {
 public:
  explicit DorvikAPI(DorvikOptions options = {});
  ~DorvikAPI() override;

  lib::Result<CloudStatus> GetCloudStatus(const lib::Context& ctx) override;
  lib::Result<Controllers> GetControllers(const lib::Context& ctx) override;
  lib::Result<Devices> GetDevices(const lib::Context& ctx, const std::string& source) override;
  lib::Result<User> GetUserByToken(const lib::Context& ctx, const std::string& token) override;

 private:
  // One GET of url, within the limit of calls in flight.
  template <class T>
  lib::Result<T> Call(const lib::Context& ctx, const std::string& url,
                      const std::map<std::string, std::string>& path_params = {},
                      const std::map<std::string, std::string>& query = {});

  std::string baseUrl;
  std::shared_ptr<lib::restclient::Client> client;
  size_t maxInFlight;
  std::atomic<size_t> inFlight{0};
};

// A new client with the settings above.
std::shared_ptr<DorvikAPI> NewDorvikAPI(DorvikOptions options = {});
// The same, as the interface (what the assembly hands out).
DorvikAPIPtr NewDorvikAPIGeneric();
// The process's shared client, made on first use.
std::shared_ptr<DorvikAPI> GetDorvikAPI();

// Hands out the process's one client; null when there is none.
using DorvikAPIProvider = std::function<DorvikAPIPtr()>;

// A provider that runs make on its first call, from whichever thread asks
// first, and gives every caller that same result afterwards (null included).
// A null make gives a provider that always answers null.
DorvikAPIProvider OnFirstUse(std::function<DorvikAPIPtr()> make);

}  // namespace service::dorvik_service
