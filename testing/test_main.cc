#include <gtest/gtest.h>

#include "testing/postgres.h"

namespace {
class DatabaseEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { testing_support::DropTestDatabase(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);
  return RUN_ALL_TESTS();
}
