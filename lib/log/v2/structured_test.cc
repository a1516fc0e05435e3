/*
 * Checks that an entry's own fields layer over a shared map without changing it, first on
 * EntryFields alone and then through a logger with two hooks. The second test sends entries
 * through a file hook writing JSON into memory and a recorder that keeps copies, then compares
 * both results with the logger's fields.
 */
#include "lib/log/v2/structured.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "lib/log/v2/file_hook.h"
#include "lib/log/v2/formatters.h"

namespace lib::log::v2 {
namespace {

std::vector<std::string> Keys(const EntryFields& f) {
  std::vector<std::string> out;
  f.ForEach([&](std::string_view k, const FieldValue&) { out.emplace_back(k); });
  return out;
}

TEST(EntryFieldsTest, OwnFieldsWinOverSharedOnesInNameOrder) {
  auto shared = std::make_shared<const Fields>(
      Fields{{"a", int64_t(1)}, {"c", std::string("shared")}, {"e", true}});
  EntryFields f(shared);
  f.insert_or_assign("f", int64_t(6));
  f.insert_or_assign("c", std::string("own"));
  f.insert_or_assign("b", int64_t(2));
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"a", "b", "c", "e", "f"}));
  // Three shared and three own fields make five, because "c" is in both and counts once.
  EXPECT_EQ(f.size(), 5u);
  EXPECT_EQ(FieldText(f.at("c")), "own");
  EXPECT_EQ(FieldText(f.Flat().at("c")), "own");
  EXPECT_THROW((void)f.at("zz"), std::out_of_range);

  // A copy changes on its own; removing a shared field never touches the shared map.
  EntryFields copy = f;
  copy.insert_or_assign("g", int64_t(7));
  copy.erase("a");
  // "c" is both an own and a shared field here, so erasing it has to hide the shared value too;
  // otherwise "shared" would show through again.
  copy.erase("c");
  EXPECT_EQ(Keys(copy), (std::vector<std::string>{"b", "e", "f", "g"}));
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"a", "b", "c", "e", "f"}));
  EXPECT_EQ(shared->size(), 3u);
  EXPECT_EQ(FieldText(shared->at("c")), "shared");
  f.clear();
  EXPECT_TRUE(f.empty());
}

class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    // Guards `text` during writes; the test reads it directly, after its log calls have returned.
    std::lock_guard<std::mutex> lock(mu);
    text += data;
    return {};
  }
  std::mutex mu;
  std::string text;
};

class RecordingHook final : public Hook {
 public:
  std::vector<Level> Levels() const override { return {std::begin(kAllLevels), std::end(kAllLevels)}; }
  Error Fire(Entry& e) override {
    entries.push_back(e);
    return {};
  }
  std::vector<Entry> entries;
};

// The logger's fields travel by pointer into every entry; formatters that add
// fields and child loggers leave them as they were.
TEST(FieldLoggerTest, EntriesShareTheLoggersFieldsAndNeverChangeThem) {
  auto writer = std::make_shared<StringWriter>();
  auto recorder = std::make_shared<RecordingHook>();
  StructuredOptions o;
  o.level = Level::kDebug;
  o.report_caller = true;
  // The order of the hooks matters: the recorder comes second, so its copies include the "caller"
  // field added while this hook formats the entry.
  o.hooks.push_back(std::make_shared<FileHook>(
      writer, FileLevels(Level::kDebug),
      std::make_shared<CallerToFieldsFormatter>(std::make_shared<JsonFormatter>())));
  o.hooks.push_back(recorder);
  auto base = std::make_shared<const FieldLogger>(std::make_shared<StructuredLogger>(std::move(o)));
  // "message" clashes with the JSON line's own key and "fields.message" already holds the name it
  // will be moved to, so both collisions are met in one line.
  auto logger = base->WithField("logger", std::string("service/nfc"))
                    ->WithField("message", std::string("clash"))
                    ->WithField("fields.message", std::string("replaced"));
  const std::source_location where = std::source_location::current();
  logger->Log(Level::kInfo, "first", &where);
  // No caller is passed, so this entry has none even though report_caller is on.
  logger->LogWith(Level::kInfo, "second", {{"logger", std::string("line's own")}, {"n", int64_t(2)}});
  // Trace is below the logger's debug level, so the recorder must end up with two entries, not
  // three.
  logger->Log(Level::kTrace, "dropped");

  ASSERT_EQ(recorder->entries.size(), 2u);
  // Compares pointers, not contents: an entry that had copied the fields would fail even with
  // equal values.
  for (const Entry& e : recorder->entries) EXPECT_EQ(e.data.Shared(), logger->SharedData());
  // rfind with position 0 can match at the start only, so the result 0 means "begins with".
  EXPECT_EQ(FieldText(recorder->entries[0].data.at("caller")).rfind("structured_test.cc:", 0), 0u);
  EXPECT_EQ(FieldText(recorder->entries[1].data.at("logger")), "line's own");
  EXPECT_EQ(logger->Data().size(), 3u);
  EXPECT_EQ(FieldText(logger->Data().at("logger")), "service/nfc");

  // A field named like a key of the line moves aside, replacing the field of that name.
  EXPECT_NE(writer->text.find(R"("fields.message":"clash","level":"info","logger":"service/nfc","message":"first")"),
            std::string::npos)
      << writer->text;
  EXPECT_EQ(writer->text.find("replaced"), std::string::npos) << writer->text;
  EXPECT_NE(writer->text.find(R"("logger":"line's own","message":"second","n":2,)"), std::string::npos)
      << writer->text;

  auto child = logger->WithField("user_id", int64_t(7));
  EXPECT_EQ(logger->Data().size(), 3u);
  // Three fields plus "user_id" make four in the child, while the parent keeps its three.
  EXPECT_EQ(child->Data().size(), 4u);
  FieldLogger copy = *logger;
  EXPECT_EQ(copy.SharedData(), logger->SharedData());
}

}  // namespace
}  // namespace lib::log::v2
