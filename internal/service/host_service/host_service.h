// What the service knows of the console it runs on: the platform's information
// record, the board data from the host's identity tool, the firmware version,
// the network interfaces and whether the internet is reachable. Read lazily,
// cached, refreshed on request; a callback hears of platform changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records/record.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/result.h"

namespace lib::records {
class JsonWriter;
}
namespace wrapper::prop {
class Props;
}
namespace lib::log {
class Logger;
}

namespace service::host_service {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// ---- the platform's information record ("/api/info"; other keys are ignored)

struct PortStatus {
  std::string Id;        // "id"
  bool Plugged = false;  // "plugged"
  std::string Type;      // "type"
  std::string Mac;       // "mac"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const PortStatus&, const PortStatus&) = default;
};

struct Wan {
  std::string Interface;  // "interface"
  std::string Type;       // "type"
  std::string Mac;        // "mac"
  std::string Ipv4;       // "ipv4"
  bool Plugged = false;   // "plugged"
  int64_t Port = 0;       // "port"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Wan&, const Wan&) = default;
};

struct Features {
  bool HasGateway = false;  // "hasGateway"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Features&, const Features&) = default;
};

struct CoreHardware {
  std::string SerialNo;  // "serialno"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const CoreHardware&, const CoreHardware&) = default;
};

struct ZelvoCoreInfo {
  std::string Name;                     // "name": the console's name
  std::string DeviceId;                 // "deviceId"
  bool IsSetup = false;                 // "isSetup"
  std::string Ip;                       // "ip"
  std::string Mac;                      // "mac"
  std::string AnonymousDeviceId;        // "anonymous_device_id"
  std::string Timezone;                 // "timezone"
  std::string PublicIp;                 // "publicIp"
  std::vector<host_service::PortStatus> PortStatus;  // "portStatus"
  std::vector<Wan> Wans;                // "wans"
  host_service::Features Features;      // "features"
  CoreHardware Hardware;                // "hardware"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const ZelvoCoreInfo&, const ZelvoCoreInfo&) = default;
};

// ---- the board, from the identity tool's "key=value" lines

struct Hardware {
  std::string Name;       // "name"
  int32_t SysId = 0;      // "sysid", read with the base its prefix gives
  std::string Shortname;  // "shortname"
  std::string Subtype;    // "subtype"
  std::string Reboot;     // "reboot"
  std::string Upgrade;    // "upgrade"
  std::string CPUId;      // "cpu.id"
  std::string UUID;       // "uuid"
  std::string Bom;        // "bom"
  int32_t HwRev = 0;      // "hwrev", read with the base its prefix gives
  std::string SerialNo;   // "serialno"
  std::string QRID;       // "qrid"
  friend bool operator==(const Hardware&, const Hardware&) = default;
};

// The short name and board name of a video-recorder's generic x86 build,
// which is reported with the short name "CLOUD".
struct BoardConstants {
  std::string videoRecorderShortname = "NVR";
  std::string genericX86BoardName = "x86_64-generic";
};

// Parses the identity tool's output. A number that cannot be read fails the
// whole read ("parsing \"<value>\": invalid syntax" or "... value out of
// range"), logged through l when given.
lib::Result<Hardware> ParseHardware(std::string_view output, const BoardConstants& board = {},
                                    const lib::log::Logger* l = nullptr);
// A signed 32-bit integer, base 16 after "0x", 2 after "0b", 8 after "0o" or
// a bare leading "0", else 10.
lib::Result<int32_t> ParseMarkedInt(std::string_view text);

// ---- network interfaces

struct NetworkInterface {
  std::string Name;     // "name"
  std::string Address;  // "address"
  std::string Netmask;  // "netmask"
  std::string Family;   // "family": "IPv4" or "IPv6"
  std::string Mac;      // "mac": lower-case pairs joined by ":"; empty when none
  std::string Cidr;     // "cidr": address "/" prefix length
  std::string Flags;    // "flags": "up|broadcast|..."; "0" when none is set

  bool IsIPv4() const { return Family == "IPv4"; }
  bool IsIPv6() const { return Family == "IPv6"; }
  bool HasMac() const { return !Mac.empty(); }
  // The network of Cidr ("192.168.1.10/24" gives "192.168.1.0/24").
  lib::Result<std::string> GetSubnet() const;
  // IPv4 only ("IPv4SupportOnly" otherwise): the network with every host bit set.
  lib::Result<std::string> GetBroadcastIp() const;

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};
using NetworkInterfaces = std::vector<NetworkInterface>;
// Greatest name first (byte-wise).
void Sort(NetworkInterfaces& list);
// The first entry of that exact name; null when none.
const NetworkInterface* Get(const NetworkInterfaces& list, std::string_view name);
// The interface flags' names in the record's form.
std::string FlagNames(unsigned flags);
// The host's interfaces, one entry per address (one bare entry for an
// interface without any), sorted.
lib::Result<NetworkInterfaces> ListNetworkInterfaces();

// ---- the sources

const lib::Error& ErrIPv4SupportOnly();

struct FacadeOptions {
  std::string dorvikApi;  // base address of the platform API ("dorvik.api")
  std::chrono::milliseconds infoTimeout{10000};
  std::string toolPath = "/sbin/qorv-tools";
  std::chrono::milliseconds toolTimeout{5000};
  std::string versionFile = "/usr/lib/version";
  size_t maxRead = 64 * 1024;  // of the tool's output and of the version file
  bool fake = false;           // sample board and firmware data in place of the host's
  std::string fakeVersion = "console.x86_64.v1.0.0.a1b2c3d.20250101.120000";
  std::string fakeBoard =
      "board.name=sample-board\nboard.sysid=0xa001\nboard.shortname=SMPL\nboard.subtype=standard\n"
      "board.reboot=normal\nboard.upgrade=normal\nboard.cpu.id=0000000000000001\n"
      "board.uuid=00000000-0000-4000-8000-000000000001\nboard.bom=000-00001\nboard.hwrev=0x01\n"
      "board.serialno=000000000001\nboard.qrid=SAMPLE\n";
};
// The platform address from "dorvik.api"; fake from "tests.http.debug".
FacadeOptions FacadeOptionsFromProps(const wrapper::prop::Props& props);

class HostFacade {
 public:
  virtual ~HostFacade() = default;
  // GET <dorvikApi>/api/info: a transport or decoding failure as it is, any
  // status but 200 "get /api/info fail, WrongStatusCode: <status>".
  virtual lib::Result<ZelvoCoreInfo> GetDorvikInfo(const lib::Context& ctx) = 0;
  // Whether the version file exists (a missing one is false, no error).
  virtual lib::Result<bool> IsZelvoOS() = 0;
  // The version file's content; a missing file is ErrNotExist of pkg::helper.
  virtual lib::Result<std::string> ReadZelvoVersionFile() = 0;
  // The identity tool's "id" output, both streams; a missing tool is
  // ErrNotExist of pkg::helper, a failed run its error.
  virtual lib::Result<std::string> RunQorvToolsIdCommand() = 0;
};
using HostFacadePtr = std::shared_ptr<HostFacade>;

// The fake facade when options.fake, else the real one.
HostFacadePtr NewHostFacade(FacadeOptions options);

// ---- the service

using OnHostInfoChanged = std::function<void(const ZelvoCoreInfo& old_info, const ZelvoCoreInfo& new_info)>;

class HostService {
 public:
  virtual ~HostService() = default;
  // Fields of the platform information (read on first use, then cached).
  virtual lib::Result<std::string> GetAnonymousDeviceId(const lib::Context& ctx) = 0;
  virtual lib::Result<std::string> GetDeviceId(const lib::Context& ctx) = 0;
  virtual lib::Result<std::string> GetDeviceIp(const lib::Context& ctx) = 0;
  // The board's short name.
  virtual lib::Result<std::string> GetDeviceType(const lib::Context& ctx) = 0;
  // The platform's serial number when cached and not empty, else the board's;
  // "" when neither can be read.
  virtual std::string GetHardWareSerialNo(const lib::Context& ctx) = 0;
  virtual lib::Result<std::string> GetHostname(const lib::Context& ctx) = 0;
  // The first WAN MAC, else the first IPv4 interface MAC, else
  // "unable to find MAC address".
  virtual lib::Result<std::string> GetMacIdentifier(const lib::Context& ctx) = 0;
  virtual lib::Result<std::string> GetPublicIp(const lib::Context& ctx) = 0;
  // The firmware version in its text form.
  virtual lib::Result<std::string> GetSemverVersion(const lib::Context& ctx) = 0;
  virtual lib::Result<std::string> GetTimezone(const lib::Context& ctx) = 0;
  virtual lib::Result<std::string> GetDorvikMac(const lib::Context& ctx) = 0;
  // Whether one of the probe hosts accepts a connection within the probe limit.
  virtual bool IsConnectToInternet() = 0;
  virtual lib::Result<bool> IsGatewayConsole(const lib::Context& ctx) = 0;
  // Refresh, up to 5 attempts with waits of 1, 2, 4 and 8 s plus up to 100 ms;
  // ends early when ctx ends. The error lists every attempt's; the reason
  // only names the trigger.
  virtual lib::Error RefreshWithRetry(const lib::Context& ctx, const std::string& reason) = 0;
  // The one callback for platform changes (a later call replaces it). It runs
  // on a thread of its own after a refresh whose record differs from the
  // record held when that refresh began.
  virtual void SetOnHostInfoChanged(OnHostInfoChanged callback) = 0;
};
using HostServicePtr = std::shared_ptr<HostService>;

struct HostServiceOptions {
  lib::SleeperPtr sleeper;  // null: real sleeps
  // The extra wait of a retry, given the most; null: uniform random.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds most)> jitter;
  // null: the host's interfaces
  std::function<lib::Result<NetworkInterfaces>()> listInterfaces;
  BoardConstants board;
  // Where the internet test connects ("host:port"), and its limit.
  std::vector<std::string> probeEndpoints = {"pool.ntp.org:80", "www.google.com:80", "www.cloudflare.com:80"};
  std::chrono::milliseconds probeTimeout{3000};
  // Name servers ("address:port") the probes ask; empty: the system's.
  std::vector<std::string> nameServers;
};

// Every cache starts empty; nothing is read here.
HostServicePtr NewHostService(HostFacadePtr facade, HostServiceOptions options = {});

}  // namespace service::host_service
