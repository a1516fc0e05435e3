#include "lib/log/v2/file_hook.h"

#include "lib/log/v2/formatters.h"
#include "lib/log/v2/rotating_writer.h"

namespace lib::log::v2 {

namespace {
// The entry whose hooks this thread is firing, and the line it made last:
// for which entry and with which formatter.
struct LastLine {
  const Entry* firing = nullptr;
  const Entry* entry = nullptr;
  const Formatter* by = nullptr;
  std::string text;
};
thread_local LastLine tLast;
}  // namespace

FiringEntry::FiringEntry(const Entry& entry) : previous_(tLast.firing) {
  tLast.firing = &entry;
  tLast.entry = nullptr;
}

FiringEntry::~FiringEntry() {
  tLast.firing = previous_;
  tLast.entry = nullptr;
}

FileHook::FileHook(WriterPtr writer, std::vector<Level> levels, FormatterPtr formatter)
    : writer_(std::move(writer)),
      lines_(dynamic_cast<LineWriter*>(writer_.get())),
      levels_(std::move(levels)),
      formatter_(std::move(formatter)) {}

Error FileHook::Fire(Entry& entry) {
  // Formatting (masking above all) runs on the caller's thread, unlocked;
  // only the write of the finished line is one at a time.
  if (tLast.firing != &entry || tLast.entry != &entry || tLast.by != formatter_.get()) {
    tLast.entry = nullptr;
    tLast.text.clear();
    if (Error err = FormatInto(*formatter_, entry, tLast.text)) return err;
    if (tLast.firing == &entry) {
      tLast.entry = &entry;
      tLast.by = formatter_.get();
    }
  }
  return Write(tLast.text);
}

Error FileHook::Write(std::string_view line) {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return pending_.size() < kMaxPending; });
  pending_.append(line);
  if (writing_) return {};
  writing_ = true;
  Error first;
  while (!pending_.empty()) {
    batch_.swap(pending_);
    lock.unlock();
    room_.notify_all();
    Error err = lines_ ? lines_->WriteLines(batch_) : writer_->Write(batch_);
    if (err && !first) first = std::move(err);
    batch_.clear();
    lock.lock();
  }
  writing_ = false;
  return first;
}

Error ByFieldsHook::Fire(Entry& entry) {
  for (const auto& p : patterns_) {
    const FieldValue* v = entry.data.Find(p.field);
    if (!v) return {};
    if (Match(p.value, FieldText(*v))) return hook_->Fire(entry);
  }
  return {};
}

std::vector<Level> FileLevels(Level least) {
  std::vector<Level> out;
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarning, Level::kError}) {
    if (LevelPasses(l, least)) out.push_back(l);
  }
  return out;
}

}  // namespace lib::log::v2
