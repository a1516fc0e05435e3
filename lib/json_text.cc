#include "lib/json_text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace lib {

namespace {
// Length of the valid UTF-8 sequence at s[i] (no overlongs, surrogates or
// values above U+10FFFF), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) return 0;
  return n;
}
}  // namespace

namespace {

enum ByteClass : unsigned char { kByteAsIs, kByteEscaped, kByteHtml, kByteHigh };

// What each byte needs: nothing, an escape, an escape when HTML is asked,
// or a check of the UTF-8 sequence it starts.
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kByteEscaped;
  t['"'] = t['\\'] = kByteEscaped;
  t['<'] = t['>'] = t['&'] = kByteHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kByteHigh;
  return t;
}();

// The escape of an ASCII byte of class kByteEscaped or kByteHtml.
std::string_view EscapeOf(unsigned char c) {
  struct Table {
    char text[128][7];
    unsigned char len[128];
  };
  static const Table table = [] {
    static constexpr char kHex[] = "0123456789abcdef";
    Table made{};
    for (int b = 0; b < 128; ++b) {
      char* o = made.text[b];
      const char shortForm = b == '"' ? '"' : b == '\\' ? '\\' : b == '\n' ? 'n' : b == '\r' ? 'r' : b == '\t' ? 't' : 0;
      if (shortForm) {
        o[0] = '\\';
        o[1] = shortForm;
        made.len[b] = 2;
      } else {
        const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        for (int k = 0; k < 6; ++k) o[k] = u[k];
        made.len[b] = 6;
      }
    }
    return made;
  }();
  return {table.text[c], table.len[c]};
}

uint64_t Load8(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether any byte of v is a control byte, '"', '\\', a byte of a UTF-8
// sequence or, with html, '<', '>' or '&' (the bytes kClass does not pass).
bool NeedsLook(uint64_t v, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Bytes below 0x20, bytes from 0x80 (the high bit itself), '"' and '\\'.
  uint64_t hit = ((v - kOnes * 0x20) & ~v) | v;
  hit |= zeroByte(v ^ (kOnes * '"')) | zeroByte(v ^ (kOnes * '\\'));
  if (html) hit |= zeroByte(v ^ (kOnes * '<')) | zeroByte(v ^ (kOnes * '>')) | zeroByte(v ^ (kOnes * '&'));
  return (hit & kHigh) != 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, unsigned escape) {
  const bool html = (escape & kJsonEscapeHTML) != 0;
  const bool separators = (escape & kJsonEscapeLineSeparators) != 0;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Bytes that need no escape, valid UTF-8 included, go in as whole runs:
  // [run, i) is the run not yet appended.
  size_t run = 0, i = 0;
  auto flush = [&] {
    if (i > run) out.append(s.data() + run, i - run);
  };
  while (i < n) {
    // Eight bytes at a time while none of them needs a look of its own.
    while (i + 8 <= n && !NeedsLook(Load8(p + i), html)) i += 8;
    if (i >= n) break;
    const unsigned char c = p[i];
    const unsigned char k = kClass[c];
    if (k == kByteAsIs || (k == kByteHtml && !html)) {
      ++i;
      continue;
    }
    if (k == kByteHigh) {
      const size_t len = Utf8Length(s, i);
      const bool separator = len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
      if (len != 0 && !(separators && separator)) {
        i += len;
        continue;
      }
      flush();
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += len;
      }
      run = i;
      continue;
    }
    flush();
    out += EscapeOf(c);
    run = ++i;
  }
  flush();
  out += '"';
}

void AppendJsonBase64(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t n = bytes.size();
  const size_t at = out.size();
  out.resize(at + 2 + (n + 2) / 3 * 4);
  char* o = out.data() + at;
  *o++ = '"';
  const uint8_t* in = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = kB64[v & 63];
  }
  if (const size_t rest = n - i; rest) {
    const uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  *o = '"';
}

}  // namespace lib
