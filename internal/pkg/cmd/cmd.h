// Commands: named steps run in order on one parameter record. A step ends its
// command early, without error, by returning SkipCommandSteps (also wrapped).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/profile/profile.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/log/logger.h"

namespace pkg::cmd {

// The one sentinel, text "SkipCommandSteps"; recognised with lib::Is.
const lib::Error& SkipCommandSteps();

template <class P>
class Command {
 public:
  using StepFn = std::function<lib::Error(const lib::Context&, P&)>;
  struct Step {
    std::string name;
    StepFn fn;
  };

  // Failures are logged to logger (a sub-module logger when null).
  explicit Command(lib::log::LoggerPtr logger, std::vector<Step> steps = {})
      : logger_(logger ? std::move(logger) : lib::log::NewForSubModule("command")),
        steps_(std::move(steps)) {}

  Command& AddStep(std::string name, StepFn fn) {
    steps_.push_back({std::move(name), std::move(fn)});
    return *this;
  }

  // Runs the steps in order and stops at the first error. A skip gives no
  // error; any other error is logged as a warning and returned.
  lib::Error Run(const lib::Context& ctx, P& param) const {
    for (const auto& step : steps_) {
      lib::Error err = step.fn(ctx, param);
      if (!err) continue;
      if (lib::Is(err, SkipCommandSteps())) {
        auto profile = profile::FromCtx(ctx)->New("skip command on step " + step.name);
        profile->Start();
        profile->End();
        return {};
      }
      logger_->Warnf("%v failed, %v", step.name, err);
      return err;
    }
    return {};
  }

 private:
  lib::log::LoggerPtr logger_;
  std::vector<Step> steps_;
};

}  // namespace pkg::cmd
