// The enrolment-session commands of the reader kinds (cards, fingerprints)
// share their steps; a kind supplies a small traits record with the bodies.
//   start: "validateDevice", "createSession", "setupRecordingMode", "buildResponse"
//   stop:  "getSession", "exitDeviceMode", then the kind's own end step
//   poll:  "getSession", "extractResult", "buildResponse"
// A traits record K names Interface (the command's interface), Params, its
// logger name kLogger, and for a stop kEndStep; it is built from the
// command's dependencies and its logger, and has one member per step plus
// Reset (clears what the steps fill) and Answer (what Run returns).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/pkg/cmd/cmd.h"
#include "internal/pkg/error/error.h"
#include "internal/service/device_service/device_service.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace commands::device {

// The door-access reader's answer for a reader that is busy, as a count or
// as its error text.
inline bool IsDeviceBusy(const lib::Result<int64_t>& n) {
  constexpr int64_t kDeviceBusy = -2;
  return n ? *n == kDeviceBusy : n.error().Text().find("Device is busy") != std::string::npos;
}

// The device a start names, connected: "device not found" when no device
// matches, offlineCode when it is not connected.
inline lib::Result<model::bo::device_bo::Device> StartDevice(const lib::Context& ctx,
                                                             service::device_service::DeviceService& devices,
                                                             const lib::log::LoggerPtr& l, const std::string& id,
                                                             const std::string& site,
                                                             const spec::models::DeviceType& type,
                                                             const char* offlineCode) {
  namespace perr = pkg::error;
  auto device = devices.GetDevice(ctx, id, site, type);
  if (!device) {
    l->Warnf("get device failed, %v", device.error());
    return lib::Fail(perr::NewErrorResponse(perr::CODE_USER_RADIDI_ERROR, device.error().Text()));
  }
  if (!*device) return lib::Fail(perr::NewErrorResponse(perr::CODE_NOT_EXIST, "device not found"));
  if (!(*device)->IsConnected)
    return lib::Fail(perr::NewErrorResponse(offlineCode, lib::Sprintf("device %s is not connected", id)));
  return std::move(**device);
}

// The device a stop takes out of its mode, connected; requireConnected false
// takes it as found.
inline lib::Result<model::bo::device_bo::Device> StopDevice(const lib::Context& ctx,
                                                            service::device_service::DeviceService& devices,
                                                            const lib::log::LoggerPtr& l, const std::string& id,
                                                            const std::string& site,
                                                            const spec::models::DeviceType& type,
                                                            bool requireConnected = true) {
  namespace perr = pkg::error;
  auto found = devices.GetDevice(ctx, id, site, type);
  if (!found) {
    l->Warnf("get device failed %v", found.error());
    return lib::Fail(perr::NewErrorResponse(perr::CODE_USER_RADIDI_ERROR, found.error().Text()));
  }
  if (!*found) {
    l->Warnf("device not exist: %v", id);
    return lib::Fail(perr::NewErrorResponse(perr::CODE_NOT_EXIST, ""));
  }
  if (requireConnected && !(*found)->IsConnected)
    return lib::Fail(perr::NewErrorResponse(perr::CODE_DEVICE_NOT_FOUND, lib::Sprintf("device %v is not connected", id)));
  return std::move(**found);
}

// Runs the steps on a cleared record and answers the kind's answer.
template <class K, class P>
auto answerOf(K& k, const pkg::cmd::Command<P>& cmd, const lib::Context& ctx, P& p) -> decltype(k.Answer(p)) {
  k.Reset(p);
  if (auto err = cmd.Run(ctx, p)) return lib::Fail(err);
  return k.Answer(p);
}

// What the three commands share: the kind's record, its logger and the steps.
template <class K>
class enrolmentCommand : public K::Interface {
 protected:
  using P = typename K::Params;

  template <class... Deps>
  explicit enrolmentCommand(Deps&&... deps)
      : l(lib::log::NewForSubModule(K::kLogger)), k(l, std::forward<Deps>(deps)...), cmd(l) {}

  lib::log::LoggerPtr l;
  K k;
  pkg::cmd::Command<P> cmd;
};

template <class K>
class StartEnrolmentCommand final : public enrolmentCommand<K> {
  using base = enrolmentCommand<K>;
  using P = typename base::P;

 public:
  template <class... Deps>
  explicit StartEnrolmentCommand(Deps&&... deps) : base(std::forward<Deps>(deps)...) {
    K& k = this->k;
    this->cmd.AddStep("validateDevice", [&k](const lib::Context& ctx, P& p) { return k.ValidateDevice(ctx, p); });
    this->cmd.AddStep("createSession", [&k](const lib::Context&, P& p) { return k.CreateSession(p); });
    this->cmd.AddStep("setupRecordingMode",
                      [&k](const lib::Context& ctx, P& p) { return k.SetupRecordingMode(ctx, p); });
    this->cmd.AddStep("buildResponse", [&k](const lib::Context&, P& p) { return k.BuildResponse(p); });
  }

  decltype(std::declval<K&>().Answer(std::declval<P&>())) Run(const lib::Context& ctx, P& p) override {
    return answerOf(this->k, this->cmd, ctx, p);
  }
};

template <class K>
class StopEnrolmentCommand final : public enrolmentCommand<K> {
  using base = enrolmentCommand<K>;
  using P = typename base::P;

 public:
  template <class... Deps>
  explicit StopEnrolmentCommand(Deps&&... deps) : base(std::forward<Deps>(deps)...) {
    K& k = this->k;
    this->cmd.AddStep("getSession", [&k](const lib::Context&, P& p) { return k.GetSession(p); });
    this->cmd.AddStep("exitDeviceMode", [&k](const lib::Context& ctx, P& p) { return k.ExitDeviceMode(ctx, p); });
    this->cmd.AddStep(K::kEndStep, [&k](const lib::Context& ctx, P& p) { return k.EndSession(ctx, p); });
  }

  lib::Error Run(const lib::Context& ctx, P& p) override {
    this->k.Reset(p);
    return this->cmd.Run(ctx, p);
  }
};

template <class K>
class PollEnrolmentCommand final : public enrolmentCommand<K> {
  using base = enrolmentCommand<K>;
  using P = typename base::P;

 public:
  using K::Interface::Run;

  template <class... Deps>
  explicit PollEnrolmentCommand(Deps&&... deps) : base(std::forward<Deps>(deps)...) {
    K& k = this->k;
    this->cmd.AddStep("getSession", [&k](const lib::Context&, P& p) { return k.GetSession(p); });
    this->cmd.AddStep("extractResult", [&k](const lib::Context&, P& p) { return k.ExtractResult(p); });
    this->cmd.AddStep("buildResponse", [](const lib::Context&, P&) { return lib::Error(); });
  }

  decltype(std::declval<K&>().Answer(std::declval<P&>())) Run(const lib::Context& ctx, P& p) override {
    return answerOf(this->k, this->cmd, ctx, p);
  }
};

}  // namespace commands::device
