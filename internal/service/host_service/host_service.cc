#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fcntl.h>
#include <random>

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
  auto fresh = std::make_shared<const ZelvoCoreInfo>(std::move(*info));
  std::lock_guard lock(mu_);
  zelvoCoreInfo = std::move(fresh);
  return {};
}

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
  auto list = options_.listInterfaces ? options_.listInterfaces() : ListNetworkInterfaces();
  if (!list) return lib::Fail(list.error());
  auto fresh = std::make_shared<const NetworkInterfaces>(std::move(*list));
  std::lock_guard lock(mu_);
  if (!interfaces) interfaces = std::move(fresh);  // never refreshed once listed
  return *interfaces;
}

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
  for (const auto& step : steps) {
    if (auto err = step.run()) {
      l->Warnf("run func %s, err %v", step.name, err);
      return err;
    }
  }
  std::shared_ptr<const ZelvoCoreInfo> before, after;
  std::shared_ptr<const OnHostInfoChanged> callback;
  {
    std::lock_guard lock(mu_);
    before = oldZelvoCoreInfo;
    after = zelvoCoreInfo;
    callback = onHostInfoChanged;
  }
  if (callback && *callback && before && after && !(*before == *after)) {
    // The thread owns what it uses; nobody waits for it.
    lib::utils::SafeThread("service/host", [callback, before, after] { (*callback)(*before, *after); });
  }
  return {};
}

lib::Error HostServiceImpl::RefreshWithRetry(const lib::Context& ctx, const std::string& reason) {
  constexpr int kAttempts = 5;
  constexpr std::chrono::milliseconds kMostExtra{100};
  lib::SleeperPtr sleeper = options_.sleeper ? options_.sleeper : lib::RealSleeper();
  std::vector<lib::Error> errs;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto err = Refresh(ctx);
    if (!err) return {};
    errs.push_back(lib::Wrap(err, lib::Sprintf("attempt %d", attempt + 1)));
    if (attempt + 1 == kAttempts) break;
    std::chrono::milliseconds extra;
    if (options_.jitter) {
      extra = options_.jitter(kMostExtra);
    } else {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      extra = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, kMostExtra.count())(rng));
    }
    auto wait = std::chrono::seconds(1 << attempt) + extra;
    if (!sleeper->Sleep(ctx, wait)) {
      errs.push_back(ctx.Err() ? ctx.Err() : lib::Canceled());
      break;
    }
  }
  return lib::Wrap(lib::Join(std::move(errs)), "refresh host info (" + reason + ")");
}

void HostServiceImpl::SetOnHostInfoChanged(OnHostInfoChanged callback) {
  auto fresh = std::make_shared<const OnHostInfoChanged>(std::move(callback));
  std::lock_guard lock(mu_);
  onHostInfoChanged = std::move(fresh);
}

// ---- internet

namespace {

struct ProbeState {
  std::mutex mu;
  std::condition_variable cv;
  bool ok = false;
};

// Connects to "host:port" within the limit; true when it connected.
bool Probe(const std::string& endpoint, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = endpoint.substr(0, colon), port = endpoint.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
      }
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

bool HostServiceImpl::IsConnectToInternet() {
  const auto& endpoints = options_.probeEndpoints;
  if (endpoints.empty()) return false;
  auto state = std::make_shared<ProbeState>();
  const auto limit = options_.probeTimeout;
  for (const auto& endpoint : endpoints) {
    // Each probe reports into the shared state and never waits on the caller.
    lib::utils::SafeThread("service/host", [state, endpoint, limit] {
      if (!Probe(endpoint, limit)) return;  // a failed probe reports nothing
      {
        std::lock_guard lock(state->mu);
        state->ok = true;
      }
      state->cv.notify_all();
    });
  }
  std::unique_lock lock(state->mu);
  // The answer is false only once the limit has passed, also when every
  // probe failed early.
  state->cv.wait_for(lock, limit, [&] { return state->ok; });
  return state->ok;
}

}  // namespace service::host_service
