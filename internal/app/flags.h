// The command line: single- or double-dash flags, "name value" or "name=value",
// bare booleans. Unknown flags and bad values are errors.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/result.h"

namespace app {

class FlagSet {
 public:
  explicit FlagSet(std::string usage) : usage_(std::move(usage)) {}

  void String(std::string name, std::string def, std::string usage);
  void Int(std::string name, int def, std::string usage);
  void Bool(std::string name, bool def, std::string usage);

  // Parses the arguments after the program name. Flags end at "--" or at the
  // first argument that is not a flag. -h, -help and --help set help().
  lib::Error Parse(const std::vector<std::string>& args);

  std::string GetString(const std::string& name) const;
  int GetInt(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  bool help() const { return help_; }
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string value;
    std::string def;
  };
  lib::Error Set(const std::string& name, Flag& f, const std::string& value);

  std::string usage_;
  std::map<std::string, Flag> flags_;
  bool help_ = false;
};

}  // namespace app
