/*
 * Runs the health middleware against a fake that counts calls, checking that both steps are
 * forwarded once and logged.
 */
#include "internal/middlewares/health.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace middlewares {
namespace {

struct FakeHealth final : service::health_service::HealthService {
  int starts = 0, stops = 0;
  lib::Error Start() override {
    ++starts;
    return {};
  }
  lib::Error Stop() override {
    ++stops;
    // Fails on purpose, to show that Shutdown hands the service's error on.
    return lib::NewError("busy");
  }
};

TEST(HealthMiddlewareTest, StartsAndStopsTheChecker) {
  testing_support::LogCapture logs;
  auto h = std::make_shared<FakeHealth>();
  HealthMiddleware m(h);
  // False means an empty error, that is, success.
  EXPECT_FALSE(m.Run(lib::Context()));
  EXPECT_EQ(m.Shutdown(lib::Context()).Text(), "busy");
  EXPECT_EQ(h->starts, 1);
  EXPECT_EQ(h->stops, 1);
  EXPECT_TRUE(logs.Has("Starting health checker service"));
  EXPECT_TRUE(logs.Has("Stopping health checker service"));
}

}  // namespace
}  // namespace middlewares
