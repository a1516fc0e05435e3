/*
 * Turns the log options into lookup sets and decides from them, by method and kind of line,
 * whether a debug line is written.
 */
#include "lib/jsonrpc/logger.h"

namespace lib::jsonrpc {

namespace {
// An absent list stays distinct from an empty one: an empty target list blocks all methods, an
// absent one blocks none.
std::optional<std::set<std::string, std::less<>>> ToSet(
    const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  return std::set<std::string, std::less<>>(list->begin(), list->end());
}
}  // namespace

JsonRpcLogger::JsonRpcLogger(const LogOption& opt, lib::log::LoggerPtr base)
    : log_(base ? std::move(base)
                : lib::log::CreateLogger(Sprintf("zaririz/%s json-rpc-inner-logger", opt.LogPrefix),
                                         lib::log::Level::kDebug)),
      enable_(opt.EnableLog),
      showPanic_(opt.ShowPanic),
      output_(opt.Output),
      target_(ToSet(opt.TargetMethod)),
      exclude_(ToSet(opt.ExcludeMethod)),
      sensitive_(opt.SensitiveMethods) {}

bool JsonRpcLogger::Allows(const LogSite& site) const {
  if (!enable_) return false;
  // Exclusion is tested first, so a method on both lists is not logged.
  if (exclude_ && exclude_->contains(site.method)) return false;
  if (target_ && !target_->contains(site.method)) return false;
  // Values other than 1 and 2, such as the default 0, mean both kinds.
  int64_t out = (output_ == 1 || output_ == 2 || output_ == 3) ? output_ : 3;
  if (site.content == kRequestSite) return out == 2 || out == 3;
  if (site.content == kResultSite) return out == 1 || out == 3;
  return true;
}

}  // namespace lib::jsonrpc
