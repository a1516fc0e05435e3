// Hooks that write entries into a log file group.
#pragma once

#include <mutex>
#include <vector>

#include "lib/log/v2/entry.h"
#include "lib/log/v2/pattern.h"

namespace lib::log::v2 {

// Formats entries of its levels (on the logging thread) and writes the lines
// to its file, one at a time.
class FileHook final : public Hook {
 public:
  FileHook(WriterPtr writer, std::vector<Level> levels, FormatterPtr formatter)
      : writer_(std::move(writer)), levels_(std::move(levels)), formatter_(std::move(formatter)) {}
  std::vector<Level> Levels() const override { return levels_; }
  Error Fire(Entry& entry) override;

 private:
  WriterPtr writer_;
  std::vector<Level> levels_;
  FormatterPtr formatter_;
  std::mutex mu_;
};

// Passes an entry to a file hook when its fields match: patterns are tried in
// order; a missing field ends the search without writing, the first pattern
// whose value matches writes the entry.
class ByFieldsHook final : public Hook {
 public:
  ByFieldsHook(HookPtr file_hook, std::vector<FieldPattern> patterns)
      : hook_(std::move(file_hook)), patterns_(std::move(patterns)) {}
  std::vector<Level> Levels() const override { return hook_->Levels(); }
  Error Fire(Entry& entry) override;

 private:
  HookPtr hook_;
  std::vector<FieldPattern> patterns_;
};

// The levels a file can receive (error, warning, info, debug) that are at
// least as severe as `least`.
std::vector<Level> FileLevels(Level least);

}  // namespace lib::log::v2
