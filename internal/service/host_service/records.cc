/*
 * Reads and writes the service's records as JSON, parses the board description into Hardware, and
 * derives subnet and broadcast addresses from a record's CIDR text. Board text flows from
 * ParseHardware through ParseMarkedInt for its two numeric fields. The address calculations share
 * ParseCidr, which yields raw bytes, MaskByte, which supplies the mask for each of them, and
 * AddrText, which turns the result back into text. Failures travel as returned lib errors, and
 * each ReadJSON stops at the first member that fails.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "internal/model/bo/json_fields.h"
#include "internal/service/host_service/host_service.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace service::host_service {
namespace {

namespace rt = lib::records;
using model::bo::fields::Member;
using model::bo::fields::Put;

using model::bo::fields::CheckObjectOrNull;

}  // namespace

// The error is allocated once and never destroyed, so the returned reference stays valid even
// while other statics are torn down at exit.
const lib::Error& ErrIPv4SupportOnly() {
  static const lib::Error& err = *new lib::Error(lib::NewError("IPv4SupportOnly"));
  return err;
}

// ---- platform information

lib::Error PortStatus::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // A JSON null returns here with no error and leaves the fields as they were; the other ReadJSON
  // methods do the same. Members read before a failing one keep their new values, so after an
  // error the record may be partly filled.
  if (auto err = CheckObjectOrNull(v, where, "host_service.PortStatus"); err || v.is_null()) return err;
  const char* r = "PortStatus";
  if (auto e = Member(v, r, "id", Id)) return e;
  if (auto e = Member(v, r, "plugged", Plugged)) return e;
  if (auto e = Member(v, r, "type", Type)) return e;
  return Member(v, r, "mac", Mac);
}

// The keys here and in ReadJSON must stay the same for a record to survive a round trip; this
// holds for each reader and writer pair below.
void PortStatus::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "id", Id);
  Put(w, "plugged", Plugged);
  Put(w, "type", Type);
  Put(w, "mac", Mac);
  w.EndObject();
}

lib::Error Wan::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "host_service.Wan"); err || v.is_null()) return err;
  const char* r = "Wan";
  if (auto e = Member(v, r, "interface", Interface)) return e;
  if (auto e = Member(v, r, "type", Type)) return e;
  if (auto e = Member(v, r, "mac", Mac)) return e;
  if (auto e = Member(v, r, "ipv4", Ipv4)) return e;
  if (auto e = Member(v, r, "plugged", Plugged)) return e;
  return Member(v, r, "port", Port);
}

void Wan::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "interface", Interface);
  Put(w, "type", Type);
  Put(w, "mac", Mac);
  Put(w, "ipv4", Ipv4);
  Put(w, "plugged", Plugged);
  Put(w, "port", Port);
  w.EndObject();
}

lib::Error Features::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "host_service.Features"); err || v.is_null()) return err;
  return Member(v, "Features", "hasGateway", HasGateway);
}

void Features::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "hasGateway", HasGateway);
  w.EndObject();
}

lib::Error CoreHardware::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "host_service.Hardware"); err || v.is_null()) return err;
  return Member(v, "Hardware", "serialno", SerialNo);
}

void CoreHardware::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "serialno", SerialNo);
  w.EndObject();
}

lib::Error ZelvoCoreInfo::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "host_service.ZelvoCoreInfo"); err || v.is_null()) return err;
  const char* r = "ZelvoCoreInfo";
  if (auto e = Member(v, r, "name", Name)) return e;
  if (auto e = Member(v, r, "deviceId", DeviceId)) return e;
  if (auto e = Member(v, r, "isSetup", IsSetup)) return e;
  if (auto e = Member(v, r, "ip", Ip)) return e;
  if (auto e = Member(v, r, "mac", Mac)) return e;
  if (auto e = Member(v, r, "anonymous_device_id", AnonymousDeviceId)) return e;
  if (auto e = Member(v, r, "timezone", Timezone)) return e;
  if (auto e = Member(v, r, "publicIp", PublicIp)) return e;
  if (auto e = Member(v, r, "portStatus", PortStatus)) return e;
  if (auto e = Member(v, r, "wans", Wans)) return e;
  if (auto e = Member(v, r, "features", Features)) return e;
  return Member(v, r, "hardware", Hardware);
}

void ZelvoCoreInfo::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "name", Name);
  Put(w, "deviceId", DeviceId);
  Put(w, "isSetup", IsSetup);
  Put(w, "ip", Ip);
  Put(w, "mac", Mac);
  Put(w, "anonymous_device_id", AnonymousDeviceId);
  Put(w, "timezone", Timezone);
  Put(w, "publicIp", PublicIp);
  Put(w, "portStatus", PortStatus);
  Put(w, "wans", Wans);
  Put(w, "features", Features);
  Put(w, "hardware", Hardware);
  w.EndObject();
}

// ---- board information

lib::Result<int32_t> ParseMarkedInt(std::string_view text) {
  auto syntax = [&] { return lib::Fail(lib::Errorf("parsing %q: invalid syntax", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" fails the size test and stays decimal; otherwise its only digit would be stripped
  // as a prefix.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lower-cases a letter, so "0X" works like "0x", and leaves digits unchanged.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'b') base = 2;
    else if (p == 'o') base = 8;
    else base = 8;
    // A plain leading zero drops one character, while a marker letter drops two: "017" leaves "17"
    // and "0x1f" leaves "1f".
    s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
  }
  if (s.empty()) return syntax();
  int64_t value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return syntax();
    // Rejects digits the base lacks, so "08" fails because the leading zero made it octal.
    if (d >= base) return syntax();
    value = value * base + d;
    // Checking after each digit keeps value small enough that the next multiplication cannot
    // overflow int64_t. Exactly 2^31 passes here because "-2147483648" needs it; the final check
    // rejects it when positive.
    if (value > int64_t{1} << 31) return lib::Fail(lib::Errorf("parsing %q: value out of range", text));
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return lib::Fail(lib::Errorf("parsing %q: value out of range", text));
  return static_cast<int32_t>(value);
}

// Collects key=value lines into a map and then picks out the known keys. Missing text keys become
// empty strings, but a missing or malformed sysid or hwrev fails the whole parse, since
// ParseMarkedInt rejects empty text. The logger may be null.
lib::Result<Hardware> ParseHardware(std::string_view output, const BoardConstants& board, const lib::log::Logger* l) {
  std::map<std::string, std::string, std::less<>> entries;
  size_t start = 0;
  // With <= the loop also handles a last line that has no newline; start then becomes
  // output.size() + 1 and ends it.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    size_t eq = line.find('=');
    // Only lines with exactly one '=' count, so a value containing another '=' drops its whole
    // line.
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    // Removes the text wherever it occurs in the key, so "board.cpu.id" is looked up as "cpu.id".
    for (size_t pos; (pos = key.find("board.")) != std::string::npos;) key.erase(pos, 6);
    // Assignment lets the last of several equal keys win. Spaces around the key or value are kept.
    entries[key] = std::string(line.substr(eq + 1));
  }
  auto text = [&](std::string_view key) {
    auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
  };
  Hardware hw;
  hw.Name = text("name");
  hw.Shortname = text("shortname");
  hw.Subtype = text("subtype");
  hw.Reboot = text("reboot");
  hw.Upgrade = text("upgrade");
  hw.CPUId = text("cpu.id");
  hw.UUID = text("uuid");
  hw.Bom = text("bom");
  hw.SerialNo = text("serialno");
  hw.QRID = text("qrid");
  struct Marked {
    const char* field;
    const char* key;
    int32_t* out;
  };
  for (const Marked& m : {Marked{"SysId", "sysid", &hw.SysId}, Marked{"HwRev", "hwrev", &hw.HwRev}}) {
    auto n = ParseMarkedInt(text(m.key));
    if (!n) {
      if (l) l->Warnf("ParseInt %v failed: %v", m.field, n.error());
      return lib::Fail(n.error());
    }
    *m.out = *n;
  }
  // Both names must match; the shortname alone is not enough to be reported as CLOUD.
  if (hw.Shortname == board.videoRecorderShortname && hw.Name == board.genericX86BoardName) hw.Shortname = "CLOUD";
  return hw;
}

// ---- network records

namespace {

// A parsed prefix with its address in network byte order. ParseCidr keeps the host bits; callers
// mask them off themselves.
struct Cidr {
  int family = 0;            // AF_INET or AF_INET6
  unsigned char addr[16]{};  // 4 or 16 bytes used
  int bits = 0;
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

lib::Result<Cidr> ParseCidr(const std::string& text) {
  auto bad = [&] { return lib::Fail(lib::Errorf("invalid CIDR address: %s", text)); };
  size_t slash = text.find('/');
  if (slash == std::string::npos) return bad();
  std::string ip = text.substr(0, slash), len = text.substr(slash + 1);
  Cidr c;
  // IPv4 is tried first, so an IPv4-mapped address written in IPv6 form is kept as a 16-byte IPv6
  // address.
  if (::inet_pton(AF_INET, ip.c_str(), c.addr) == 1) c.family = AF_INET;
  else if (::inet_pton(AF_INET6, ip.c_str(), c.addr) == 1) c.family = AF_INET6;
  else return bad();
  // At most three characters, all digits, means stoi can neither throw nor overflow. A second
  // slash lands in len and is refused here too.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return bad();
  c.bits = std::stoi(len);
  if (c.bits > static_cast<int>(c.size() * 8)) return bad();
  return c;
}

// The mask byte i of a prefix of bits.
unsigned char MaskByte(int bits, size_t i) {
  // For a /20, byte 1 has 12 bits left and gives 0xff, byte 2 has 4 left and gives 0xf0, and byte
  // 3 has -4 left and gives 0.
  int left = bits - static_cast<int>(i * 8);
  if (left >= 8) return 0xff;
  if (left <= 0) return 0;
  return static_cast<unsigned char>(0xff << (8 - left));
}

std::string AddrText(int family, const unsigned char* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, addr, buf, sizeof buf);
  return buf;
}

}  // namespace

lib::Result<std::string> NetworkInterface::GetSubnet() const {
  auto c = ParseCidr(Cidr);
  if (!c) return lib::Fail(c.error());
  for (size_t i = 0; i < c->size(); ++i) c->addr[i] &= MaskByte(c->bits, i);
  return AddrText(c->family, c->addr) + "/" + std::to_string(c->bits);
}

lib::Result<std::string> NetworkInterface::GetBroadcastIp() const {
  if (Family != "IPv4") return lib::Fail(ErrIPv4SupportOnly());
  auto c = ParseCidr(Cidr);
  if (!c) return lib::Fail(c.error());
  // Family and Cidr are separate fields that ReadJSON fills independently, so the parsed family is
  // checked as well as the text.
  if (c->family != AF_INET) return lib::Fail(ErrIPv4SupportOnly());
  for (size_t i = 0; i < 4; ++i) {
    unsigned char m = MaskByte(c->bits, i);
    c->addr[i] = static_cast<unsigned char>((c->addr[i] & m) | ~m);
  }
  return AddrText(AF_INET, c->addr);
}

lib::Error NetworkInterface::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObjectOrNull(v, where, "host_service.NetworkInterface"); err || v.is_null()) return err;
  const char* r = "NetworkInterface";
  if (auto e = Member(v, r, "name", Name)) return e;
  if (auto e = Member(v, r, "address", Address)) return e;
  if (auto e = Member(v, r, "netmask", Netmask)) return e;
  if (auto e = Member(v, r, "family", Family)) return e;
  if (auto e = Member(v, r, "mac", Mac)) return e;
  if (auto e = Member(v, r, "cidr", Cidr)) return e;
  return Member(v, r, "flags", Flags);
}

void NetworkInterface::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "name", Name);
  Put(w, "address", Address);
  Put(w, "netmask", Netmask);
  Put(w, "family", Family);
  Put(w, "mac", Mac);
  Put(w, "cidr", Cidr);
  Put(w, "flags", Flags);
  w.EndObject();
}

// Orders by name descending, so "wlan0" comes before "eth0". The stable sort keeps the addresses
// of one interface in their existing order.
void Sort(NetworkInterfaces& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const NetworkInterface& a, const NetworkInterface& b) { return a.Name > b.Name; });
}

// Returns the first record of that name, even if the interface has several addresses, or nullptr.
// The pointer refers into list and is good only while the list lives unchanged.
const NetworkInterface* Get(const NetworkInterfaces& list, std::string_view name) {
  for (const auto& n : list)
    if (n.Name == name) return &n;
  return nullptr;
}

}  // namespace service::host_service
