/*
 * Turns YAML text into a Config and completes it for use. ReadConfigFromFile loads the text and
 * passes it to ParseConfig, which records what was written and leaves absent values unset. Init is
 * a separate, later step, and a caller can still change the directory or the salt before it. Init
 * resolves each missing setting in order: the entry itself, then the last entry named "default",
 * then the built-in settings.
 */
#include "lib/log/v2/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/format.h"

namespace lib::log::v2 {
namespace {

// Text made of blanks alone gives an empty result. Without the early return, substr would throw on
// a start of npos.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Asks whether a value is present, not whether it is nonzero, so a written 0 or false survives:
// max_size 0 stays 0 beside a default of 7.
template <class T>
void Fill(std::optional<T>& v, const std::optional<T>& from) {
  if (!v) v = from;
}

// A missing or empty text counts as not set.
void FillText(std::optional<std::string>& v, const std::optional<std::string>& from) {
  if (!v || v->empty()) v = from;
}

// A missing key and a key written without a value, as in "level:", are treated alike.
bool Absent(const YAML::Node& n) { return !n || n.IsNull(); }

// Leaves out untouched when the key is absent or the conversion fails, so an empty optional keeps
// meaning "not given" until Init. Marks count lines from 0, hence the + 1 in the messages.
template <class T>
Error ReadScalar(const YAML::Node& parent, const char* key, std::optional<T>& out) {
  YAML::Node n = parent[key];
  if (Absent(n)) return {};
  if (!n.IsScalar()) return Errorf("yaml: line %d: %s must be a scalar", n.Mark().line + 1, key);
  try {
    out = n.as<T>();
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: line %d: cannot read %s from %q", n.Mark().line + 1, key, n.Scalar());
  }
  return {};
}

// Unlike ReadScalar, this also writes out when the key is absent, making it empty.
Error ReadText(const YAML::Node& parent, const char* key, std::string& out) {
  std::optional<std::string> v;
  if (Error err = ReadScalar(parent, key, v)) return err;
  out = v.value_or("");
  return {};
}

Error ReadList(const YAML::Node& parent, const char* key, std::vector<std::string>& out) {
  YAML::Node n = parent[key];
  if (Absent(n)) return {};
  if (!n.IsSequence()) return Errorf("yaml: line %d: %s must be a list", n.Mark().line + 1, key);
  for (const auto& item : n) {
    // An item without a value keeps its place as an empty text: [a, ~, b] gives three items.
    if (Absent(item)) {
      out.emplace_back();
      continue;
    }
    if (!item.IsScalar())
      return Errorf("yaml: line %d: items of %s must be texts", item.Mark().line + 1, key);
    // Scalar() is the text as written, so an unquoted 7 or true is accepted and stays "7" or
    // "true".
    out.push_back(item.Scalar());
  }
  return {};
}

Error ReadLogger(const YAML::Node& n, LoggerConfig& c) {
  // Has to come before the key lookups: looking up a key in a scalar node throws, and the error
  // would lose this wording.
  if (!n.IsMap()) return Errorf("yaml: line %d: a logger must be a mapping", n.Mark().line + 1);
  if (Error err = ReadText(n, "name", c.name)) return err;
  if (Error err = ReadScalar(n, "level", c.level)) return err;
  if (Error err = ReadScalar(n, "std", c.std_out)) return err;
  return ReadScalar(n, "force_color", c.force_color);
}

Error ReadGroup(const YAML::Node& n, GroupConfig& g) {
  if (!n.IsMap()) return Errorf("yaml: line %d: a group must be a mapping", n.Mark().line + 1);
  if (Error err = ReadText(n, "file", g.file)) return err;
  if (Error err = ReadScalar(n, "enable", g.enable)) return err;
  if (Error err = ReadScalar(n, "level", g.level)) return err;
  if (Error err = ReadScalar(n, "max_size", g.max_size)) return err;
  if (Error err = ReadScalar(n, "max_backups", g.max_backups)) return err;
  if (Error err = ReadScalar(n, "max_age", g.max_age)) return err;
  if (Error err = ReadScalar(n, "mask", g.mask)) return err;
  if (Error err = ReadScalar(n, "mask_salt", g.mask_salt)) return err;
  if (Error err = ReadList(n, "loggers", g.loggers)) return err;
  return ReadList(n, "fields", g.fields);
}

}  // namespace

LoggerConfig BuiltinLoggerDefaults() {
  LoggerConfig c;
  c.name = std::string(kNameDefault);
  c.level = "info";
  c.std_out = false;
  c.force_color = false;
  return c;
}

GroupConfig BuiltinGroupDefaults(std::string salt) {
  GroupConfig g;
  g.file = std::string(kNameDefault);
  g.enable = true;
  g.level = "info";
  g.max_size = 7;
  g.max_backups = 7;
  g.max_age = 7;
  g.mask = false;
  g.mask_salt = std::move(salt);
  g.loggers = {"*"};
  return g;
}

// Neither file nor fields is filled, as both belong to the group itself. An empty loggers list
// counts as missing and takes the default patterns.
void Config::FillGroup(GroupConfig& g) const {
  FillText(g.level, default_group.level);
  Fill(g.max_size, default_group.max_size);
  Fill(g.max_backups, default_group.max_backups);
  Fill(g.max_age, default_group.max_age);
  Fill(g.mask, default_group.mask);
  FillText(g.mask_salt, default_group.mask_salt);
  Fill(g.enable, default_group.enable);
  if (g.loggers.empty()) g.loggers = default_group.loggers;
}

Error Config::Init() {
  if (directory.empty()) return NewError("log directory is empty");

  std::erase_if(loggers, [](const LoggerConfig& c) { return c.name.empty(); });
  const LoggerConfig builtin_logger = BuiltinLoggerDefaults();
  // Stands when no entry is named "default".
  default_logger = builtin_logger;
  // A match replaces default_logger whole, so the last "default" wins and nothing is merged from
  // earlier ones. With level "warning" in the first and just std true in the second, the defaults
  // become std true and level "info". Trimming first lets " default " match too.
  for (auto& c : loggers) {
    c.name = Trim(c.name);
    if (c.name == kNameDefault) default_logger = c;
  }
  // The defaults must be complete before the next loop copies from them, or a value missing in
  // both places would stay unset.
  FillText(default_logger.level, builtin_logger.level);
  Fill(default_logger.std_out, builtin_logger.std_out);
  Fill(default_logger.force_color, builtin_logger.force_color);
  for (auto& c : loggers) {
    FillText(c.level, default_logger.level);
    Fill(c.std_out, default_logger.std_out);
    Fill(c.force_color, default_logger.force_color);
  }

  std::erase_if(groups, [](const GroupConfig& g) { return g.file.empty(); });
  // Built from this object's salt, so a replacement of builtin_mask_salt counts only when made
  // before Init.
  const GroupConfig builtin_group = BuiltinGroupDefaults(builtin_mask_salt);
  default_group = builtin_group;
  for (auto& g : groups) {
    g.file = Trim(g.file);
    if (g.file == kNameDefault) default_group = g;
  }
  FillText(default_group.level, builtin_group.level);
  Fill(default_group.max_size, builtin_group.max_size);
  Fill(default_group.max_backups, builtin_group.max_backups);
  Fill(default_group.max_age, builtin_group.max_age);
  Fill(default_group.mask, builtin_group.mask);
  FillText(default_group.mask_salt, builtin_group.mask_salt);
  Fill(default_group.enable, builtin_group.enable);
  if (default_group.loggers.empty()) default_group.loggers = builtin_group.loggers;
  // The entries named "default" are still in groups and are filled like the rest. An earlier one
  // keeps its own values and takes the others from the last.
  for (auto& g : groups) FillGroup(g);
  return {};
}

Result<Config> ParseConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(NewError(std::string("yaml: ") + e.what()));
  }
  Config cfg;
  // Empty text loads as a null node and gives a Config with nothing set, which is no error here;
  // Init then rejects it unless a directory has been supplied.
  if (Absent(root)) return cfg;
  if (!root.IsMap()) return Fail(NewError("yaml: the logger configuration must be a mapping"));
  // ReadScalar reports failed conversions itself. This catches what else the YAML library throws
  // while the nodes are walked, so callers see a failed Result and no exception.
  try {
    if (Error err = ReadText(root, "directory", cfg.directory)) return Fail(err);
    if (YAML::Node n = root["loggers"]; !Absent(n)) {
      if (!n.IsSequence()) return Fail(NewError("yaml: loggers must be a list"));
      for (const auto& item : n) {
        LoggerConfig c;
        // The first bad entry fails the whole parse, so a caller never gets a partly read
        // configuration.
        if (Error err = ReadLogger(item, c)) return Fail(err);
        cfg.loggers.push_back(std::move(c));
      }
    }
    if (YAML::Node n = root["groups"]; !Absent(n)) {
      if (!n.IsSequence()) return Fail(NewError("yaml: groups must be a list"));
      for (const auto& item : n) {
        GroupConfig g;
        if (Error err = ReadGroup(item, g)) return Fail(err);
        cfg.groups.push_back(std::move(g));
      }
    }
    if (Error err = ReadList(root, "allow_files", cfg.allow_files)) return Fail(err);
  } catch (const YAML::Exception& e) {
    return Fail(NewError(std::string("yaml: ") + e.what()));
  }
  return cfg;
}

Result<Config> ReadConfigFromFile(const std::string& filename) {
  // Binary mode hands the bytes to the parser without newline translation.
  std::ifstream in(filename, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", filename, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: %s", filename, std::strerror(errno)));
  return ParseConfig(ss.str());
}

}  // namespace lib::log::v2
