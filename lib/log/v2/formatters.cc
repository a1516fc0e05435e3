/*
 * Builds the text of a log line from an entry, as console text or as a JSON object, with the
 * fields in key order. Both formatters read the entry through a LineFields view, which moves
 * clashing fields out of the way of the line's own keys, and then append piece by piece to a
 * string. The view points into the entry, so the entry must not change while a line is being
 * built. The two wrapping formatters change the entry first and then hand it, with the same output
 * buffer, to the formatter they hold.
 */
#include "lib/log/v2/formatters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/ascii.h"
#include "lib/format.h"
#include "lib/json_text.h"
#include "lib/log/v2/time_format.h"

namespace lib::log::v2 {
namespace {

bool IsPlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// One character outside the plain set sends the whole value through Quote, so a=b is quoted while
// a-b.c stays bare. An empty value has no such character and is written as nothing after the "=".
void AppendTextValue(std::string& out, const std::string& text) {
  bool quote = false;
  for (char c : text) {
    if (!IsPlainChar(c)) {
      quote = true;
      break;
    }
  }
  out += quote ? Quote(text) : text;
}

// Number of UTF-8 code points, for padding like a character-counting printf.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes C3 A9
  // count as one.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The fields of one line in name order, read in place from the entry: a field
// named like one of the line's fixed keys appears as "fields.<name>" (and
// replaces a field of that name); the fixed keys are added by the formatter.
class LineFields {
 public:
  // A null value marks a key added through Add. TextFormatter adds none, which is why it may
  // dereference value without asking.
  struct Item {
    std::string_view key;
    const FieldValue* value;  // null: the text below
    std::string_view text;
  };

  LineFields(const EntryFields& data, std::initializer_list<std::string_view> fixed) {
    items_.reserve(data.size() + 6);
    renamed_.reserve(fixed.size());
    data.ForEach([&](std::string_view k, const FieldValue& v) {
      for (std::string_view f : fixed) {
        if (k == f) {
          renamed_.push_back("fields." + std::string(k));
          moved_.push_back(&v);
          return;
        }
      }
      items_.push_back({k, &v, {}});
    });
    if (renamed_.empty()) return;
    // Views into renamed_ are taken only here, after the last string was added; a later push_back
    // could move the strings and leave the keys dangling.
    for (size_t i = 0; i < renamed_.size(); ++i) {
      // The erase has to come before the push, because the new item carries the very key being
      // erased.
      std::erase_if(items_, [&](const Item& it) { return it.key == renamed_[i]; });
      items_.push_back({renamed_[i], moved_[i], {}});
    }
    sorted_ = false;
  }

  // A fixed key of the line; `only_if_absent` leaves a field of that name in place.
  void Add(std::string_view key, std::string_view text, bool only_if_absent = false) {
    if (only_if_absent) {
      for (const Item& it : items_)
        if (it.key == key) return;
    }
    items_.push_back({key, nullptr, text});
    sorted_ = false;
  }

  const std::vector<Item>& Sorted() {
    if (!sorted_) {
      std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
      sorted_ = true;
    }
    return items_;
  }

 private:
  std::vector<Item> items_;
  std::vector<std::string> renamed_;  // reserved up front: items point into it
  std::vector<const FieldValue*> moved_;
  // Starting as true relies on ForEach visiting the fields in key order: with no clash and no Add,
  // Sorted returns them as they came.
  bool sorted_ = true;
};

// ANSI foreground colours: 37 white, 33 yellow, 31 red, 36 cyan. kInfo has no case of its own and
// takes the default.
int LevelColor(Level l) {
  switch (l) {
    case Level::kDebug:
    case Level::kTrace: return 37;
    case Level::kWarning: return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic: return 31;
    default: return 36;
  }
}

void AppendJsonNumber(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    // JSON has no such numbers; keep the line valid.
    AppendJsonString(out, ToText(d));
    return;
  }
  double a = std::fabs(d);
  char buf[64];
  // Fixed notation is kept to magnitudes from 1e-6 up to 1e21, which also keeps it within buf:
  // 1e300 written out would need 301 digits. Zero is excluded because it would pass the "too
  // small" test.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // 1e-07 -> 1e-7
    size_t n = s.size();
    // to_chars writes at least two exponent digits. Only negative exponents need the cut, since
    // positive ones start at 21; in 1e-10 the digit tested is "1", so nothing is removed.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void AppendJsonValue(std::string& out, const FieldValue& v) {
  struct V {
    std::string& out;
    void operator()(const std::string& s) const { AppendJsonString(out, s); }
    // Integers do not go through double, so values beyond 2^53 keep all their digits.
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(double d) const { AppendJsonNumber(out, d); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
  };
  std::visit(V{out}, v);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  lib::AppendJsonString(out, s, kJsonEscapeHTML | kJsonEscapeLineSeparators);
}

bool TextFormatter::Colored() const {
  if (force_colors_) return true;
  std::call_once(once_, [this] { terminal_ = is_terminal_ && is_terminal_(); });
  return terminal_;
}

Result<std::string> TextFormatter::Format(Entry& entry) const {
  LineFields fields(entry.data, {"time", "msg", "level"});
  const auto& data = fields.Sorted();
  std::string stamp = ConsoleStamp(entry.time);
  std::string out;
  if (Colored()) {
    int color = LevelColor(entry.level);
    // Four letters at most, so "warning" becomes WARN and "debug" becomes DEBU.
    std::string word = lib::UpperAscii(LevelWord(entry.level)).substr(0, 4);
    std::string msg = entry.message;
    // Works on a copy, so the entry keeps its newline; left in, it would push the fields onto a
    // second line.
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    out += "\x1b[" + std::to_string(color) + "m" + word + "\x1b[0m[" + stamp + "] " + msg;
    // Pads short messages to 44 code points so that the fields line up: "hi" gets 42 blanks, a
    // message of 44 or more gets none.
    for (size_t n = CodePoints(msg); n < 44; ++n) out += ' ';
    out += ' ';
    for (const auto& f : data) {
      out += " \x1b[" + std::to_string(color) + "m";
      out += f.key;
      out += "\x1b[0m=";
      AppendTextValue(out, FieldText(*f.value));
    }
    out += '\n';
    return out;
  }
  out += "time=";
  AppendTextValue(out, stamp);
  out += " level=";
  AppendTextValue(out, std::string(LevelWord(entry.level)));
  if (!entry.message.empty()) {
    out += " msg=";
    AppendTextValue(out, entry.message);
  }
  for (const auto& f : data) {
    out += ' ';
    out += f.key;
    out += '=';
    AppendTextValue(out, FieldText(*f.value));
  }
  out += '\n';
  return out;
}

Result<std::string> BufferFormatter::Format(Entry& entry) const {
  std::string out;
  if (Error err = FormatInto(entry, out)) return lib::Fail(err);
  return out;
}

// The fallback goes through a temporary string, so out is untouched when Format fails.
Error FormatInto(const Formatter& f, Entry& entry, std::string& out) {
  if (const auto* b = dynamic_cast<const BufferFormatter*>(&f)) return b->FormatInto(entry, out);
  auto line = f.Format(entry);
  if (!line) return line.error();
  out.append(*line);
  return {};
}

Error JsonFormatter::FormatInto(Entry& entry, std::string& out) const {
  // The view keeps only a pointer to this text, so it has to live until the line is written.
  const std::string stamp = Rfc3339Nano(entry.time);
  LineFields fields(entry.data, {"@timestamp", "message", "level"});
  fields.Add("@version", "1", true);
  fields.Add("type", "log", true);
  fields.Add("@timestamp", stamp);
  fields.Add("message", entry.message);
  fields.Add("level", LevelWord(entry.level));
  out.reserve(out.size() + 256 + entry.message.size());
  out += '{';
  bool first = true;
  for (const auto& f : fields.Sorted()) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, f.key);
    out += ':';
    if (f.value) AppendJsonValue(out, *f.value);
    else AppendJsonString(out, f.text);
  }
  out += "}\n";
  return {};
}

// Cuts the text down in three steps: the trailing template argument list, the parameters, then all
// before the last blank or "::" outside template brackets. "void ns::Class::Method(int) const"
// becomes "void ns::Class::Method"; the blank moves start behind "void", and the last "::" leaves
// "Method".
std::string ShortFunctionName(std::string_view s) {
  size_t with = s.find(" [with ");
  if (with != std::string_view::npos && !s.empty() && s.back() == ']') s = s.substr(0, with);
  // Find the parameter list: the first "(" outside template brackets and
  // outside an operator's own name.
  int depth = 0;
  size_t params = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 8, "operator") == 0 && (i == 0 || s[i - 1] == ':' || s[i - 1] == ' ')) {
      size_t j = i + 8;
      // The call operator's own "()" is skipped so that the next "(" is taken as the parameter
      // list. Skipping other operator names keeps the "<<" of operator<< from raising depth.
      if (s.compare(j, 2, "()") == 0) {
        j += 2;
      } else {
        while (j < s.size() && s[j] != '(') ++j;
      }
      i = j - 1;
      continue;
    }
    char c = s[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      params = i;
      break;
    }
  }
  std::string_view name = params == std::string_view::npos ? s : s.substr(0, params);
  // The return type ends at the last blank outside template brackets.
  depth = 0;
  size_t start = 0;
  size_t last_sep = std::string_view::npos;
  // A blank resets last_sep, so a "::" in the return type does not count. The blank inside
  // "operator bool" belongs to the name and is passed over.
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0 && c == ' ' && name.compare(i + 1, 8, "operator") != 0 &&
             (i < 8 || name.compare(i - 8, 8, "operator") != 0))
      start = i + 1, last_sep = std::string_view::npos;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':')
      last_sep = i + 2, ++i;
  }
  if (last_sep != std::string_view::npos && last_sep > start) start = last_sep;
  std::string_view out = name.substr(start);
  // Text that begins with "(" leaves an empty name; the signature is returned instead.
  return out.empty() ? std::string(s) : std::string(out);
}

std::string CallerText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string out(file);
  out += ':';
  out += std::to_string(loc.line());
  out += '#';
  out += ShortFunctionName(loc.function_name());
  return out;
}

namespace {
void CallerToField(Entry& entry) {
  // Clearing the caller means that a second pass over the same entry leaves the field as it is.
  if (entry.caller) {
    entry.data.insert_or_assign("caller", CallerText(*entry.caller));
    entry.caller.reset();
  }
}
}  // namespace

Error CallerToFieldsFormatter::FormatInto(Entry& entry, std::string& out) const {
  CallerToField(entry);
  // The v2:: is needed: unqualified, the name would find the two-argument member and hide the free
  // function.
  return v2::FormatInto(*f_, entry, out);
}

Error AddFieldsFormatter::FormatInto(Entry& entry, std::string& out) const {
  // The fields stay in the entry after formatting, and a fixed field wins over one of the same
  // name.
  for (const auto& [k, v] : fields_) entry.data.insert_or_assign(k, v);
  return v2::FormatInto(*f_, entry, out);
}

}  // namespace lib::log::v2
