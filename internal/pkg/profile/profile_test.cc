/*
 * Checks that the profiler from FromCtx and the profiles it makes stay inert: naming, starting and
 * ending them changes neither name nor time.
 */
#include "internal/pkg/profile/profile.h"

#include <gtest/gtest.h>

namespace pkg::profile {
namespace {

TEST(ProfileTest, FromCtxGivesTheNoOpProfiler) {
  lib::ContextKey<int> key;
  // A cancelled context that carries a value must give the same result as an empty one.
  auto [cancelled, cancel] = lib::Context().WithValue(key, 1).WithCancel();
  cancel();
  for (const lib::Context& ctx : {lib::Context(), cancelled}) {
    auto p = FromCtx(ctx);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name(), "none");
    EXPECT_LT(p->TimeUsed().count(), 0);
    EXPECT_EQ(p->String(), "");
    p->SetName("other");
    p->Start();
    p->EndWithError(lib::NewError("x"));
    EXPECT_EQ(p->Name(), "none");

    auto prof = p->New("step");
    ASSERT_TRUE(prof);
    prof->SetName("renamed");
    prof->Start();
    prof->End();
    EXPECT_EQ(prof->Name(), "empty");
    EXPECT_EQ(prof->TimeUsed(), std::chrono::nanoseconds(-1));
  }
}

}  // namespace
}  // namespace pkg::profile
