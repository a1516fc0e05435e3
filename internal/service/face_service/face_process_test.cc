#include "internal/service/face_service/face_process.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_engine_fixture.h"

namespace service::face_service::face_test {
namespace {

using pkg::error::CodeIs;

// Empty subclasses, because gtest takes the suite name from the class: a filter such as
// FaceEngineIdle.* then runs one group, while the set-up stays in EngineTest.
class FaceEngineStart : public EngineTest {};
class FaceEngineOrphans : public EngineTest {};
class FaceEngineIdle : public EngineTest {};
class FaceEngineFailures : public EngineTest {};

TEST_F(FaceEngineStart, FirstCallStartsTheEngineAndTheTickerOnce) {
  testing_support::LogCapture logs;
  auto p = Make(Options());
  EXPECT_EQ(p->getState(), 3);
  EXPECT_EQ(waits_->Sleeping(60s), 0u) << "no ticker before the first start";

  // The sdks are asked for as 2 then 1, and the expected list below keeps that order, so an answer
  // sorted by sdk would fail.
  const std::string photo = Photo("a");
  auto r = p->fetchFaceFeature({}, {photo, {2, 1}, "cfg"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string file = Read(photo);
  std::vector<FetchFaceFeatureResponse> want = {{StandinFeature(2, file), 2}, {StandinFeature(1, file), 1}};
  EXPECT_EQ(*r, want);
  const auto first = Engine(*p);
  EXPECT_GT(first, 0);
  EXPECT_EQ(p->getState(), 1);
  EXPECT_EQ(LockPid(), first);
  const std::string exec = props_->GetString(wrapper::prop::keys::kFaceProcessExec);
  // 524288000 bytes is 500 * 1024 * 1024. The same number is expected on the command line here and
  // in the engine's own output below, which shows that the argument arrived.
  EXPECT_TRUE(logs.Has("start face process: " + exec + " --memory_limit=524288000"));
  EXPECT_TRUE(WaitLog(logs, "stdout: face engine stand-in started, memory_limit=524288000"));
  EXPECT_TRUE(WaitLog(logs, "stderr: face engine stand-in started"));
  EXPECT_TRUE(waits_->WaitSleeping(1, 60s));

  // An engine that went away is started again; the ticker is not.
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // kill() returns before the process has gone, so without this wait the next call could still
  // meet the dying engine.
  ASSERT_TRUE(WaitGone(first));
  ASSERT_EQ(p->getPidId(), 0);
  // Changed between two starts of one supervisor: the new value must show on the second command
  // line, since the properties are read at every start and not once at construction.
  props_->Set(wrapper::prop::keys::kFaceProcessMemoryLimit, 1234);
  auto again = p->imageQualityDetection({}, {photo, {1}, "inhouse"});
  ASSERT_TRUE(again.ok()) << again.Text();
  EXPECT_NE(Engine(*p), first);
  EXPECT_TRUE(logs.Has("--memory_limit=1234"));
  EXPECT_TRUE(waits_->WaitSleeping(1, 60s));
  // Still one 60 s sleeper after two starts; a ticker started with each engine would make it two.
  EXPECT_EQ(waits_->Sleeping(60s), 1u);
}

// Over-long output lines are cut, and the lines after them still arrive.
TEST_F(FaceEngineStart, LongOutputLinesAreCut) {
  testing_support::LogCapture logs;
  auto p = Make(Options());
  const std::string photo = Photo("a");
  // The config is echoed in the engine's output line, so 100 * 1024 characters push that line well
  // over the 64 KiB cut.
  ASSERT_TRUE(p->fetchFaceFeature({}, {photo, {1}, std::string(100 * 1024, 'x')}).has_value());
  ASSERT_TRUE(p->fetchFaceFeature({}, {photo, {1}, "after"}).has_value());
  Engine(*p);
  // The second call's line follows the long one on the same stream, so once it is logged the long
  // line has been handled too and the messages can be measured.
  ASSERT_TRUE(WaitLog(logs, "stdout: call FaceAPI.FetchFaceFeature photo=a sdk=[1] config=after"));
  size_t longest = 0;
  for (const auto& m : logs.Messages()) longest = std::max(longest, m.size());
  // The cut applies to the engine's text without the prefix: 8 characters of "stdout: " plus 65536
  // make 65544.
  EXPECT_EQ(longest, std::string("stdout: ").size() + 64 * 1024);
}

// A failed start must leave no trace: the state stays 3, and the same supervisor succeeds as soon
// as the property names a real executable.
TEST_F(FaceEngineStart, ExecutableMissingFailsAndIsTriedAgain) {
  props_->Set(wrapper::prop::keys::kFaceProcessExec, root_ + "/no-such-engine");
  auto p = Make(Options());
  auto r = p->fetchFaceFeature({}, {Photo("a"), {1}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("no-such-engine"), std::string::npos) << r.error().Text();
  EXPECT_EQ(p->getState(), 3);
  props_->Set(wrapper::prop::keys::kFaceProcessExec, testing_support::BuiltProgram("face_engine_standin"));
  EXPECT_TRUE(p->fetchFaceFeature({}, {Photo("a"), {1}, ""}).has_value());
  Engine(*p);
}

TEST_F(FaceEngineOrphans, EngineOfAnEarlierRunIsKilledFirst) {
  auto earlier = Make(Options());
  ASSERT_TRUE(earlier->fetchFaceFeature({}, {Photo("a"), {1}, ""}).has_value());
  const auto orphan = Engine(*earlier);
  // Only the supervisor goes here. Its engine keeps running and the lock file still holds its pid,
  // which is what the second supervisor finds at its first start.
  earlier.reset();
  ASSERT_TRUE(ProcessRuns(orphan)) << "the engine outlives its supervisor";

  testing_support::LogCapture logs;
  auto p = Make(Options());
  auto r = p->fetchFaceFeature({}, {Photo("a"), {1}, ""});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(logs.Has("kill orphan process: " + std::to_string(orphan)));
  EXPECT_TRUE(WaitGone(orphan));
  EXPECT_NE(Engine(*p), orphan);
}

// Only an engine of this service is killed: a pid in the file may belong to
// anything since, and a file that holds no pid names nothing.
TEST_F(FaceEngineOrphans, LockFileNamingNoEngineKillsNothing) {
  testing_support::ChildProcess sleeper("/bin/sleep", {"60"});
  struct Case {
    std::string lock;
    const char* log;
  };
  // The first two pids are alive but belong to a sleep and to this test itself, so a wrong kill
  // would show at once. An empty file expects no log line. 0 and -1 must be refused because kill()
  // takes them as a process group and as every reachable process; 99999999999 is over 2147483647,
  // the most a 32-bit pid holds.
  const std::vector<Case> cases = {
      {std::to_string(sleeper.pid()), "which is no face engine of this service: left alone"},
      {std::to_string(::getpid()), "which is no face engine of this service: left alone"},
      {"", ""},
      {"12x", "failed to parse pid"},
      {"0", "failed to parse pid"},
      {"-1", "failed to parse pid"},
      {"99999999999", "failed to parse pid"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture logs;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // supervisor starts; trunc drops the pid left by the previous round.
    std::ofstream(dir_ + "/face.lock", std::ios::trunc) << c.lock;
    auto p = Make(Options());
    auto r = p->fetchFaceFeature({}, {Photo("a"), {1}, ""});
    ASSERT_TRUE(r.has_value()) << c.lock << ": " << r.error().Text();
    const auto pid = Engine(*p);
    if (*c.log) {
      EXPECT_TRUE(logs.Has(c.log)) << c.lock;
    }
    EXPECT_FALSE(logs.Has("kill orphan process")) << c.lock;
    EXPECT_TRUE(ProcessRuns(sleeper.pid())) << c.lock;
    p.reset();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The engine outlives its supervisor and the next round overwrites the lock file, so nothing
    // else would end it.
    ASSERT_TRUE(WaitGone(pid));
  }
}

// Each call doubles the idle limit up to 480 s; the engine goes at the first
// tick that finds the last call older than that.
TEST_F(FaceEngineIdle, ThreeCallsKeepTheEngineFor480Seconds) {
  // The calls fall at 0, 10 and 20 s and raise the limit from 60 to 120, 240 and 480 s. At the 480
  // s tick the last call is 460 s old and the engine stays; at 540 s it is 520 s old and the
  // engine goes.
  auto p = Make(Options());
  const std::string photo = Photo("a");
  for (int i = 0; i < 3; ++i) {
    if (i > 0) waits_->Advance(10s);
    ASSERT_TRUE(p->fetchFaceFeature({}, {photo, {1}, ""}).has_value());
  }
  const auto pid = Engine(*p);
  ASSERT_TRUE(waits_->WaitSleeping(1, 60s));
  waits_->Advance(40s);  // the ticks fall at 60, 120, ... s after the first call
  for (int tick = 60; tick <= 480; tick += 60) {
    // The ticker sleeping again means that it has finished the tick just released; checking the
    // pid earlier would race with it.
    ASSERT_TRUE(waits_->WaitSleeping(1, 60s)) << tick;
    EXPECT_EQ(p->getPidId(), pid) << "tick at " << tick << " s";
    waits_->Advance(60s);
  }
  ASSERT_TRUE(waits_->WaitSleeping(1, 60s));
  EXPECT_EQ(p->getPidId(), 0) << "tick at 540 s";
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_TRUE(p->fetchFaceFeature({}, {photo, {1}, ""}).has_value()) << "the next call starts it again";
  EXPECT_NE(Engine(*p), pid);
}

TEST_F(FaceEngineIdle, OutstandingCallHoldsTheEngine) {
  testing_support::LogCapture logs;
  Rules(R"({"photos": {"hang": {"no_answer": true}}})");
  auto p = Make(Options());
  auto hung = std::async(std::launch::async, [&] { return p->fetchFaceFeature({}, {Photo("hang"), {1}, ""}); });
  ASSERT_TRUE(WaitLog(logs, "photo=hang"));
  const auto pid = Engine(*p);
  // Fifteen ticks, 900 s, go well past the 480 s maximum, so only the unanswered call can be
  // keeping the engine alive.
  for (int tick = 60; tick <= 900; tick += 60) {
    ASSERT_TRUE(waits_->WaitSleeping(1, 60s));
    waits_->Advance(60s);
  }
  ASSERT_TRUE(waits_->WaitSleeping(1, 60s));
  EXPECT_EQ(p->getPidId(), pid);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  auto r = hung.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "face engine connection closed");
}

TEST_F(FaceEngineFailures, CrashMidCallFailsEveryPendingCall) {
  testing_support::LogCapture logs;
  Rules(R"({"photos": {"slow": {"no_answer": true}, "boom": {"exit": true}}})");
  auto p = Make(Options());
  auto slow = std::async(std::launch::async, [&] { return p->fetchFaceFeature({}, {Photo("slow"), {1}, ""}); });
  // The engine must hold the slow call before the crash is sent. Otherwise slow could reach the
  // next engine instead and hang there.
  ASSERT_TRUE(WaitLog(logs, "photo=slow"));
  const auto pid = Engine(*p);
  auto boom = p->fetchFaceFeature({}, {Photo("boom"), {1}, ""});
  ASSERT_FALSE(boom.has_value());
  EXPECT_EQ(boom.error().Text(), "face engine connection closed");
  auto r = slow.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "face engine connection closed");

  EXPECT_TRUE(p->fetchFaceFeature({}, {Photo("ok"), {1}, ""}).has_value());
  EXPECT_NE(Engine(*p), pid);
}

TEST_F(FaceEngineFailures, AnswersOutOfOrderReachTheirCallers) {
  testing_support::LogCapture logs;
  Rules(R"({"photos": {"first": {"after_next": true}}})");
  auto p = Make(Options());
  // The photos differ in content, so their features differ and an answer handed to the wrong
  // caller is caught below.
  const std::string first = Photo("first", "one"), second = Photo("second", "two");
  auto a = std::async(std::launch::async, [&] { return p->fetchFaceFeature({}, {first, {1}, ""}); });
  ASSERT_TRUE(WaitLog(logs, "photo=first"));
  auto b = p->fetchFaceFeature({}, {second, {1}, ""});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto ra = a.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().Text();
  EXPECT_EQ((*b)[0].Feature, StandinFeature(1, Read(second)));
  EXPECT_EQ((*ra)[0].Feature, StandinFeature(1, Read(first)));
  Engine(*p);
}

TEST_F(FaceEngineFailures, HungCallsFailAtTheDeadlineAndTheEngineIsReplaced) {
  testing_support::LogCapture logs;
  Rules(R"({"photos": {"hang": {"no_answer": true}}})");
  auto o = Options();
  o.callDeadline = 60s;
  // Takes the ticker out of the 60 s sleepers, so that the counts of 1 and 2 below are the two
  // call deadlines alone.
  o.idleTick = 3600s;
  auto p = Make(o);
  auto a = std::async(std::launch::async, [&] { return p->fetchFaceFeature({}, {Photo("hang"), {1}, ""}); });
  ASSERT_TRUE(waits_->WaitSleeping(1, 60s));
  auto b = std::async(std::launch::async, [&] { return p->imageQualityDetection({}, {Photo("hang"), {1}, ""}); });
  ASSERT_TRUE(waits_->WaitSleeping(2, 60s));
  const auto pid = Engine(*p);
  // Releases both deadlines together: both callers get the coded error, whichever method they
  // used.
  waits_->Advance(60s);
  auto ra = a.get();
  auto eb = b.get();
  ASSERT_FALSE(ra.has_value());
  for (const auto& err : {ra.error(), eb}) {
    EXPECT_TRUE(CodeIs(pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED, err)) << err.Text();
    EXPECT_EQ(err.Text(), "face engine did not answer within 60s");
  }
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_TRUE(p->fetchFaceFeature({}, {Photo("ok"), {1}, ""}).has_value());
  EXPECT_NE(Engine(*p), pid);
}

// What the engine answers, as the caller sees it.
TEST_F(FaceEngineFailures, EngineAnswersAsCallersSeeThem) {
  Rules(R"({"photos": {
    "oom": {"feature_code": 19, "message": "out of memory"},
    "blurred": {"quality_code": 4, "message": "too blurred"},
    "fell": {"error_text": "engine fell over"},
    "big": {"oversize_frame": true},
    "short": {"feature_len": {"1": 7}, "omit_sdk": 2}}})");
  auto p = Make(Options());
  auto oom = p->fetchFaceFeature({}, {Photo("oom"), {1}, ""});
  ASSERT_FALSE(oom.has_value());
  EXPECT_TRUE(CodeIs(pkg::error::CODE_FACE_LOAD_SDK_OOM, oom.error()));
  EXPECT_EQ(oom.error().Text(), "out of memory");

  auto blurred = p->imageQualityDetection({}, {Photo("blurred"), {1}, ""});
  EXPECT_TRUE(CodeIs(pkg::error::CODE_DEVICE_UPLOAD_PHOTO_FACE_QUALITY_NOT_PASSED, blurred));
  // The quality code fails only the quality check; the same photo still yields features.
  EXPECT_TRUE(p->fetchFaceFeature({}, {Photo("blurred"), {1}, ""}).has_value()) << "features pass";

  std::ofstream(root_ + "/text") << "not a photo";
  auto text = p->fetchFaceFeature({}, {root_ + "/text", {1}, ""});
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(CodeIs(pkg::error::CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND, text.error()));

  auto fell = p->fetchFaceFeature({}, {Photo("fell"), {1}, ""});
  ASSERT_FALSE(fell.has_value());
  EXPECT_EQ(fell.error().Text(), "engine fell over");
  // An engine error without a code keeps its text but does not become an ErrorResponse, so callers
  // cannot look for a code in it.
  EXPECT_EQ(lib::As<pkg::error::ErrorResponse>(fell.error()), nullptr);

  // Two sdks are asked for and one is left out of the answer, which is still a success: the list
  // may be shorter than the request.
  auto shortOne = p->fetchFaceFeature({}, {Photo("short"), {1, 2}, ""});
  ASSERT_TRUE(shortOne.has_value());
  ASSERT_EQ(shortOne->size(), 1u);
  EXPECT_EQ((*shortOne)[0].Feature, StandinFeature(1, Read(root_ + "/short"), 7));

  // A frame over the cap ends the connection; the next call gets a new engine.
  const auto pid = Engine(*p);
  auto big = p->fetchFaceFeature({}, {Photo("big"), {1}, ""});
  ASSERT_FALSE(big.has_value());
  // The limit of 16777216 bytes is 16 * 1024 * 1024.
  EXPECT_NE(big.error().Text().find("is over the limit of 16777216 bytes"), std::string::npos) << big.error().Text();
  EXPECT_TRUE(p->fetchFaceFeature({}, {Photo("ok"), {1}, ""}).has_value());
  EXPECT_NE(Engine(*p), pid);
}

}  // namespace
}  // namespace service::face_service::face_test
