/*
 * Turns the bus's messages and their fields into single text lines for a service logger. Errors go
 * out as warnings and the other three kinds share one debug path.
 */
#include "internal/event/models/logger.h"

namespace event::models {

// Nothing is escaped: a field a with the value "1 b:2" prints as map[a:1 b:2], just like two
// fields a and b.
std::string FormatFields(const LogFields& fields) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

void WrapperLogger::Error(std::string_view msg, const lib::Error& err, const LogFields& fields) const {
  // The level is checked before the text is built, so a dropped line costs no formatting.
  if (!l_->Enabled(lib::log::Level::kWarning)) return;
  std::string line(msg);
  line += " err: ";
  line += err.Text();
  line += " fields: ";
  line += FormatFields(fields);
  l_->Log(lib::log::Level::kWarning, std::move(line));
}

namespace {
void debugLine(const lib::log::Logger& l, std::string_view msg, const LogFields& fields) {
  if (!l.Enabled(lib::log::Level::kDebug)) return;
  std::string line(msg);
  line += " fields: ";
  line += FormatFields(fields);
  l.Log(lib::log::Level::kDebug, std::move(line));
}
}  // namespace

void WrapperLogger::Info(std::string_view msg, const LogFields& fields) const { debugLine(*l_, msg, fields); }
void WrapperLogger::Debug(std::string_view msg, const LogFields& fields) const { debugLine(*l_, msg, fields); }
void WrapperLogger::Trace(std::string_view msg, const LogFields& fields) const { debugLine(*l_, msg, fields); }

// The new adapter shares this one's logger, so both write under the same name and level.
LoggerAdapterPtr WrapperLogger::With(const LogFields&) const { return std::make_shared<WrapperLogger>(l_); }

bool WrapperLogger::DebugEnabled() const { return l_->Enabled(lib::log::Level::kDebug); }

LoggerAdapterPtr NewWrapperLogger(std::string_view name) {
  return std::make_shared<WrapperLogger>(lib::log::NewForSubModule(name));
}

}  // namespace event::models
