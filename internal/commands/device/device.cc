/*
 * Lists the devices that can enrol a card or a fingerprint, with one implementation for both. A
 * constant record supplies the two listing calls and their log texts, and the steps built from it
 * append to the caller's parameter record: access devices first, then the sentrel ones. A small
 * state beside that record remembers a skip, which the run itself does not report as an error.
 */
#include "internal/commands/device/device.h"

#include "internal/pkg/cmd/cmd.h"

namespace commands::device {
namespace {

using model::co::device_co::Devices;
using service::device_service::DeviceService;
using service::device_service::DeviceServicePtr;
using Listing = lib::Result<service::device_service::device_bo::Devices> (DeviceService::*)(const lib::Context&);

// What sets the two commands apart.
struct Kind {
  const char* logger;
  Listing access;
  Listing sentrel;
  // Format strings for Warnf; the %v takes the listing's error, so each text needs exactly one.
  const char* accessFailed;
  const char* sentrelFailed;
};

const Kind kCard{"commands/device_list_support_register_card", &DeviceService::ListAccessRegisterCardDevices,
                 &DeviceService::ListSentrelRegisterCardDevices,
                 "list support register card access devices failed: %v",
                 "list support register card sentrel devices failed: %v"};
const Kind kFingerprint{"commands/device_list_support_register_fingerprint",
                        &DeviceService::ListAccessRegisterFingerprintDevices,
                        &DeviceService::ListSentrelRegisterFingerprintDevices,
                        "list support register fingerprint access devices failed: %v",
                        "list support register fingerprint sentrel devices failed: %v"};

// One run's record, and whether a step ended the run with a skip.
template <class P>
struct runState {
  // Borrowed from the caller of Run and valid only for that run.
  P* params;
  bool skipped = false;
};

template <class P>
pkg::cmd::Command<runState<P>> build(const Kind& k, const DeviceServicePtr& svc, const lib::log::LoggerPtr& l) {
  using State = runState<P>;
  // One step per listing: the access one starts the result, the camera one adds to it.
  auto step = [svc, l](Listing list, const char* failed, bool fresh) {
    return [svc, l, list, failed, fresh](const lib::Context& ctx, State& st) -> lib::Error {
      auto got = ((*svc).*list)(ctx);
      if (!got) {
        // A skip is noted before it is returned and is not logged as a failure, because after the
        // run it looks like a success.
        if (lib::Is(got.error(), pkg::cmd::SkipCommandSteps())) {
          st.skipped = true;
          return got.error();
        }
        l->Warnf(failed, got.error());
        return got.error();
      }
      auto& result = st.params->result;
      // Only the first listing resets the result, so a reused parameter record does not keep
      // devices from an earlier run.
      if (fresh) result = Devices{};
      result.reserve(result.size() + got->size());
      for (auto& d : *got) result.emplace_back(std::move(d));
      return {};
    };
  };
  pkg::cmd::Command<State> c(l);
  c.AddStep("listAccessDevices", step(k.access, k.accessFailed, true));
  c.AddStep("listSentrelDevices", step(k.sentrel, k.sentrelFailed, false));
  // Does nothing, as the result is already complete; it only keeps the named step in the sequence.
  c.AddStep("buildResponse", [](const lib::Context&, State&) -> lib::Error { return {}; });
  return c;
}

template <class Base, class P>
class listCommand final : public Base {
 public:
  // l_ is declared before cmd_ and so is ready when build takes it; swapping the two members would
  // pass an unconstructed logger.
  listCommand(const Kind& k, DeviceServicePtr svc)
      : l_(lib::log::NewForSubModule(k.logger)), cmd_(build<P>(k, std::move(svc), l_)) {}

  lib::Result<Devices> Run(const lib::Context& ctx, P& params) override {
    runState<P> st{&params};
    if (auto err = cmd_.Run(ctx, st)) return lib::Fail(err);
    // Without the flag a late skip would leak a partial list: if the first listing gave 3 devices
    // and the second skips, params.result still holds 3 but the answer is empty.
    if (st.skipped) return Devices{};
    return params.result;
  }

 private:
  lib::log::LoggerPtr l_;
  pkg::cmd::Command<runState<P>> cmd_;
};

}  // namespace

ListDevicesSupportRegisterCardCommandPtr NewListDevicesSupportRegisterCardCommand(DeviceServicePtr devices) {
  return std::make_shared<listCommand<ListDevicesSupportRegisterCardCommand, ListDevicesSupportRegisterCardCommandParams>>(
      kCard, std::move(devices));
}

ListDevicesSupportRegisterFingerprintCommandPtr NewListDevicesSupportRegisterFingerprintCommand(
    DeviceServicePtr devices) {
  return std::make_shared<
      listCommand<ListDevicesSupportRegisterFingerprintCommand, ListDevicesSupportRegisterFingerprintCommandParams>>(
      kFingerprint, std::move(devices));
}

}  // namespace commands::device
