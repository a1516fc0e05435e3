#include "lib/log/v2/file_hook.h"

namespace lib::log::v2 {

Error FileHook::Fire(Entry& entry) {
  // Formatting (masking above all) runs on the caller's thread, unlocked;
  // only the write of the finished line is one at a time.
  auto line = formatter_->Format(entry);
  if (!line) return line.error();
  std::lock_guard<std::mutex> lock(mu_);
  return writer_->Write(*line);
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
