// The host information service with its caches and its one lock.
#pragma once

#include <mutex>

#include "internal/service/host_service/host_service.h"
#include "lib/log/logger.h"
#include "lib/version/version.h"

namespace service::host_service {

class HostServiceImpl final : public HostService {
 public:
  HostServiceImpl(HostFacadePtr facade, HostServiceOptions options);

  lib::Result<std::string> GetAnonymousDeviceId(const lib::Context& ctx) override;
  lib::Result<std::string> GetDeviceId(const lib::Context& ctx) override;
  lib::Result<std::string> GetDeviceIp(const lib::Context& ctx) override;
  lib::Result<std::string> GetDeviceType(const lib::Context& ctx) override;
  std::string GetHardWareSerialNo(const lib::Context& ctx) override;
  lib::Result<std::string> GetHostname(const lib::Context& ctx) override;
  lib::Result<std::string> GetMacIdentifier(const lib::Context& ctx) override;
  lib::Result<std::string> GetPublicIp(const lib::Context& ctx) override;
  lib::Result<std::string> GetSemverVersion(const lib::Context& ctx) override;
  lib::Result<std::string> GetTimezone(const lib::Context& ctx) override;
  lib::Result<std::string> GetDorvikMac(const lib::Context& ctx) override;
  bool IsConnectToInternet() override;
  lib::Result<bool> IsGatewayConsole(const lib::Context& ctx) override;
  lib::Error RefreshWithRetry(const lib::Context& ctx, const std::string& reason) override;
  void SetOnHostInfoChanged(OnHostInfoChanged callback) override;

  // Reads the three sources afresh, in order; the first failure ends it and
  // no callback fires.
  lib::Error Refresh(const lib::Context& ctx);
  // The cached records, read first when none is cached.
  lib::Result<ZelvoCoreInfo> GetDorvikInfo(const lib::Context& ctx);
  lib::Result<Hardware> GetHardware(const lib::Context& ctx);
  // Listed once, then always the same list.
  lib::Result<NetworkInterfaces> GetNetworkInterfaces();
  // The cached list's IPv4 entries with a MAC; empty before the first listing.
  NetworkInterfaces GetIPv4NetworkInterfaces();

 private:
  lib::Error setDorvikInfo(const lib::Context& ctx);
  lib::Error setHardware();
  lib::Error setZelvoVersion();
  // A field of the platform information.
  lib::Result<std::string> infoField(const lib::Context& ctx, std::string ZelvoCoreInfo::*field);

  lib::log::LoggerPtr l;
  const HostFacadePtr hostFacade;
  const HostServiceOptions options_;

  // Records are replaced whole and never changed once stored.
  std::mutex mu_;
  std::shared_ptr<const ZelvoCoreInfo> zelvoCoreInfo;
  std::shared_ptr<const ZelvoCoreInfo> oldZelvoCoreInfo;
  std::shared_ptr<const host_service::Hardware> hardware;
  std::shared_ptr<const lib::version::ZelvoFirmwareVersion> ZelvoVersion;
  std::shared_ptr<const NetworkInterfaces> interfaces;
  std::shared_ptr<const OnHostInfoChanged> onHostInfoChanged;
};

}  // namespace service::host_service
