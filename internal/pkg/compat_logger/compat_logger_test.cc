/*
 * Checks the adapter from both of its interfaces against a recording program logger. Calls made
 * through either side end in the Recorder, whose entries carry level, message, fields and source
 * line, so the test can see what was forwarded and what was added on the way.
 */
#include "internal/pkg/compat_logger/compat_logger.h"

#include <gtest/gtest.h>

#include <mutex>

namespace pkg::compat_logger {
namespace {

struct Line {
  lib::log::Level level;
  std::string message;
  std::vector<lib::log::Field> fields;
  unsigned line = 0;
};

// A program logger that records its entries.
class Recorder final : public lib::log::Logger {
 public:
  Recorder(std::shared_ptr<std::vector<Line>> out, std::vector<lib::log::Field> fields = {})
      : out_(std::move(out)), fields_(std::move(fields)) {}
  // The child gets its own copy of the fields but shares the output vector, so entries from any
  // derived logger land in one list, and the parent's fields stay unchanged.
  lib::log::LoggerPtr WithField(std::string_view key, lib::log::FieldValue value) const override {
    auto f = fields_;
    f.push_back({std::string(key), std::move(value)});
    return std::make_shared<Recorder>(out_, std::move(f));
  }
  void Log(lib::log::Level level, std::string message) const override {
    out_->push_back({level, std::move(message), fields_, 0});
  }
  void LogAt(lib::log::Level level, std::string message, const std::source_location& where) const override {
    out_->push_back({level, std::move(message), fields_, where.line()});
  }
  // Log and LogAt do not check the level themselves; a debug entry stays out only if the caller
  // asks here first, which the adapter's Passes forwards to.
  bool Enabled(lib::log::Level level) const override { return level != lib::log::Level::kDebug; }
  const std::string& Name() const override { return name_; }

 private:
  std::shared_ptr<std::vector<Line>> out_;
  std::vector<lib::log::Field> fields_;
  std::string name_ = "program";
};

TEST(CompatLoggerTest, ForwardsAndWraps) {
  auto lines = std::make_shared<std::vector<Line>>();
  auto compat = NewCompatLogger(std::make_shared<Recorder>(lines));
  const lib::logger::Logger& lib_side = *compat;
  // Must stay directly above the Infof call, as it computes that call's line number.
  int line = __LINE__ + 1;
  lib_side.Infof("hello %d", 1);
  lib_side.Debug("dropped by the program logger's level");
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].message, "hello 1");
  EXPECT_EQ((*lines)[0].line, static_cast<unsigned>(line));

  // Wrap builds a new adapter around the Recorder's child, so the entry still reaches the same
  // list, now with the field.
  auto wrapped = lib_side.Wrap("rest");
  wrapped->Warn("w");
  ASSERT_EQ(lines->size(), 2u);
  ASSERT_EQ((*lines)[1].fields.size(), 1u);
  EXPECT_EQ((*lines)[1].fields[0].key, "name");
  EXPECT_EQ(lib::log::FieldText((*lines)[1].fields[0].value), "rest");

  // WrapLevel: the receiver itself, name and level unused.
  EXPECT_EQ(lib_side.WrapLevel("x", lib::logger::Level::kError).get(),
            static_cast<const lib::logger::Logger*>(compat.get()));

  // The program side forwards unchanged.
  const lib::log::Logger& program_side = *compat;
  EXPECT_EQ(program_side.Name(), "program");
  // This child comes straight from the Recorder, not from the wrapped logger above, so "k" is its
  // first field.
  program_side.WithField("k", 1)->Infof("p");
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[2].fields[0].key, "k");
}

}  // namespace
}  // namespace pkg::compat_logger
