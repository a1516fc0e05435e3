// Hooks that write entries into a log file group.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/v2/entry.h"
#include "lib/log/v2/pattern.h"

namespace lib::log::v2 {

class LineWriter;

// Formats entries of its levels on the logging thread, into a buffer the
// thread reuses (files sharing one formatter format an entry once), and
// writes the lines to its file. Lines that come while the file is being
// written are written together next, in one write.
class FileHook final : public Hook {
 public:
  // Lines waiting beyond this make the loggers wait for the file.
  static constexpr size_t kMaxPending = 4 << 20;

  FileHook(WriterPtr writer, std::vector<Level> levels, FormatterPtr formatter);
  std::vector<Level> Levels() const override { return levels_; }
  Error Fire(Entry& entry) override;

 private:
  Error Write(std::string_view line);

  WriterPtr writer_;
  LineWriter* lines_;  // writer_ when it takes whole lines, else null
  std::vector<Level> levels_;
  FormatterPtr formatter_;
  std::mutex mu_;
  std::condition_variable room_;
  std::string pending_;  // on mu_
  bool writing_ = false;  // on mu_: a thread is writing; it also writes what comes meanwhile
  std::string batch_;     // the writing thread's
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

// Marks the entry a logger is firing its hooks for on this thread, so that
// file hooks sharing a formatter format it once; an entry fired otherwise is
// formatted by each hook.
class FiringEntry {
 public:
  explicit FiringEntry(const Entry& entry);
  ~FiringEntry();
  FiringEntry(const FiringEntry&) = delete;
  FiringEntry& operator=(const FiringEntry&) = delete;

 private:
  const Entry* previous_;
};

// The levels a file can receive (error, warning, info, debug) that are at
// least as severe as `least`.
std::vector<Level> FileLevels(Level least);

}  // namespace lib::log::v2
