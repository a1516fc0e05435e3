/*
 * Turns the kernel's interface list into one record per address. ListNetworkInterfaces fetches and
 * frees the getifaddrs list, while FromIfaddrs groups its entries by interface name in a first
 * pass and builds the records in a second. The grouping is needed because an interface's link
 * address and its IP addresses arrive as separate entries, yet a record carries both.
 */
#include "internal/service/host_service/network.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "lib/format.h"
#include "lib/log/logger.h"

namespace service::host_service {
namespace {

struct Iface {
  std::string name;
  std::string mac;
  unsigned flags = 0;
  NetworkInterfaces addrs;
};

std::string MacText(const sockaddr_ll* ll) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The second bound is the size of sll_addr, which holds eight bytes whatever length sll_halen
  // reports.
  for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
    if (i) out += ':';
    out += kHex[ll->sll_addr[i] >> 4];
    out += kHex[ll->sll_addr[i] & 0xf];
  }
  return out;
}

int PrefixBits(const unsigned char* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0 && (mask[i] >> b) & 1; --b) ++bits;
  return bits;
}

std::string Text(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, addr, buf, sizeof buf);
  return buf;
}

// Address, mask, family and CIDR of one address that has a mask.
void FillAddress(NetworkInterface& e, const sockaddr* addr, const sockaddr* mask) {
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    e.Family = "IPv4";
    e.Address = Text(AF_INET, &a->sin_addr);
    e.Netmask = Text(AF_INET, &m->sin_addr);
    e.Cidr = e.Address + "/" + std::to_string(PrefixBits(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4));
    return;
  }
  // FromIfaddrs lets only AF_INET and AF_INET6 through, so what reaches this point is read as
  // IPv6.
  const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
  const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
  const unsigned char* mb = reinterpret_cast<const unsigned char*>(&m->sin6_addr);
  int bits = PrefixBits(mb, 16);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    // The 4-byte form: reported as IPv4, its mask as the last four bytes.
    const unsigned char* ab = reinterpret_cast<const unsigned char*>(&a->sin6_addr);
    e.Family = "IPv4";
    e.Address = Text(AF_INET, ab + 12);
    e.Netmask = Text(AF_INET, mb + 12);
    e.Cidr = e.Address + "/" + std::to_string(PrefixBits(mb + 12, 4));
    return;
  }
  e.Family = "IPv6";
  e.Address = Text(AF_INET6, &a->sin6_addr);
  e.Netmask = Text(AF_INET6, &m->sin6_addr);
  e.Cidr = e.Address + "/" + std::to_string(bits);
}

}  // namespace

// IFF_UP with IFF_RUNNING gives "up|running"; if none of the listed bits is set, the text is "0".
std::string FlagNames(unsigned flags) {
  static const std::pair<unsigned, const char*> kNames[] = {
      {IFF_UP, "up"},          {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "0" : out;
}

NetworkInterfaces FromIfaddrs(const ifaddrs* list) {
  std::vector<Iface> ifaces;
  // Maps a name to its position in ifaces rather than to a pointer, because push_back may move the
  // elements. The reference f below is likewise good only until the next push_back.
  std::map<std::string, size_t> index;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto [pos, fresh] = index.emplace(it->ifa_name, ifaces.size());
    if (fresh) ifaces.push_back(Iface{.name = it->ifa_name});
    Iface& f = ifaces[pos->second];
    f.flags |= it->ifa_flags;
    const sockaddr* addr = it->ifa_addr;
    if (!addr) continue;
    if (addr->sa_family == AF_PACKET) {
      f.mac = MacText(reinterpret_cast<const sockaddr_ll*>(addr));
      continue;
    }
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) continue;
    NetworkInterface e;
    // Without a mask of the same family the entry is still kept, but ends up with only name, MAC
    // and flags.
    if (it->ifa_netmask && it->ifa_netmask->sa_family == addr->sa_family) FillAddress(e, addr, it->ifa_netmask);
    f.addrs.push_back(std::move(e));
  }
  NetworkInterfaces out;
  // The MAC and the merged flags are complete only after the whole list has been walked, so they
  // are copied into the records here.
  for (auto& f : ifaces) {
    std::string flags = FlagNames(f.flags);
    if (f.addrs.empty()) {
      out.push_back(NetworkInterface{.Name = f.name, .Mac = f.mac, .Flags = flags});
      continue;
    }
    for (auto& e : f.addrs) {
      e.Name = f.name;
      e.Mac = f.mac;
      e.Flags = flags;
      out.push_back(std::move(e));
    }
  }
  Sort(out);
  return out;
}

lib::Result<NetworkInterfaces> ListNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // errno is turned into text before the logger runs, since later calls may overwrite it.
    auto err = lib::Errorf("getifaddrs: %s", std::strerror(errno));
    lib::log::NewForSubModule("service/host")->Warnf("get interfaces failed %v", err);
    return lib::Fail(err);
  }
  NetworkInterfaces out = FromIfaddrs(list);
  ::freeifaddrs(list);
  return out;
}

}  // namespace service::host_service
