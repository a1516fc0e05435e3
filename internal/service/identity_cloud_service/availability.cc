// The availability check: whether passes are offered in the console's
// country, and the region that serves it.
#include <filesystem>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/event/pub/pub.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/env/endpoint.h"
#include "internal/service/host_service/host_service.h"
#include "internal/service/identity_cloud_service/identity_cloud_service_impl.h"
#include "lib/retry/retry.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::identity_cloud_service {

namespace keys = wrapper::prop::keys;

namespace {

// Set to true once a verdict has been reached; from then on checkSupportWallet returns without a
// lookup.
constexpr char kAvailCheckKeyvaneWhitelist[] = "check-keyvane-whitelist";
constexpr char kAvailSupportKeyvane[] = "support-keyvane";
constexpr char kAvailConsoleCountry[] = "console_country";
constexpr char kAvailConsoleCountryCode[] = "console_country_code";
constexpr char kAvailAccessInstanceId[] = "access_instance_id";
constexpr char kAvailSupportCheckedTopic[] = "keyvane_support_checked";
constexpr auto kAvailVerdictDelay = std::chrono::seconds(30);

}  // namespace

// Looks up the endpoint and region for a country in endpoints.yaml under the static path; env is
// the reduced name (df, dev or ga). The endpoint member that requests use is left as it is, and
// checkSupportWallet takes just the region from the pair.
lib::Result<std::pair<std::string, std::string>> IdentityCloudServiceImpl::GetEndpoint(const std::string& isoCode) {
  pkg::env::EndpointOptions o = pkg::env::EndpointOptionsFromProps(*props_);
  o.caFile = props_->GetString(keys::kKeyvaneCloudCaFile);
  const std::string file = (std::filesystem::path(props_->GetString(keys::kPathStatic)) / "endpoints.yaml").string();
  auto resolved = pkg::env::ReadEnvEndpointFn(file, true, std::move(o))(lib::Context(), env, isoCode);
  if (!resolved) {
    l->Warnf("failed to get endpoint: %v", resolved.error());
    return lib::Fail(resolved.error());
  }
  return std::make_pair(std::move(resolved->endpoint), std::move(resolved->region));
}

// Repeats checkSupportWallet until it returns no error or the retries run out. The constructor can
// start it on a thread of its own, whose context the destructor cancels.
void IdentityCloudServiceImpl::CheckSupportKeyvane(const lib::Context& ctx) {
  l->Infof("CheckSupportKeyvane start");
  if (!props_->GetBool(keys::kSupportKeyvane)) {
    l->Infof("CheckSupportKeyvane not support keyvane");
    return;
  }
  // Up to 50 retries, with the wait between them capped at 3600 seconds, one hour.
  std::vector<lib::retry::Option> opts = {lib::retry::MaxRetryCount(50), lib::retry::BackoffMaxIntervalSeconds(3600)};
  if (checkSleeper_) opts.push_back([s = checkSleeper_](lib::retry::Config& c) { c.Put("sleeper", s); });
  auto err = lib::retry::NewBackOff()->Do(
      ctx,
      [&](lib::retry::RetryContext&) -> lib::retry::RetryResult {
        // Being offline counts as a retryable failure, so no verdict is recorded from it.
        if (!host->IsConnectToInternet()) return {lib::NewError("No Connect To Internet"), true};
        if (auto e = checkSupportWallet(ctx)) {
          l->Warnf("checkSupportWallet failed:%v", e);
          return {e, true};
        }
        return {};
      },
      opts);
  lib::IgnoreError(err, "the check gives up silently; a later run starts afresh");
}

// An error from here means no verdict yet and makes the caller retry; an empty error means the
// question is settled, whether passes are supported or not.
lib::Error IdentityCloudServiceImpl::checkSupportWallet(const lib::Context& ctx) {
  auto checked = localConfigs->GetDefBool(ctx, kAvailCheckKeyvaneWhitelist, false);
  if (checked.err) {
    l->Warnf("failed to get support keyvane: %v", checked.err);
    return checked.err;
  }
  if (checked.value) {
    l->Infof("CheckSupportKeyvane already checked");
    return {};
  }
  // A stored yes settles the matter without asking for the address again, and just the checked
  // flag is set. A stored no goes on to the lookup.
  auto supported = localConfigs->GetDefBool(ctx, kAvailSupportKeyvane, false);
  if (supported.err) {
    l->Warnf("failed to get support keyvane: %v", supported.err);
    return supported.err;
  }
  if (supported.value) {
    lib::IgnoreError(localConfigs->SetBool(ctx, kAvailCheckKeyvaneWhitelist, true), "a later run sets it again");
    l->Infof("CheckSupportKeyvane already support keyvane");
    return {};
  }

  auto ip = host->GetPublicIp(ctx);
  if (!ip) return ip.error();
  if (ip->empty()) return lib::NewError("dorvikInfo.PublicIp is empty");
  std::string publicIp = *ip;
  // The configured address replaces the detected one, yet the detection above must first have
  // succeeded with a non-empty address.
  if (std::string forced = props_->GetString(keys::kPublicIp); !forced.empty()) publicIp = std::move(forced);
  l->Infof("CheckSupportKeyvane start:publicIp:%s", publicIp);

  auto tz = GetTimezoneByIp(ctx, publicIp);
  if (!tz) {
    l->Warnf("GetTimezoneByIp fail: %v", tz.error());
    return tz.error();
  }
  std::string region;
  // Without an ISO code neither country nor region is written, and the run goes on to a blocked
  // verdict. A failing write or lookup below returns instead, so that the retry repeats the check
  // from the start.
  if (!tz->IsoCode.empty()) {
    if (auto e = localConfigs->SetString(ctx, kAvailConsoleCountry, tz->Country)) {
      l->Warnf("SetConsoleCountry fail: %v", e);
      return e;
    }
    if (auto e = localConfigs->SetString(ctx, kAvailConsoleCountryCode, tz->IsoCode)) {
      l->Warnf("SetConsoleCountryCode fail: %v", e);
      return e;
    }
    auto found = GetEndpoint(tz->IsoCode);
    if (!found) {
      l->Warnf("Get region fail: %v", found.error());
      return found.error();
    }
    region = found->second;
    // An empty region is an answer, not an error: the stored region stays as it was, and the
    // verdict is blocked.
    if (!region.empty()) {
      if (auto e = localConfigs->SetString(ctx, configRegionKey, region)) {
        l->Warnf("Set region fail: %v", e);
        return e;
      }
      l->Infof("SetRegion:%v", region);
    }
  }

  const bool blocked = tz->IsoCode.empty() || region.empty();
  lib::IgnoreError(localConfigs->SetBool(ctx, kAvailSupportKeyvane, !blocked), "the verdict is written again next run");
  l->Infof("check Support Wallet success: %v :%v isBlock %v", tz->Timezone, tz->IsoCode, blocked);
  if (blocked)
    lib::IgnoreError(localConfigs->SetString(ctx, kAvailAccessInstanceId, ""), "passes are unavailable either way");
  lib::IgnoreError(localConfigs->SetBool(ctx, kAvailCheckKeyvaneWhitelist, true), "a later run decides again");

  // The callback works on copies and does not capture this object. It publishes the verdict 30
  // seconds after it was reached; with no publisher it does nothing.
  auto pub = eventPub;
  auto logger = l;
  auto timer = timers_->AfterFunc("keyvane-support-checked", kAvailVerdictDelay, [pub, logger, blocked] {
    if (!pub) return;
    model::bo::event_bo::SupportKeyvaneCheckedEvent ev;
    ev.IsSupport = !blocked;
    if (auto e = pub->Pub(lib::Context(), kAvailSupportCheckedTopic, ev))
      logger->Warnf("publish keyvane support checked failed: %v", e);
  });
  // Kept so that the destructor, which takes the same mutex, can stop a timer that has not fired.
  std::lock_guard<std::mutex> lock(timersMu_);
  verdictTimers_.push_back(std::move(timer));
  return {};
}

}  // namespace service::identity_cloud_service
