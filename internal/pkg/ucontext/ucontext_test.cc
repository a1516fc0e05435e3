/*
 * Detaches a cancelled context that has a value and a deadline, and checks that only the value
 * survives.
 */
#include "internal/pkg/ucontext/ucontext.h"

#include <gtest/gtest.h>

#include <string>

namespace pkg::ucontext {
namespace {

const lib::ContextKey<std::string> kActor;

TEST(DetachTest, KeepsValuesDropsCancellationAndDeadline) {
  auto base = lib::Context().WithValue(kActor, std::string("user-1"));
  auto [timed, cancel_timed] = base.WithTimeout(std::chrono::hours(1));
  auto [ctx, cancel] = timed.WithCancel();
  cancel();
  ASSERT_TRUE(ctx.Done());

  lib::Context d = Detach(ctx);
  EXPECT_FALSE(d.Done());
  EXPECT_FALSE(d.Err());
  EXPECT_FALSE(d.Deadline().has_value());
  ASSERT_NE(d.Value(kActor), nullptr);
  EXPECT_EQ(*d.Value(kActor), "user-1");
  // Cancelling an ancestor after the detach must not reach d either.
  cancel_timed();
  EXPECT_FALSE(d.Done());
}

}  // namespace
}  // namespace pkg::ucontext
