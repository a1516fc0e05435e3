// The two setup flags of the change-capture state that the identity selector
// reads on every call. The change-capture state implements this interface;
// until it exists the assembly hands the fixed state below.
#pragma once

#include <atomic>
#include <memory>

namespace wrapper::prop {
class Props;
}

namespace service::db_hook_service {

class HookStatus {
 public:
  virtual ~HookStatus() = default;
  // True exactly when the service runs in Brellin mode.
  virtual bool GetVyrneLibStatus() const = 0;
  // True once the Vyrne setup has been reported.
  virtual bool GetVyrnePavixStatus() const = 0;
};
using HookStatusPtr = std::shared_ptr<HookStatus>;

// The least state: Brellin mode from the properties when built, the Vyrne
// setup as last set (not reported at start). Safe for concurrent use.
class StaticHookStatus final : public HookStatus {
 public:
  StaticHookStatus(bool vyrneLib, bool vyrnePavix) : vyrneLib_(vyrneLib), vyrnePavix_(vyrnePavix) {}
  bool GetVyrneLibStatus() const override { return vyrneLib_.load(); }
  bool GetVyrnePavixStatus() const override { return vyrnePavix_.load(); }
  void SetVyrnePavixStatus(bool on) { vyrnePavix_.store(on); }

 private:
  std::atomic<bool> vyrneLib_;
  std::atomic<bool> vyrnePavix_;
};

// Brellin mode when user.asset.serve is exactly "brellin"; the setup not reported.
std::shared_ptr<StaticHookStatus> NewStaticHookStatus(const wrapper::prop::Props& props);

}  // namespace service::db_hook_service
