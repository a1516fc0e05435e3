// Calls from several threads beside idle ticks that keep stopping the engine:
// every call is answered with its own photo's feature (also under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/service/face_service/face_engine_fixture.h"
#include "testing/watchdog.h"

namespace service::face_service::face_test {
namespace {

class FaceEngineConcurrency : public EngineTest {};

TEST_F(FaceEngineConcurrency, CallsBesideIdleTicks) {
  testing_support::Watchdog dog("FaceEngineConcurrency.CallsBesideIdleTicks", std::chrono::minutes(5));
  auto o = Options();
  // Every tick finds the engine idle unless a call is on its way.
  o.idleLimit = 1s;
  o.maxIdleLimit = 1s;
  // The ticks move the clock a long way; no call waits that long.
  o.callDeadline = std::chrono::hours(24 * 365 * 100);
  auto p = Make(o);
  constexpr int kThreads = 4, kCalls = 12;
  std::vector<std::string> photos, files;
  for (int t = 0; t < kThreads; ++t) {
    photos.push_back(Photo("p" + std::to_string(t)));
    files.push_back(Read(photos.back()));
  }
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = p->fetchFaceFeature({}, {photos[t], {1}, ""});
        if (!r || r->size() != 1 || (*r)[0].Feature != StandinFeature(1, files[t])) {
          ADD_FAILURE() << "thread " << t << " call " << i << ": " << (r ? "wrong feature" : r.error().Text());
          ++failures;
        }
      }
      ++done;
    });
  }
  while (done.load() < kThreads) {
    if (waits_->WaitSleeping(1, 60s, 50ms)) waits_->Advance(60s);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Engine(*p);
}

}  // namespace
}  // namespace service::face_service::face_test
