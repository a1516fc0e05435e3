/*
 * Keeps a table of named command-line options as text and fills it from an argument list. Options
 * are registered first, because Parse rejects an unknown name. Parse splits each argument into
 * name and value, and Set checks the value and stores it in one fixed spelling, which the getters
 * rely on when they convert it back.
 */
#include "internal/app/flags.h"

#include <charconv>

#include "lib/format.h"

namespace app {

void FlagSet::String(std::string name, std::string def, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::kString, std::move(usage), def, def};
}

void FlagSet::Int(std::string name, int def, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::kInt, std::move(usage), std::to_string(def), std::to_string(def)};
}

void FlagSet::Bool(std::string name, bool def, std::string usage) {
  std::string v = def ? "true" : "false";
  flags_[std::move(name)] = Flag{Kind::kBool, std::move(usage), v, v};
}

namespace {
bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}
}  // namespace

lib::Error FlagSet::Set(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString: f.value = value; return {};
    case Kind::kInt: {
      int v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // Comparing p with the end rejects trailing text: "12ab" parses as 12 but stops early. A
      // number too large for int fails through ec.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty())
        return lib::Errorf("invalid value %q for flag -%s: parse error", value, name);
      f.value = std::to_string(v);
      return {};
    }
    case Kind::kBool: {
      bool b = false;
      if (!ParseBool(value, &b)) return lib::Errorf("invalid boolean value %q for -%s: parse error", value, name);
      // "T" or "1" is stored as "true", the only spelling GetBool accepts.
      f.value = b ? "true" : "false";
      return {};
    }
  }
  return {};
}

// Stops without an error at "--" or at the first argument that is not an option. Values set before
// an error stay set.
lib::Error FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return lib::Errorf("bad flag syntax: %s", a);
    std::string name = body, value;
    bool has_value = false;
    // Splits at the first "=", so "-a=b=c" gives "a" the value "b=c", and "-a=" gives it an empty
    // one.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        help_ = true;
        continue;
      }
      return lib::Errorf("flag provided but not defined: -%s", name);
    }
    Flag& f = it->second;
    if (!has_value) {
      // A bool does not take the next argument: "-x false" sets x to true and then stops at
      // "false".
      if (f.kind == Kind::kBool) {
        value = "true";
      } else {
        if (i + 1 >= args.size()) return lib::Errorf("flag needs an argument: -%s", name);
        // Taken as it stands, even with a leading dash, so "-n -5" works.
        value = args[++i];
      }
    }
    if (auto err = Set(name, f, value)) return err;
  }
  return {};
}

std::string FlagSet::GetString(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

// Meant for options registered with Int; std::stoi throws on text that is not a number.
int FlagSet::GetInt(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? 0 : std::stoi(it->second.value);
}

bool FlagSet::GetBool(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.value == "true";
}

std::string FlagSet::Usage() const {
  std::string out = usage_ + "\n\nOptions:\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::kString) out += " value";
    if (f.kind == Kind::kInt) out += " value";
    out += "\t" + f.usage;
    if (f.kind != Kind::kBool || f.def == "true") out += " (default: " + f.def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace app
