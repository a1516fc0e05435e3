// Start modes of the stand-in engine are chosen by the environment, which the
// engine inherits: these tests run in a process of their own each.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <regex>

#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_engine_fixture.h"

namespace service::face_service::face_test {
namespace {

// Each test sets FACE_STANDIN_START before its first fetchFaceFeature, because that call starts
// the engine and the engine copies the environment at that moment. TearDown unsets it so that no
// later engine in this process inherits the mode.
class FaceEngineStartModes : public EngineTest {
 protected:
  void TearDown() override {
    ::unsetenv("FACE_STANDIN_START");
    EngineTest::TearDown();
  }
};

TEST_F(FaceEngineStartModes, EngineThatNeverListensIsKilledAfterTheDials) {
  testing_support::LogCapture logs;
  ::setenv("FACE_STANDIN_START", "never_listen", 1);
  // With a limit of 3 the engine is dialled three times, and a pause follows each failed dial, the
  // last one included: hence three log lines and three sleeps of 1s below.
  props_->Set(wrapper::prop::keys::kFaceProcessConnectRetries, 3);
  auto o = Options();
  auto pauses = std::make_shared<testing_support::FakeSleeper>();
  o.sleeper = pauses;
  auto p = Make(o);
  auto r = p->fetchFaceFeature({}, {Photo("a"), {1}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED, r.error()));
  EXPECT_EQ(r.error().Text().rfind("failed to connect rpc client after retries: dial unix ", 0), 0u)
      << r.error().Text();
  EXPECT_EQ(logs.Count("failed to dial rpc client"), 3u);
  EXPECT_EQ(pauses->Sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
  std::smatch m;
  // Stays empty when no kill was logged, so the regex below fails with its own message.
  std::string killed;
  for (const auto& line : logs.Messages())
    if (line.find("killed face process after rpc timeout, pid=") == 0) killed = line;
  ASSERT_TRUE(std::regex_search(killed, m, std::regex("pid=([0-9]+)"))) << "no kill logged";
  EXPECT_TRUE(WaitGone(std::stoll(m[1])));
  EXPECT_EQ(p->getState(), 3);
}

TEST_F(FaceEngineStartModes, EngineThatExitsAtOnceFailsTheStart) {
  ::setenv("FACE_STANDIN_START", "exit", 1);
  props_->Set(wrapper::prop::keys::kFaceProcessConnectRetries, 2);
  auto p = Make(Options());
  auto r = p->fetchFaceFeature({}, {Photo("a"), {1}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED, r.error()));
  ::unsetenv("FACE_STANDIN_START");
  // The variable had to be unset first, or the new engine would inherit "exit" and fail too.
  props_->Set(wrapper::prop::keys::kFaceProcessConnectRetries, 3000);
  EXPECT_TRUE(p->fetchFaceFeature({}, {Photo("a"), {1}, ""}).has_value()) << "the next call starts anew";
  Engine(*p);
}

TEST_F(FaceEngineStartModes, LateListenerIsReachedByALaterDial) {
  testing_support::LogCapture logs;
  ::setenv("FACE_STANDIN_START", "listen_late", 1);
  ::setenv("FACE_STANDIN_LISTEN_DELAY_MS", "200", 1);
  auto p = Make(Options());
  auto r = p->fetchFaceFeature({}, {Photo("a"), {1}, ""});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // 200 / 20 gives about 10 pauses; only half are demanded, as slow dials use up part of the
  // delay.
  EXPECT_GE(pauses_->n.load(), 5) << "200 ms of 20 ms pauses";
  // The dial that connects adds neither a log line nor a pause, so both counts stay equal.
  EXPECT_EQ(logs.Count("failed to dial rpc client"), static_cast<size_t>(pauses_->n.load()));
  Engine(*p);
}

}  // namespace
}  // namespace service::face_service::face_test
