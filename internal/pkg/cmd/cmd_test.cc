/*
 * Tests that a command runs its steps in order, ends quietly on the skip sentinel and stops with
 * one logged warning on other errors. Steps made by Record note their name in Param, so the list
 * ran shows how far a run came, while CaptureLogger keeps the lines that were logged.
 */
#include "internal/pkg/cmd/cmd.h"

#include <gtest/gtest.h>

#include <mutex>

namespace pkg::cmd {
namespace {

// Keeps log lines in memory; the mutex and the list are mutable because Log is const.
class CaptureLogger final : public lib::log::Logger {
 public:
  struct Line {
    lib::log::Level level;
    std::string message;
  };
  lib::log::LoggerPtr WithField(std::string_view, lib::log::FieldValue) const override {
    return nullptr;
  }
  void Log(lib::log::Level level, std::string message) const override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({level, std::move(message)});
  }
  const std::string& Name() const override { return name_; }
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::string name_ = "capture";
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

struct Param {
  std::vector<std::string> ran;
};

// Builds a step that notes its name before returning result, so a failing step is also listed in
// ran.
Command<Param>::StepFn Record(std::string name, lib::Error result = {}) {
  return [name, result](const lib::Context&, Param& p) {
    p.ran.push_back(name);
    return result;
  };
}

TEST(SkipCommandStepsTest, OneSentinelRecognisedByIdentity) {
  EXPECT_EQ(SkipCommandSteps().Text(), "SkipCommandSteps");
  EXPECT_EQ(SkipCommandSteps(), SkipCommandSteps());
  EXPECT_TRUE(lib::Is(lib::Wrap(SkipCommandSteps(), "ctx"), SkipCommandSteps()));
  // A new error with the same text does not match: identity decides, not wording.
  EXPECT_FALSE(lib::Is(lib::NewError("SkipCommandSteps"), SkipCommandSteps()));
}

TEST(CommandTest, RunsAllStepsInOrder) {
  auto log = std::make_shared<CaptureLogger>();
  Command<Param> c(log);
  c.AddStep("a", Record("a")).AddStep("b", Record("b"));
  Param p;
  EXPECT_FALSE(c.Run(lib::Context(), p));
  EXPECT_EQ(p.ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(log->Lines().empty());
}

TEST(CommandTest, SkipEndsWithoutErrorAlsoWrapped) {
  // The second case is the sentinel wrapped with the text "card 3", which must skip just the same.
  for (const lib::Error& skip : {SkipCommandSteps(), lib::Wrapf(SkipCommandSteps(), "card %d", 3)}) {
    auto log = std::make_shared<CaptureLogger>();
    Command<Param> c(log, {{"check", Record("check", skip)}, {"save", Record("save")}});
    Param p;
    EXPECT_FALSE(c.Run(lib::Context(), p));
    // The save step must not run after the skip.
    EXPECT_EQ(p.ran, (std::vector<std::string>{"check"}));
    EXPECT_TRUE(log->Lines().empty());
  }
}

TEST(CommandTest, OtherErrorsStopLogAndReturn) {
  // Same text as the sentinel, but not the sentinel: an ordinary failure.
  lib::Error lookalike = lib::NewError("SkipCommandSteps");
  lib::Error plain = lib::Wrap(lib::NewError("db down"), "load");
  // Both failures come from the middle step, so check has run and save must not.
  for (const lib::Error& failure : {lookalike, plain}) {
    auto log = std::make_shared<CaptureLogger>();
    Command<Param> c(log, {{"check", Record("check")}, {"load", Record("load", failure)},
                           {"save", Record("save")}});
    Param p;
    lib::Error err = c.Run(lib::Context(), p);
    EXPECT_EQ(err, failure);
    EXPECT_EQ(p.ran, (std::vector<std::string>{"check", "load"}));
    auto lines = log->Lines();
    // Exactly one line is needed before the next lines index into it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, lib::log::Level::kWarning);
    EXPECT_EQ(lines[0].message, "load failed, " + failure.Text());
  }
}

TEST(CommandTest, NullLoggerFallsBackToSubModuleFactory) {
  auto log = std::make_shared<CaptureLogger>();
  struct Factory final : lib::log::LoggerFactory {
    lib::log::LoggerPtr logger;
    lib::log::LoggerPtr New(std::string_view) override { return logger; }
  };
  auto factory = std::make_shared<Factory>();
  factory->logger = log;
  lib::log::SetSubModuleFactory(factory);
  Command<Param> c(nullptr, {{"only", Record("only", lib::NewError("bad"))}});
  // The factory can be reset at once because the constructor has already taken its logger; Run
  // below still logs to it.
  lib::log::SetSubModuleFactory(nullptr);
  Param p;
  EXPECT_TRUE(c.Run(lib::Context(), p));
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_EQ(log->Lines()[0].message, "only failed, bad");
}

}  // namespace
}  // namespace pkg::cmd
