// The line-based formats: ini (sections in brackets), Java-style properties
// and dotenv. Their values are texts; dotted keys become sections.
#include <string>
#include <vector>

#include "lib/format.h"
#include "wrapper/prop/tree.h"

namespace wrapper::prop::detail {
namespace {

// Text after the last newline counts as a line even when empty, so "a\n" gives "a" and "". Blank
// lines stay in the list, which lets the parsers count their way to the line number in an error.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  // The bound is inclusive because from equals the size after a final newline, and substr accepts
  // that position.
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    std::string line(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The size check keeps a lone quote character from counting as both the opening and the closing
// one.
bool Quoted(const std::string& v, char q) { return v.size() >= 2 && v.front() == q && v.back() == q; }

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, uint32_t cp) {
  // Values below 0x80 take one byte, below 0x800 two, others three: 0xE9 becomes the bytes C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// A section name stays in force until the next header and is put before each key with a dot:
// "[http]" followed by "port=80" stores http.port. The first bad line fails the whole parse.
lib::Result<Node> ParseIni(std::string_view text) {
  Node root = Node::Map();
  std::string section;
  int n = 0;
  for (const auto& raw : SplitLines(text)) {
    ++n;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos)
        return lib::Fail(lib::Errorf("While parsing config: ini: line %d: unclosed section: %s", n, line));
      // Text after the closing bracket is ignored, and "[]" returns to keys without a prefix.
      section = Trim(std::string_view(line).substr(1, close - 1));
      continue;
    }
    size_t eq = line.find_first_of("=:");
    if (eq == std::string::npos)
      return lib::Fail(
          lib::Errorf("While parsing config: ini: line %d: key-value delimiter not found: %s", n, line));
    std::string key = Trim(std::string_view(line).substr(0, eq));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    // Testing for quotes first protects a ";" or "#" inside them from the comment search. One pair
    // is removed, and backslashes inside stay as written.
    if (Quoted(value, '"') || Quoted(value, '\'')) {
      value = value.substr(1, value.size() - 2);
    } else {
      // A comment after the value starts with a blank and ";" or "#".
      for (size_t i = 1; i < value.size(); ++i) {
        // "10;20 ;note" gives "10;20": the first ";" follows a digit and belongs to the value.
        if ((value[i] == ';' || value[i] == '#') && IsSpace(value[i - 1])) {
          value = Trim(std::string_view(value).substr(0, i));
          break;
        }
      }
    }
    if (key.empty()) continue;
    if (auto err = InsertPath(root, section.empty() ? key : section + "." + key, Node::Text(value)))
      return lib::Fail(lib::Wrapf(err, "While parsing config: ini: line %d", n));
  }
  return root;
}

// Works on logical lines: continuations are joined first, then the key is read up to an unescaped
// separator, and the rest is the value.
lib::Result<Node> ParseProperties(std::string_view text) {
  Node root = Node::Map();
  auto lines = SplitLines(text);
  for (size_t li = 0; li < lines.size(); ++li) {
    // Leading blanks go; a comment line starts with "#" or "!".
    std::string line = lines[li];
    size_t b = 0;
    while (b < line.size() && IsSpace(line[b])) ++b;
    line = line.substr(b);
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    // An odd number of trailing backslashes continues the line.
    auto continues = [](const std::string& s) {
      size_t k = 0;
      while (k < s.size() && s[s.size() - 1 - k] == '\\') ++k;
      // Two backslashes are one escaped backslash, so only an odd count leaves one over to join
      // the next line.
      return k % 2 == 1;
    };
    while (continues(line) && li + 1 < lines.size()) {
      line.pop_back();
      // Advancing li here keeps the outer loop from reading the joined line again. Since that line
      // skips the comment test, a leading "#" in it becomes part of the text.
      std::string next = lines[++li];
      size_t nb = 0;
      while (nb < next.size() && IsSpace(next[nb])) ++nb;
      line += next.substr(nb);
    }
    // On the last line there is nothing to join, so the leftover backslash is dropped.
    if (continues(line)) line.pop_back();

    std::string key, value;
    size_t i = 0;
    auto unescape = [&](std::string& out, size_t& at) {
      // Reads the character after the backslash unchecked; both callers first make sure that it
      // exists.
      char c = line[at + 1];
      at += 2;
      switch (c) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t cp = 0;
          size_t k = 0;
          for (; k < 4 && at + k < line.size() && std::isxdigit(static_cast<unsigned char>(line[at + k])); ++k)
            cp = cp * 16 + static_cast<uint32_t>(std::stoi(std::string(1, line[at + k]), nullptr, 16));
          at += k;
          AppendUtf8(out, cp);
          break;
        }
        default: out += c;
      }
    };
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        // An escaped separator joins the key here before the separator test sees it: "a\:b=1" has
        // the key "a:b".
        unescape(key, i);
        continue;
      }
      if (c == '=' || c == ':' || IsSpace(c)) break;
      key += c;
      ++i;
    }
    while (i < line.size() && IsSpace(line[i])) ++i;
    // At most one "=" or ":" is skipped, so "k==v" has the value "=v", while "k v" needs neither.
    if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
    while (i < line.size() && IsSpace(line[i])) ++i;
    // Blanks at the end of the value are kept, unlike in the other two formats.
    while (i < line.size()) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        unescape(value, i);
        continue;
      }
      value += line[i++];
    }
    if (key.empty()) continue;
    // For a joined line, li + 1 is the number of its last physical line.
    if (auto err = InsertPath(root, key, Node::Text(value)))
      return lib::Fail(lib::Wrapf(err, "While parsing config: properties: line %d", li + 1));
  }
  return root;
}

lib::Result<Node> ParseDotenv(std::string_view text) {
  Node root = Node::Map();
  int n = 0;
  for (const auto& raw : SplitLines(text)) {
    ++n;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // The blank after "export" is required, so "exported=1" keeps its full key.
    if (line.rfind("export", 0) == 0 && line.size() > 6 && IsSpace(line[6])) line = Trim(line.substr(6));
    size_t i = 0;
    while (i < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '.'))
      ++i;
    std::string key = line.substr(0, i);
    while (i < line.size() && IsSpace(line[i])) ++i;
    // A line without a key or a delimiter is an error here, not skipped.
    if (key.empty() || i >= line.size() || (line[i] != '=' && line[i] != ':'))
      return lib::Fail(lib::Errorf("While parsing config: dotenv: line %d: unexpected character: %s", n, line));
    ++i;
    std::string rest = Trim(std::string_view(line).substr(i));
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      char q = rest[0];
      size_t j = 1;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        char c = rest[j];
        if (c == q) {
          closed = true;
          break;
        }
        // Escapes count only within double quotes. Taking the next character here also keeps an
        // escaped quote from closing the value.
        if (q == '"' && c == '\\' && j + 1 < rest.size()) {
          char e = rest[++j];
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          continue;
        }
        value += c;
      }
      // A quoted value must close on its own line, since lines are read one by one.
      if (!closed)
        return lib::Fail(lib::Errorf("While parsing config: dotenv: line %d: unterminated quoted value", n));
      std::string tail = Trim(std::string_view(rest).substr(j + 1));
      if (!tail.empty() && tail[0] != '#')
        return lib::Fail(lib::Errorf("While parsing config: dotenv: line %d: unexpected character: %s", n, line));
    } else {
      // An unquoted "#" starts a comment only after a space: "a#b" stays whole and "a #b" gives
      // "a". Trimming has removed any space before a leading "#", hence the separate test that
      // makes "K=#x" an empty text.
      size_t hash = rest.find(" #");
      if (rest.rfind('#', 0) == 0) hash = 0;
      value = Trim(hash == std::string::npos ? rest : rest.substr(0, hash));
    }
    if (auto err = InsertPath(root, key, Node::Text(value)))
      return lib::Fail(lib::Wrapf(err, "While parsing config: dotenv: line %d", n));
  }
  return root;
}

}  // namespace wrapper::prop::detail
