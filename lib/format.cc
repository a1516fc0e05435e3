/*
 * Turns typed values into text the way printf does. fmt_detail::Format walks the format string,
 * fills an FmtSpec from each directive and calls the next argument's type-erased function, which
 * leads to a FormatValue overload; Print does the same without a format string. The overloads
 * build the bare text for their type and leave the width to AppendPadded. Everything is appended
 * to the caller's string, and a missing verb or a wrong argument count shows up as a %! mark in
 * the text, not as an error.
 */
#include "lib/format.h"

#include <fmt/format.h>

#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace lib {

void AppendPadded(std::string& out, const FmtSpec& spec, std::string_view text) {
  // Width counts characters (UTF-8 code points), as the message texts expect.
  int len = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++len;
  // An unset width is -1 and pads nothing. With width 5, "é" (two bytes, one code point) gets four
  // fill characters.
  int pad = spec.width > len ? spec.width - len : 0;
  if (!spec.minus) out.append(pad, spec.zero ? '0' : ' ');
  out.append(text);
  if (spec.minus) out.append(pad, ' ');
}

namespace {

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The length is checked before the following bytes are read, so a sequence cut off by the end of
  // the text yields 0.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

void AppendHex(std::string& out, std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {
// Writes v/10^prec with its fraction, trailing zeros (and a bare point) dropped.
std::string FracText(uint64_t v, int prec, uint64_t* whole) {
  std::string frac;
  bool print = false;
  // Digits come off the low end, and none is kept before the first nonzero one. With v = 1500 and
  // prec = 3 they are 0, 0, 5: both zeros are skipped, the result is ".5" and whole is 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *whole = v;
  return print ? "." + frac : std::string();
}
}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Adding 1 before negating keeps the smallest int64_t from overflowing; for -5 this is -(-4) + 1
  // = 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    uint64_t whole;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      std::string f = FracText(u, 3, &whole);
      out = std::to_string(whole) + f + "\xC2\xB5s";
    } else {
      std::string f = FracText(u, 6, &whole);
      out = std::to_string(whole) + f + "ms";
    }
  } else {
    uint64_t secs;
    // 62.5 s gives ".5" and secs = 62, so the text starts as "2.5s" and grows leftwards to
    // "1m2.5s". Zero minutes are still written below an hour count, as in "3h0m1s", and hours do
    // not wrap into days.
    std::string f = FracText(u, 9, &secs);
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

void FormatValue(std::string& out, const FmtSpec& spec, bool v) {
  AppendPadded(out, spec, v ? "true" : "false");
}

namespace {
// Keeps sign and magnitude apart so that zeros can go between them: %05d of -12 has sign "-" and
// digits "12", pad is 5 - 3 = 2, and the result is "-0012". With the minus flag no zeros are
// added.
std::string IntText(const FmtSpec& spec, bool neg, unsigned long long mag) {
  std::string digits;
  switch (spec.verb) {
    case 'x': digits = fmt::format("{:x}", mag); break;
    case 'X': digits = fmt::format("{:X}", mag); break;
    case 'o': digits = fmt::format("{:o}", mag); break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    default: digits = std::to_string(mag); break;
  }
  if (spec.hash && (spec.verb == 'x' || spec.verb == 'X')) digits = (spec.verb == 'x' ? "0x" : "0X") + digits;
  std::string sign = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  if (spec.zero && !spec.minus && spec.width > 0) {
    int pad = spec.width - static_cast<int>(sign.size() + digits.size());
    if (pad > 0) digits.insert(0, pad, '0');
  }
  return sign + digits;
}
}  // namespace

void FormatValue(std::string& out, const FmtSpec& spec, long long v) {
  if (spec.verb == 'c') {
    std::string s;
    s += static_cast<char>(v);
    AppendPadded(out, spec, s);
    return;
  }
  bool neg = v < 0;
  // Negating as unsigned is defined for the smallest long long too, where -v would overflow.
  unsigned long long mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  FmtSpec plain = spec;
  plain.zero = false;
  AppendPadded(out, plain, IntText(spec, neg, mag));
}

void FormatValue(std::string& out, const FmtSpec& spec, unsigned long long v) {
  FmtSpec plain = spec;
  // IntText has already placed any zeros, so AppendPadded may add only blanks.
  plain.zero = false;
  AppendPadded(out, plain, IntText(spec, false, v));
}

void FormatValue(std::string& out, const FmtSpec& spec, double v) {
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v > 0 ? "+Inf" : "-Inf";
  } else {
    switch (spec.verb) {
      case 'f':
      case 'F': s = fmt::format("{:.{}f}", v, spec.prec < 0 ? 6 : spec.prec); break;
      case 'e': s = fmt::format("{:.{}e}", v, spec.prec < 0 ? 6 : spec.prec); break;
      case 'g':
        s = spec.prec < 0 ? fmt::format("{}", v) : fmt::format("{:.{}g}", v, spec.prec);
        break;
      default: {
        // Shortest digits that read back; exponent form when the exponent
        // is below -4 or at least 6 (%g with the shortest precision).
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string sci(buf, r.ptr);
        int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
        // 100000.0 is "1e+05", exponent 5, and is written again as "100000"; 1e6 has exponent 6
        // and stays "1e+06". The limits also keep the fixed form short enough for buf.
        if (exp < -4 || exp >= 6) {
          s = sci;
        } else {
          r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
          s.assign(buf, r.ptr);
        }
      }
    }
    if (spec.plus && v >= 0) s = "+" + s;
  }
  AppendPadded(out, spec, s);
}

void FormatValue(std::string& out, const FmtSpec& spec, std::string_view v) {
  switch (spec.verb) {
    case 'q': AppendPadded(out, spec, Quote(v)); return;
    case 'x':
    case 'X': {
      std::string h;
      AppendHex(h, v, spec.verb == 'X');
      AppendPadded(out, spec, h);
      return;
    }
    default:
      // An unset precision (-1) keeps the whole text; otherwise at most prec bytes remain, so %.3s
      // of "abcdef" gives "abc".
      if (spec.prec >= 0 && static_cast<size_t>(spec.prec) < v.size()) v = v.substr(0, spec.prec);
      AppendPadded(out, spec, v);
  }
}

// An empty error is handled first because node() is dereferenced next. The node may write the text
// itself and return true from FormatTo; if it declines, %+v uses Detailed(), and all else formats
// Text() as a string, so %q and %x work on it.
void FormatValue(std::string& out, const FmtSpec& spec, const Error& v) {
  if (!v) {
    AppendPadded(out, spec, "<nil>");
    return;
  }
  if (v.node()->FormatTo(out, spec)) return;
  if (spec.verb == 'v' && spec.plus) {
    AppendPadded(out, spec, v.Detailed());
    return;
  }
  FormatValue(out, spec, std::string_view(v.Text()));
}

void FormatValue(std::string& out, const FmtSpec& spec, std::nullptr_t) {
  AppendPadded(out, spec, "<nil>");
}

namespace fmt_detail {

std::string Format(std::string_view f, const Arg* args, size_t n) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // Flags may come in any order. A leading 0 is taken as a flag, so %05d sets zero and then
    // reads width 5.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+') spec.plus = true;
      else if (c == '#') spec.hash = true;
      else if (c == '-') spec.minus = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // Starts from 0 instead of the unset -1, so "12" gives 1 and then 12.
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      spec.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        spec.prec = spec.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    args[argi].fn(out, spec, args[argi].p);
    ++argi;
  }
  // Also reached after a dangling % has ended the loop. Unused arguments are written in plain %v
  // form: Sprintf("%v", 1, 2) gives "1%!(EXTRA 2)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      args[k].fn(out, FmtSpec{}, args[k].p);
    }
    out += ')';
  }
  return out;
}

std::string Print(const Arg* args, const bool* is_text, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    // A blank goes only between two non-texts: "a", 1, 2, "b", "c" becomes "a1 2bc".
    if (k > 0 && !is_text[k] && !is_text[k - 1]) out += ' ';
    args[k].fn(out, FmtSpec{}, args[k].p);
  }
  return out;
}

}  // namespace fmt_detail
}  // namespace lib
