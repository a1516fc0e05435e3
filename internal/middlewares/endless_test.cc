#include "internal/middlewares/endless.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/log_capture.h"

namespace middlewares {
namespace {

TEST(EndlessMiddlewareTest, HoldsUntilShutdownWhichNeverBlocks) {
  testing_support::LogCapture logs;
  EndlessMiddleware early;
  // Shutdown before Run: does not block, and Run then returns at once.
  EXPECT_FALSE(early.Shutdown(lib::Context()));
  EXPECT_FALSE(early.Run(lib::Context()));

  EndlessMiddleware m;
  std::thread runner([&] { EXPECT_FALSE(m.Run(lib::Context())); });
  while (!logs.Has("========== APP STARTED ==========")) std::this_thread::yield();
  EXPECT_FALSE(m.Shutdown(lib::Context()));
  runner.join();
  EXPECT_EQ(logs.Count("========== APP STOPPED =========="), 2u);
  EXPECT_EQ(logs.Count("shutting down..."), 2u);
}

}  // namespace
}  // namespace middlewares
