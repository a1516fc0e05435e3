#include <gtest/gtest.h>

#include "testing/postgres.h"

namespace {
class DatabaseEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { testing_support::DropTestDatabase(); }
};

// A test case's database goes when the case ends (its fixture is gone by then).
class DatabasePerCase : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& test) override { testing_support::DropTestCaseDatabase(test); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);
  ::testing::UnitTest::GetInstance()->listeners().Append(new DatabasePerCase);
  return RUN_ALL_TESTS();
}
