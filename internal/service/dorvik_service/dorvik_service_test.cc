#include "internal/service/dorvik_service/dorvik_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/watchdog.h"

namespace service::dorvik_service {
namespace {

class NoClient final : public DorvikAPI {
 public:
  lib::Result<User> GetUserByToken(const lib::Context&, const std::string&) override { return User{}; }
};

TEST(DorvikAPIProvider, MakesTheClientOnceForAllThreads) {
  testing_support::Watchdog dog("MakesTheClientOnceForAllThreads", std::chrono::seconds(10));
  std::atomic<int> made{0};
  DorvikAPIProvider get = OnFirstUse([&made]() -> DorvikAPIPtr {
    ++made;
    return std::make_shared<NoClient>();
  });
  EXPECT_EQ(made.load(), 0) << "made before first use";
  std::vector<DorvikAPIPtr> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) seen[i] = get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& c : seen) EXPECT_EQ(c, seen.front());
  EXPECT_NE(seen.front(), nullptr);
}

TEST(DorvikAPIProvider, NoClientStaysNoClient) {
  int made = 0;
  DorvikAPIProvider get = OnFirstUse([&made]() -> DorvikAPIPtr {
    ++made;
    return nullptr;
  });
  EXPECT_EQ(get(), nullptr);
  EXPECT_EQ(get(), nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(OnFirstUse(nullptr)(), nullptr);
}

}  // namespace
}  // namespace service::dorvik_service
