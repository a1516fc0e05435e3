// Who counts as a local caller: a loopback socket peer, no forwarding header
// naming a client elsewhere, and a Host that names this machine. A page that
// rebinds its own name to 127.0.0.1 sends that name, so it is not local.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/metadata/request.h"

namespace lib::metadata {

// The names a local caller's "Host" may carry: loopback names and addresses,
// the machine's host name and interface addresses (read when made), and the
// configured extra names.
class LocalHosts {
 public:
  // The loopback names and addresses and exactly these names (tests).
  explicit LocalHosts(std::vector<std::string> names);
  // The machine's host name and addresses, and extra (http.allowed_hosts).
  static std::shared_ptr<const LocalHosts> ForThisMachine(std::vector<std::string> extra);
  // The set of this machine without extra names, made once.
  static const LocalHosts& Default();

  // True when a Host value ("name", "name:port", "[v6]:port") names this machine.
  bool Allows(std::string_view host) const;

 private:
  std::vector<std::string> names_;  // lower case, addresses in their canonical text
};
using LocalHostsPtr = std::shared_ptr<const LocalHosts>;

// The rule of IsLocalHostRequest (metadata.h) over these hosts, host being
// the request's Host.
bool IsLocalHostRequest(const Request& r, std::string_view host, const LocalHosts& hosts);
// Decides once for the request, so that every later IsLocalHostRequest(r)
// agrees and none repeats the work; without it the rule runs over the "Host"
// header and LocalHosts::Default().
void MarkLocal(Request& r, std::string_view host, const LocalHosts& hosts);

}  // namespace lib::metadata
