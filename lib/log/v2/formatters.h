// Line formatters: the console text line, the JSON line of the log files, and
// the wrappers that move the caller into a field or add fixed fields.
#pragma once

#include <functional>
#include <mutex>

#include "lib/log/v2/entry.h"

namespace lib::log::v2 {

// A formatter that appends its line to a buffer the caller keeps and reuses.
class BufferFormatter : public Formatter {
 public:
  virtual Error FormatInto(Entry& entry, std::string& out) const = 0;
  Result<std::string> Format(Entry& entry) const override;
};
// FormatInto of f when it is a BufferFormatter, else its Format appended.
Error FormatInto(const Formatter& f, Entry& entry, std::string& out);

// The console line. Coloured when colours are forced or standard output is a
// terminal (asked once, at the first line), else key=value pairs.
class TextFormatter final : public Formatter {
 public:
  explicit TextFormatter(bool force_colors, std::function<bool()> is_terminal = StdoutIsTerminal)
      : force_colors_(force_colors), is_terminal_(std::move(is_terminal)) {}
  Result<std::string> Format(Entry& entry) const override;

 private:
  bool Colored() const;
  bool force_colors_;
  std::function<bool()> is_terminal_;
  mutable std::once_flag once_;
  mutable bool terminal_ = false;
};

// One JSON object per line, keys sorted, with "@timestamp", "@version" "1",
// "type" "log", "message", "level" and the entry's fields.
class JsonFormatter final : public BufferFormatter {
 public:
  Error FormatInto(Entry& entry, std::string& out) const override;
};

// Moves the entry's caller into the field "caller" ("file.cc:42#Function").
class CallerToFieldsFormatter final : public BufferFormatter {
 public:
  explicit CallerToFieldsFormatter(FormatterPtr f) : f_(std::move(f)) {}
  Error FormatInto(Entry& entry, std::string& out) const override;

 private:
  FormatterPtr f_;
};

// Copies fixed fields into the entry before formatting.
class AddFieldsFormatter final : public BufferFormatter {
 public:
  AddFieldsFormatter(FormatterPtr f, Fields fields) : f_(std::move(f)), fields_(std::move(fields)) {}
  Error FormatInto(Entry& entry, std::string& out) const override;

 private:
  FormatterPtr f_;
  Fields fields_;
};

// The caller text: the file name without directories, ":", the line, "#", and
// the function's own name (no namespaces, classes, return type or parameters).
std::string CallerText(const std::source_location& loc);
// The unqualified name of a function from its full signature text.
std::string ShortFunctionName(std::string_view signature);
// A JSON string literal (lib::AppendJsonString); "<", ">", "&" and the line
// separators are written as unicode escapes.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace lib::log::v2
