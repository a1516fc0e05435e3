/*
 * Builds loggers by name, either as plain console loggers or from a configuration whose groups
 * each feed a log file. The configured factory makes one file hook per enabled group in its
 * constructor. Its New picks the level and console settings, adds a group when a new area first
 * appears, and then hands the logger the hooks whose patterns match. The free functions at the end
 * choose between a fixed default factory and a replaceable sub-module factory, both shared by the
 * whole process.
 */
#include "lib/log/v2/factory.h"

#include <cstdio>

#include "lib/format.h"
#include "lib/log/v2/file_hook.h"
#include "lib/log/v2/formatters.h"
#include "lib/log/v2/mask.h"
#include "lib/log/v2/pattern.h"
#include "lib/log/v2/rotating_writer.h"

namespace lib::log::v2 {
namespace {

// Empty parts are kept, so "/lead" gives "" and "lead". The result has at least one part, which
// lets New read parts[0] unchecked.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(from));
      return out;
    }
    out.emplace_back(s.substr(from, at - from));
    from = at + 1;
  }
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// Each call builds a fresh logger and shares no state, so no lock is needed. The formatter adds
// the name to each line here, while the configured factory sets it as a field of the logger.
FieldLoggerPtr DefaultLoggerFactory::New(std::string_view name) {
  StructuredOptions o;
  o.level = Level::kDebug;
  o.report_caller = false;
  o.out = StdoutWriter();
  o.formatter = std::make_shared<AddFieldsFormatter>(
      std::make_shared<TextFormatter>(true), Fields{{"logger", std::string(name)}});
  return std::make_shared<FieldLogger>(std::make_shared<StructuredLogger>(std::move(o)));
}

ByConfigLoggerFactory::ByConfigLoggerFactory(Config cfg, FactoryOptions options)
    : opts_(std::move(options)), cfg_(std::move(cfg)) {
  // These defaults must be in place before the loop below, because MakeFileHook copies the clock
  // into the writer's options.
  if (!opts_.clock) opts_.clock = SystemClock();
  if (!opts_.console) opts_.console = StdoutWriter();
  if (!opts_.console_is_terminal) opts_.console_is_terminal = StdoutIsTerminal;

  if (!cfg_.allow_files.empty()) {
    GroupConfig others;
    others.file = "others";
    others.loggers.push_back("*/*");
    for (const auto& area : cfg_.allow_files) others.loggers.push_back("!" + area + "/*");
    cfg_.FillGroup(others);
    cfg_.groups.push_back(std::move(others));
  }
  for (const auto& g : cfg_.groups) {
    // Without a directory no group gets a file, and the default group never gets one.
    if (!g.enable.value_or(true) || cfg_.directory.empty() || g.file == kNameDefault) continue;
    HookPtr hook = MakeFileHook(g);
    file_hooks_.insert_or_assign(g.file, hook);
    if (g.fields.empty()) continue;
    auto patterns = ParseFieldPatterns(g.fields);
    if (!patterns) {
      std::string line = Sprintf("!!!logger#parse field patterns failed: %v, Filename: %v",
                                 patterns.error(), g.file) +
                         "\n";
      // A bad pattern costs the group only its field hook; the file hook stored above still serves
      // loggers that match by name.
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      continue;
    }
    // Both routes share one file hook, so an entry that matches by name and by field is written
    // twice.
    hooks_by_fields_.push_back(std::make_shared<ByFieldsHook>(hook, std::move(*patterns)));
  }
}

// Runs in the constructor or under lock_, since FileFormatter changes the formatter cache. A group
// without a level takes info, warning and error entries.
HookPtr ByConfigLoggerFactory::MakeFileHook(const GroupConfig& g) {
  RotatingFileOptions w;
  w.filename = Join(cfg_.directory, g.file + ".log");
  w.max_size = g.max_size.value_or(0);
  w.max_backups = g.max_backups.value_or(0);
  w.max_age = g.max_age.value_or(0);
  w.megabyte = opts_.megabyte;
  w.clock = opts_.clock;
  return std::make_shared<FileHook>(std::make_shared<RotatingFileWriter>(std::move(w)),
                                    FileLevels(ParseLevelWord(g.level.value_or("info"))), FileFormatter(g));
}

FormatterPtr ByConfigLoggerFactory::FileFormatter(const GroupConfig& g) {
  bool mask = g.mask.value_or(false);
  std::string salt = g.mask_salt.value_or("");
  if (salt.empty()) salt = cfg_.builtin_mask_salt;
  // Groups with the same salt share a formatter object, which FileHook compares by address to
  // reuse a finished line. The key is built before the salt is moved away below.
  std::string key = mask ? "mask:" + salt : "plain";
  if (auto it = file_formatters_.find(key); it != file_formatters_.end()) return it->second;
  FormatterPtr line = std::make_shared<JsonFormatter>();
  if (mask) {
    line = std::make_shared<ProtectSensitiveJsonFormatter>(
        line, NewSensitiveProtecter(std::move(salt), MaskTiming{opts_.clock, opts_.sleeper}));
  }
  line = std::make_shared<CallerToFieldsFormatter>(line);
  file_formatters_.emplace(std::move(key), line);
  return line;
}

// Areas are compared as exact text, not as patterns.
bool ByConfigLoggerFactory::AreaAllowed(std::string_view area) const {
  if (cfg_.allow_files.empty()) return true;
  for (const auto& a : cfg_.allow_files)
    if (a == area) return true;
  return false;
}

FieldLoggerPtr ByConfigLoggerFactory::New(std::string_view name) {
  // Held for the whole call, as the area step may add to the groups, the hooks and the formatter
  // cache.
  std::lock_guard<std::mutex> lock(lock_);

  // The first matching entry wins, so the order of the configured loggers matters.
  const LoggerConfig* settings = &cfg_.default_logger;
  for (const auto& c : cfg_.loggers) {
    if (Match(c.name, name)) {
      settings = &c;
      break;
    }
  }

  if (name.find('/') != std::string_view::npos && !cfg_.directory.empty()) {
    auto parts = Split(name, '/');
    const std::string& area = parts[0];
    // "service/nfc" yields the area "service"; "default/x" and "/lead" yield none. The lookup in
    // file_hooks_ keeps a later "service/Access" from making a second hook for the same file.
    if (parts.size() >= 2 && !area.empty() && area != kNameDefault && !file_hooks_.contains(area) &&
        AreaAllowed(area)) {
      GroupConfig g;
      g.file = area;
      g.loggers = {area + "/*"};
      cfg_.FillGroup(g);
      file_hooks_.insert_or_assign(area, MakeFileHook(g));
      // Added before the hook loop below, so the logger that caused the group already writes to
      // it.
      cfg_.groups.push_back(std::move(g));
    }
  }

  StructuredOptions o;
  o.level = ParseLevelWord(settings->level.value_or("info"));
  o.report_caller = true;
  if (settings->std_out.value_or(false)) o.out = opts_.console;
  o.formatter = std::make_shared<CallerToFieldsFormatter>(std::make_shared<TextFormatter>(
      settings->force_color.value_or(false), opts_.console_is_terminal));
  // Hooks run in group order. They share the entry, so a masking group changes the message seen by
  // the groups after it.
  for (const auto& g : cfg_.groups) {
    if (!g.enable.value_or(true)) continue;
    auto it = file_hooks_.find(g.file);
    if (it == file_hooks_.end() || g.file == kNameDefault) continue;
    if (MatchArray(g.loggers, name)) o.hooks.push_back(it->second);
  }
  // Field hooks go to every logger whatever its name; the fields are checked when an entry fires.
  for (const auto& h : hooks_by_fields_) o.hooks.push_back(h);

  auto logger = std::make_shared<FieldLogger>(std::make_shared<StructuredLogger>(std::move(o)));
  return logger->WithField("logger", std::string(name));
}

Config ByConfigLoggerFactory::Snapshot() const {
  // New may be adding a group on another thread, so the copy is made under the lock.
  std::lock_guard<std::mutex> lock(lock_);
  return cfg_;
}

std::shared_ptr<ByConfigLoggerFactory> NewByConfigLoggerFactory(Config cfg, FactoryOptions options) {
  return std::make_shared<ByConfigLoggerFactory>(std::move(cfg), std::move(options));
}

namespace {

// Never destroyed: threads still running at exit make loggers after static
// destruction has begun.
LoggerFactoryPtr DefaultFactoryInstance() {
  static const auto* f = new LoggerFactoryPtr(std::make_shared<DefaultLoggerFactory>());
  return *f;
}

std::mutex& SlotMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Returns a reference to the slot itself, so callers hold SlotMutex while they read or assign it.
// Null stands for the default factory.
LoggerFactoryPtr& SubModuleSlot() {
  static auto* f = new LoggerFactoryPtr;
  return *f;
}

}  // namespace

FieldLoggerPtr New(std::string_view name) { return DefaultFactoryInstance()->New(name); }

FieldLoggerPtr NewForSubModule(std::string_view name) {
  LoggerFactoryPtr f;
  {
    // The lock covers only the copy of the pointer. That copy keeps the factory alive through New
    // even if another thread replaces it meanwhile.
    std::lock_guard<std::mutex> lock(SlotMutex());
    f = SubModuleSlot();
  }
  return (f ? f : DefaultFactoryInstance())->New(name);
}

void SetLoggerFactoryForSubModule(LoggerFactoryPtr factory) {
  std::lock_guard<std::mutex> lock(SlotMutex());
  SubModuleSlot() = std::move(factory);
}

Error InitFromConfigForSubModule(Config cfg, FactoryOptions options) {
  // Init works on this function's own copy and comes before the install, so a failure leaves the
  // current factory in place.
  if (Error err = cfg.Init()) return err;
  SetLoggerFactoryForSubModule(NewByConfigLoggerFactory(std::move(cfg), std::move(options)));
  return {};
}

}  // namespace lib::log::v2
