#include "internal/pkg/db_hook_helper/db_hook_helper.h"

#include <gtest/gtest.h>

namespace pkg::db_hook_helper {
namespace {

TEST(HookCtx, InitIsIdempotentAndDisableMarksTheSharedContext) {
  lib::Context base;
  EXPECT_EQ(GetHookCtx(base), nullptr);

  lib::Context a = InitHookCtx(base);
  auto h = GetHookCtx(a);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Id().size(), 36u);
  EXPECT_EQ(h->Id()[14], '4');
  EXPECT_FALSE(h->Disabled());

  // A second init keeps the same hook context.
  EXPECT_EQ(GetHookCtx(InitHookCtx(a)), h);
  // Two requests get different ids.
  EXPECT_NE(GetHookCtx(InitHookCtx(base))->Id(), h->Id());

  // Disabling through a child marks the one the request already shares.
  lib::Context child = DisableHook(a);
  EXPECT_EQ(GetHookCtx(child), h);
  EXPECT_TRUE(h->Disabled());
  EXPECT_TRUE(GetHookCtx(a)->Disabled());

  // DisableHook on a bare context makes one and marks it.
  auto fresh = GetHookCtx(DisableHook(base));
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->Disabled());
}

TEST(HookCtx, AppVersion) {
  lib::Context base;
  EXPECT_EQ(AppVersionFromContext(base), "");
  EXPECT_EQ(AppVersionFromContext(WithAppVersion(base, "door/1.2.3")), "door/1.2.3");
}

}  // namespace
}  // namespace pkg::db_hook_helper
