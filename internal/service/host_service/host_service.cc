/*
 * Keeps the platform info, board data, firmware version and interface list in memory and answers
 * the getters from them. Each is an immutable object behind a shared pointer: it is read from its
 * source without mu_, then swapped in under it, so a slow source does not block readers of the
 * cache. Most values are loaded on first use; Refresh reads all but the interfaces again and
 * reports a change of the platform info on a separate thread. The internet check stands apart: it
 * probes several endpoints in parallel under one deadline, with its own DNS look-up.
 */
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <thread>

#include "internal/pkg/helper/command.h"
#include "internal/service/host_service/host_service_impl.h"
#include "lib/format.h"
#include "lib/utils/executor.h"

namespace service::host_service {

HostServiceImpl::HostServiceImpl(HostFacadePtr facade, HostServiceOptions options)
    : l(lib::log::NewForSubModule("service/host")), hostFacade(std::move(facade)), options_(std::move(options)) {}

HostServicePtr NewHostService(HostFacadePtr facade, HostServiceOptions options) {
  return std::make_shared<HostServiceImpl>(std::move(facade), std::move(options));
}

// ---- the three sources

lib::Error HostServiceImpl::setDorvikInfo(const lib::Context& ctx) {
  auto info = hostFacade->GetDorvikInfo(ctx);
  if (!info) {
    l->Warnf("GetDorvikInfo failed %v", info.error());
    return info.error();
  }
  // The object is complete before the lock is taken, so mu_ covers just a pointer swap, and a
  // reader holding the old pointer keeps a valid object.
  auto fresh = std::make_shared<const ZelvoCoreInfo>(std::move(*info));
  std::lock_guard lock(mu_);
  zelvoCoreInfo = std::move(fresh);
  return {};
}

// Runs the board tool and parses its output. A failure stores nothing: earlier data stays, and
// with none stored the next GetHardware runs the tool again. A missing tool is returned as an
// error but not logged, or a machine without it would warn on each such call.
lib::Error HostServiceImpl::setHardware() {
  auto out = hostFacade->RunQorvToolsIdCommand();
  if (!out) {
    if (!lib::Is(out.error(), pkg::helper::ErrNotExist())) l->Warnf("RunQorvToolsIdCommand failed %v", out.error());
    return out.error();
  }
  auto hw = ParseHardware(*out, options_.board, l.get());
  if (!hw) return hw.error();
  auto fresh = std::make_shared<const host_service::Hardware>(std::move(*hw));
  std::lock_guard lock(mu_);
  hardware = std::move(fresh);
  return {};
}

lib::Error HostServiceImpl::setZelvoVersion() {
  auto data = hostFacade->ReadZelvoVersionFile();
  if (!data) {
    l->Warnf("ReadZelvoVersionFile failed %v", data.error());
    return data.error();
  }
  std::string text = *data;
  // Every newline goes, not just the last, so "1.2\n" reaches the parser as "1.2". The warning
  // below logs the text as it was read.
  std::erase(text, '\n');
  auto version = lib::version::NewZelvoFirmwareVersion(text);
  if (!version) {
    l->Warnf("NewZelvoFirmwareVersion failed %v, data: %v", version.error(), *data);
    return version.error();
  }
  auto fresh = std::make_shared<const lib::version::ZelvoFirmwareVersion>(std::move(*version));
  std::lock_guard lock(mu_);
  ZelvoVersion = std::move(fresh);
  return {};
}

lib::Result<ZelvoCoreInfo> HostServiceImpl::GetDorvikInfo(const lib::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (zelvoCoreInfo) return *zelvoCoreInfo;
  }
  // Two readers may both read; the later result stays.
  if (auto err = setDorvikInfo(ctx)) return lib::Fail(err);
  // The pointer is set here: setDorvikInfo stores an object before it reports success, and a
  // refresh in between can only replace it with another.
  std::lock_guard lock(mu_);
  return *zelvoCoreInfo;
}

lib::Result<Hardware> HostServiceImpl::GetHardware(const lib::Context&) {
  {
    std::lock_guard lock(mu_);
    if (hardware) return *hardware;
  }
  if (auto err = setHardware()) return lib::Fail(err);
  std::lock_guard lock(mu_);
  return *hardware;
}

// ---- getters

lib::Result<std::string> HostServiceImpl::infoField(const lib::Context& ctx, std::string ZelvoCoreInfo::*field) {
  // The field is a pointer to member, so one function serves all the string getters: GetDeviceIp
  // passes &ZelvoCoreInfo::Ip and gets that member of the info. The first call may wait for the
  // platform's reply.
  auto info = GetDorvikInfo(ctx);
  if (!info) return lib::Fail(info.error());
  return (*info).*field;
}

lib::Result<std::string> HostServiceImpl::GetAnonymousDeviceId(const lib::Context& ctx) {
  return infoField(ctx, &ZelvoCoreInfo::AnonymousDeviceId);
}
lib::Result<std::string> HostServiceImpl::GetDeviceId(const lib::Context& ctx) {
  return infoField(ctx, &ZelvoCoreInfo::DeviceId);
}
lib::Result<std::string> HostServiceImpl::GetDeviceIp(const lib::Context& ctx) { return infoField(ctx, &ZelvoCoreInfo::Ip); }
lib::Result<std::string> HostServiceImpl::GetHostname(const lib::Context& ctx) {
  return infoField(ctx, &ZelvoCoreInfo::Name);
}
lib::Result<std::string> HostServiceImpl::GetPublicIp(const lib::Context& ctx) {
  return infoField(ctx, &ZelvoCoreInfo::PublicIp);
}
lib::Result<std::string> HostServiceImpl::GetTimezone(const lib::Context& ctx) {
  return infoField(ctx, &ZelvoCoreInfo::Timezone);
}
lib::Result<std::string> HostServiceImpl::GetDorvikMac(const lib::Context& ctx) {
  return infoField(ctx, &ZelvoCoreInfo::Mac);
}

lib::Result<bool> HostServiceImpl::IsGatewayConsole(const lib::Context& ctx) {
  auto info = GetDorvikInfo(ctx);
  if (!info) return lib::Fail(info.error());
  return info->Features.HasGateway;
}

lib::Result<std::string> HostServiceImpl::GetDeviceType(const lib::Context& ctx) {
  auto hw = GetHardware(ctx);
  if (!hw) return lib::Fail(hw.error());
  return hw->Shortname;
}

// Looks at the platform info only if it is already loaded and does not fetch it, so the serial can
// come from the board before the first load and from the platform after it. A failure gives an
// empty string, not an error.
std::string HostServiceImpl::GetHardWareSerialNo(const lib::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // The platform may leave its serial empty; the board's is asked then.
    if (zelvoCoreInfo && !zelvoCoreInfo->Hardware.SerialNo.empty()) return zelvoCoreInfo->Hardware.SerialNo;
  }
  auto hw = GetHardware(ctx);
  return hw ? hw->SerialNo : std::string();
}

lib::Result<std::string> HostServiceImpl::GetSemverVersion(const lib::Context&) {
  // The pointer is copied out under the lock, so the text is built without it and a refresh
  // meanwhile cannot free the version.
  std::shared_ptr<const lib::version::ZelvoFirmwareVersion> v;
  {
    std::lock_guard lock(mu_);
    v = ZelvoVersion;
  }
  if (!v) {
    if (auto err = setZelvoVersion()) return lib::Fail(err);
    std::lock_guard lock(mu_);
    v = ZelvoVersion;
  }
  return v->String();
}

// ---- network interfaces

lib::Result<NetworkInterfaces> HostServiceImpl::GetNetworkInterfaces() {
  {
    std::lock_guard lock(mu_);
    if (interfaces) return *interfaces;
  }
  // Listing runs without the lock, so two first callers may both list. The first to store wins and
  // the other returns the stored list, so both see the same interfaces.
  auto list = options_.listInterfaces ? options_.listInterfaces() : ListNetworkInterfaces();
  if (!list) return lib::Fail(list.error());
  auto fresh = std::make_shared<const NetworkInterfaces>(std::move(*list));
  std::lock_guard lock(mu_);
  if (!interfaces) interfaces = std::move(fresh);  // never refreshed once listed
  return *interfaces;
}

// Filters the cached list and never lists by itself: the result is empty until
// GetNetworkInterfaces has succeeded once.
NetworkInterfaces HostServiceImpl::GetIPv4NetworkInterfaces() {
  std::shared_ptr<const NetworkInterfaces> list;
  {
    std::lock_guard lock(mu_);
    list = interfaces;
  }
  NetworkInterfaces out;
  if (!list) return out;
  for (const auto& n : *list)
    if (n.HasMac() && n.IsIPv4()) out.push_back(n);
  return out;
}

// Prefers the first WAN port that has a MAC, then the first interface with both a MAC and an IPv4
// address. The fallback lists the interfaces anew, neither reading nor filling the cache. When the
// platform info cannot be had, its error is returned and the interfaces are not tried.
lib::Result<std::string> HostServiceImpl::GetMacIdentifier(const lib::Context& ctx) {
  auto info = GetDorvikInfo(ctx);
  if (!info) return lib::Fail(info.error());
  for (const auto& wan : info->Wans)
    if (!wan.Mac.empty()) return wan.Mac;
  auto list = options_.listInterfaces ? options_.listInterfaces() : ListNetworkInterfaces();
  if (!list) return lib::Fail(list.error());
  for (const auto& n : *list)
    if (n.HasMac() && n.IsIPv4()) return n.Mac;
  return lib::Fail(lib::NewError("unable to find MAC address"));
}

// ---- refresh

lib::Error HostServiceImpl::Refresh(const lib::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Saved before the steps run, because setDorvikInfo replaces the current info. It is null when
    // nothing was loaded yet, so a first load does not call the callback.
    oldZelvoCoreInfo = zelvoCoreInfo;
  }
  struct Step {
    const char* name;
    std::function<lib::Error()> run;
  };
  const Step steps[] = {
      {"setDorvikInfo", [&] { return setDorvikInfo(ctx); }},
      {"setHardware", [&] { return setHardware(); }},
      {"setZelvoVersion", [&] { return setZelvoVersion(); }},
  };
  // The steps run in this order and the first error ends the refresh; what earlier steps stored
  // stays.
  for (const auto& step : steps) {
    if (auto err = step.run()) {
      l->Warnf("run func %s, err %v", step.name, err);
      return err;
    }
  }
  std::shared_ptr<const ZelvoCoreInfo> before, after;
  std::shared_ptr<const OnHostInfoChanged> callback;
  {
    // Copies of the pointers are enough to compare and call back without mu_. The getters lock mu_
    // too, so a long comparison here would hold them up.
    std::lock_guard lock(mu_);
    before = oldZelvoCoreInfo;
    after = zelvoCoreInfo;
    callback = onHostInfoChanged;
  }
  // The contents are compared, not the pointers, since each refresh makes a new object even when
  // nothing changed. The test of *callback covers an empty function that was set to turn the
  // notice off.
  if (callback && *callback && before && after && !(*before == *after)) {
    // The thread owns what it uses; nobody waits for it.
    lib::utils::SafeThread("service/host", [callback, before, after] { (*callback)(*before, *after); });
  }
  return {};
}

// Tries Refresh up to five times and returns no error at the first success. Between attempts it
// waits 1, 2, 4 and 8 seconds, each plus up to 100 ms, so a full failure sleeps at least 15
// seconds on the caller's thread. The returned error joins those of all attempts.
lib::Error HostServiceImpl::RefreshWithRetry(const lib::Context& ctx, const std::string& reason) {
  constexpr int kAttempts = 5;
  constexpr std::chrono::milliseconds kMostExtra{100};
  lib::SleeperPtr sleeper = options_.sleeper ? options_.sleeper : lib::RealSleeper();
  std::vector<lib::Error> errs;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto err = Refresh(ctx);
    if (!err) return {};
    errs.push_back(lib::Wrap(err, lib::Sprintf("attempt %d", attempt + 1)));
    // No attempt follows the last one, so waiting would just delay the error.
    if (attempt + 1 == kAttempts) break;
    std::chrono::milliseconds extra;
    if (options_.jitter) {
      extra = options_.jitter(kMostExtra);
    } else {
      // One generator per thread needs no lock and is seeded once.
      thread_local std::mt19937_64 rng{std::random_device{}()};
      extra = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, kMostExtra.count())(rng));
    }
    // The third attempt has index 2, so its wait is 1 << 2 = 4 seconds plus the extra.
    auto wait = std::chrono::seconds(1 << attempt) + extra;
    // An interrupted sleep ends the retries. The context's error is added, or a plain cancellation
    // when the context has none.
    if (!sleeper->Sleep(ctx, wait)) {
      errs.push_back(ctx.Err() ? ctx.Err() : lib::Canceled());
      break;
    }
  }
  return lib::Wrap(lib::Join(std::move(errs)), "refresh host info (" + reason + ")");
}

// The function is held by a shared pointer, so a notice already under way keeps its own callback
// alive when another is set.
void HostServiceImpl::SetOnHostInfoChanged(OnHostInfoChanged callback) {
  auto fresh = std::make_shared<const OnHostInfoChanged>(std::move(callback));
  std::lock_guard lock(mu_);
  onHostInfoChanged = std::move(fresh);
}

// ---- internet

namespace {

using Clock = std::chrono::steady_clock;

// A socket address of either family. The storage fits both IPv4 and IPv6, and len is the part in
// use, which connect needs.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// What the probes of one check share. Raising stop ends every wait of every
// probe at once.
struct ProbeState {
  std::mutex mu;
  std::condition_variable cv;
  bool ok = false;
  // This is -1 when the eventfd cannot be made; Stop then does nothing and the waits run to the
  // deadline.
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~ProbeState() {
    if (stopFd >= 0) ::close(stopFd);
  }
  // Nobody reads the value back, so the descriptor stays readable: one write also ends waits that
  // begin later.
  void Stop() const {
    uint64_t one = 1;
    if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);
  }
};

// Until fd has one of events, the deadline passes or the check stops; true
// only in the first case.
bool WaitFd(int fd, short events, Clock::time_point deadline, int stopFd) {
  for (;;) {
    // The time left is worked out anew in each round, so a signal that interrupts poll does not
    // lengthen the wait. It is cut to whole milliseconds: with 0.9 ms left it is 0 and the wait is
    // over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A stopped check wins even when fd is ready at the same moment.
    if (stopFd >= 0 && (p[1].revents & POLLIN)) return false;
    // An error or hang-up counts as ready too, so a refused connection ends the wait at once; the
    // caller has to ask the socket which it was.
    return (p[0].revents & (events | POLLERR | POLLHUP)) != 0;
  }
}

// Reads a numeric name server address with an optional port: text without a colon gets port 53,
// and "[host]:5353" gives host and 5353. The last colon is always taken as the start of the port,
// so an IPv6 address must come with brackets and a port. The numeric flags keep getaddrinfo from
// starting a look-up of its own; text that is not numeric gives nothing.
std::optional<Address> ParseServer(const std::string& text) {
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "53" : text.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return std::nullopt;
  Address a;
  std::memcpy(&a.addr, res->ai_addr, res->ai_addrlen);
  a.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return a;
}

// The name servers of the resolver's configuration.
std::vector<Address> SystemServers(res_state st) {
  std::vector<Address> out;
  for (int i = 0; i < st->nscount && i < MAXNS; ++i) {
    Address a;
    // The resolver state keeps IPv4 servers in nsaddr_list and IPv6 ones behind pointers in its
    // extension, so both places are looked at for each index.
    if (st->nsaddr_list[i].sin_family == AF_INET) {
      std::memcpy(&a.addr, &st->nsaddr_list[i], sizeof(sockaddr_in));
      a.len = sizeof(sockaddr_in);
    } else if (st->_u._ext.nsaddrs[i]) {
      std::memcpy(&a.addr, st->_u._ext.nsaddrs[i], sizeof(sockaddr_in6));
      a.len = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// The addresses of one DNS answer for the question it answers.
std::vector<Address> Answers(const unsigned char* buf, int len, uint16_t port) {
  std::vector<Address> out;
  ns_msg msg;
  if (ns_initparse(buf, len, &msg) != 0 || ns_msg_getflag(msg, ns_f_rcode) != ns_r_noerror) return out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    // Records that are no internet addresses, such as a CNAME ahead of the A records, are passed
    // over and the rest still count.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_class(rr) != ns_c_in) continue;
    Address a;
    // The data length is checked before the copy, so a record of the wrong size is not read as an
    // address.
    if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
      in->sin_family = AF_INET;
      // A DNS address record has no port, so the endpoint's is filled in to make the address ready
      // for connect.
      in->sin_port = htons(port);
      std::memcpy(&in->sin_addr, ns_rr_rdata(rr), 4);
      a.len = sizeof(sockaddr_in);
    } else if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      std::memcpy(&in6->sin6_addr, ns_rr_rdata(rr), 16);
      a.len = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// The host's addresses, looked up within the deadline: a numeric address at
// once; a name by asking every name server for its A and AAAA records over
// UDP and taking the first answer that has any. The C library's look-up has
// no time limit of its own, so it is not used for names.
std::vector<Address> Resolve(const std::string& host, uint16_t port, const std::vector<std::string>& servers,
                             Clock::time_point deadline, int stopFd) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res) == 0) {
    std::vector<Address> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      Address a;
      std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
  }
  struct __res_state st {};
  // The state is needed even when servers are given, because res_nmkquery builds the queries with
  // it.
  if (res_ninit(&st) != 0) return {};
  std::vector<Address> ns;
  if (servers.empty()) {
    ns = SystemServers(&st);
  } else {
    for (const auto& sv : servers)
      if (auto a = ParseServer(sv)) ns.push_back(*a);
  }
  unsigned char queries[2][NS_PACKETSZ];
  int qlen[2] = {res_nmkquery(&st, ns_o_query, host.c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr, queries[0],
                              sizeof queries[0]),
                 res_nmkquery(&st, ns_o_query, host.c_str(), ns_c_in, ns_t_aaaa, nullptr, 0, nullptr, queries[1],
                              sizeof queries[1])};
  // The servers have been copied and both queries built, so the state can go before the first
  // early return below.
  res_nclose(&st);
  if (qlen[0] < 0 || qlen[1] < 0) return {};
  std::vector<int> fds;
  for (const auto& a : ns) {
    int fd = ::socket(a.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel drops datagrams from
    // other senders and reports an unreachable server as an error on recv.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      ::close(fd);
      continue;
    }
    // Each query is sent once and not repeated; a lost one is made up for only by the other query
    // or another server.
    for (int q = 0; q < 2; ++q) (void)!::send(fd, queries[q], static_cast<size_t>(qlen[q]), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::vector<Address> out;
  size_t answered = 0;  // answers without addresses; every one of them means "none"
  // Each server owes two answers. With two servers, four answers without an address end the loop
  // before the deadline; one address ends it at once.
  while (out.empty() && !fds.empty() && answered < 2 * fds.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    p.push_back({stopFd, POLLIN, 0});
    int n = ::poll(p.data(), p.size(), static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (p.back().revents & POLLIN)) break;
    // The last entry is stopFd, not a socket, so the loop ends one short of it and i also indexes
    // fds.
    for (size_t i = 0; i + 1 < p.size() && out.empty(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLERR))) continue;
      unsigned char buf[NS_PACKETSZ * 4];
      ssize_t got = ::recv(fds[i], buf, sizeof buf, 0);
      // Anything shorter than the DNS header cannot be an answer. A socket error counts as both of
      // the server's answers, so the loop does not wait for a server that cannot reply.
      if (got < static_cast<ssize_t>(NS_HFIXEDSZ)) {
        if (got < 0 && errno != EAGAIN) answered += 2;  // this server is unreachable
        continue;
      }
      // Only answers to the two questions asked.
      if (std::memcmp(buf, queries[0], 2) != 0 && std::memcmp(buf, queries[1], 2) != 0) continue;
      out = Answers(buf, static_cast<int>(got), port);
      ++answered;
    }
  }
  for (int fd : fds) ::close(fd);
  return out;
}

// Connects to "host:port" before the deadline; true when it connected.
bool Probe(const std::string& endpoint, const std::vector<std::string>& servers, Clock::time_point deadline,
           int stopFd) {
  // The port must be all digits and from 1 to 65535: "host:443" passes, while "host:70000"
  // overflows the 16 bits and "host:443x" leaves a rest, so both fail before any look-up.
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = endpoint.substr(0, colon), portText = endpoint.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0) return false;
  bool ok = false;
  // The addresses are tried one after another under the same deadline, so one that never replies
  // can use up the time of those after it.
  for (const auto& a : Resolve(host, port, servers, deadline, stopFd)) {
    int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS && WaitFd(fd, POLLOUT, deadline, stopFd)) {
      // A non-blocking socket turns writable when the connection fails as well as when it
      // succeeds; SO_ERROR is 0 only for success.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
    ::close(fd);
    if (ok || Clock::now() >= deadline) break;
  }
  return ok;
}

}  // namespace

bool HostServiceImpl::IsConnectToInternet() {
  const auto& endpoints = options_.probeEndpoints;
  // With nothing to probe the answer is false at once, without waiting for the limit.
  if (endpoints.empty()) return false;
  // The probes share ownership of the state, so its mutex and stopFd last as long as any of them.
  auto state = std::make_shared<ProbeState>();
  const auto deadline = Clock::now() + options_.probeTimeout;
  std::vector<std::thread> probes;
  for (const auto& endpoint : endpoints) {
    // Every wait of a probe ends by the deadline or when the check stops, so
    // the check can join them all.
    probes.push_back(lib::utils::StartSafeThread(
        "service/host", [state, endpoint, servers = options_.nameServers, deadline] {
          if (!Probe(endpoint, servers, deadline, state->stopFd)) return;  // a failed probe reports nothing
          {
            std::lock_guard lock(state->mu);
            state->ok = true;
          }
          state->cv.notify_all();
        }));
  }
  bool ok;
  {
    // The lock is released at the end of this block, before the joins: a late probe that connects
    // still needs it to set ok, and joining while holding it would deadlock.
    std::unique_lock lock(state->mu);
    // The answer is false only once the limit has passed, also when every
    // probe failed early.
    state->cv.wait_until(lock, deadline, [&] { return state->ok; });
    ok = state->ok;
  }
  // With the answer known, the probes still waiting are woken. If one endpoint connects after 20
  // ms, the joins need not wait for silent endpoints to reach the deadline. Each thread must be
  // joined, since destroying a joinable std::thread ends the process.
  state->Stop();
  for (auto& t : probes) t.join();
  return ok;
}

}  // namespace service::host_service
