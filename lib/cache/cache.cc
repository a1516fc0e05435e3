/*
 * Repeats a callback on its own thread, sleeping a full interval before each run.
 */
#include "lib/cache/cache.h"

#include "lib/utils/executor.h"

namespace lib::cache {

Sweeper::Sweeper(std::string name, Duration every, lib::SleeperPtr sleeper, std::function<void()> fn) {
  auto pair = lib::Context::Background().WithCancel();
  lib::Context ctx = pair.first;
  cancel_ = pair.second;
  thread_ = lib::utils::StartSafeThread(std::move(name), [ctx, every, sleeper = std::move(sleeper), fn = std::move(fn)] {
    while (sleeper->Sleep(ctx, every)) fn();
  });
}

Sweeper::~Sweeper() {
  // Cancel comes first: join alone would wait on a loop still sleeping.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace lib::cache
