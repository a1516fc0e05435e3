// A stand-in assembly for process tests: UR_PROBE_PARTS lists the parts, each
// "name" or "name:behaviour" (fail, slow, terminate, overflow, overflow_thread),
// run before the endless part.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/app/app.h"
#include "internal/app/process.h"
#include "internal/middlewares/endless.h"
#include "lib/utils/executor.h"

namespace {

void Say(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Throws through a noexcept frame, which ends in the terminate handler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
void Crash() noexcept {
  std::runtime_error e("probe crash");
  throw e;
}
#pragma GCC diagnostic pop

// Recurses until the stack is gone; the frame's array keeps the compiler from
// turning it into a loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int Overflow(int depth) {
  volatile char frame[1024];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return Overflow(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

struct ProbePart final : pkg::app::StoppableMiddleware, pkg::app::WithName {
  std::string name, behaviour;
  std::string Name() const override { return name; }
  lib::Error Run(const pkg::app::InitContext&) override {
    Say("probe " + name + " run");
    if (behaviour == "fail") return lib::NewError(name + " failed on purpose");
    if (behaviour == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      Say("probe " + name + " started");
    }
    if (behaviour == "terminate") {
      Crash();
    }
    if (behaviour == "overflow") Say(std::to_string(Overflow(0)));
    if (behaviour == "overflow_thread") {
      lib::utils::SafeThread("probe", [] { Say(std::to_string(Overflow(0))); });
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    return {};
  }
  lib::Error Shutdown(const lib::Context&) override {
    Say("probe " + name + " stop");
    return {};
  }
};

lib::Result<app::InitResult> ProbeInit(const lib::Context&, const std::string&) {
  std::vector<pkg::app::MiddlewarePtr> parts;
  const char* spec = std::getenv("UR_PROBE_PARTS");
  std::stringstream ss(spec ? spec : "");
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto p = std::make_shared<ProbePart>();
    auto colon = item.find(':');
    p->name = item.substr(0, colon);
    if (colon != std::string::npos) p->behaviour = item.substr(colon + 1);
    parts.push_back(pkg::app::Guarded(p));
  }
  parts.push_back(std::make_shared<middlewares::EndlessMiddleware>());
  return app::InitResult{
      std::make_shared<app::UserRadidiApp>(std::make_shared<pkg::app::Middlewares>(std::move(parts))), [] {}};
}

}  // namespace

// As the service's own program: stop signals blocked before anything else.
__attribute__((section(".preinit_array"), used)) static void (*const kBlockStopSignals)(int, char**, char**) =
    app::BlockStopSignalsEarly;

int main(int argc, char** argv) {
  int code = app::RunMain(argc, argv, ProbeInit);
  std::fflush(nullptr);
  std::_Exit(code);
}
