/*
 * Re-indents JSON in one pass, tracking only nesting depth and whether it is inside a string. It
 * does not validate: brackets must balance. For example, {"a":[1]} becomes five lines, with 1
 * indented by two blanks.
 */
#include "lib/utils/json.h"

namespace lib::utils {

std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth), ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (in_string) {
      out += c;
      // Copies the escaped character along with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket aligns with the line that opened
        // it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace lib::utils
