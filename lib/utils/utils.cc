/*
 * Helpers over OpenSSL's digest and random generator, with the text forms built on them. Md5String
 * and NewUUID pass raw bytes through HexEncode. NewUUID, and RandomLetters by default, draw from
 * RandomBytes, and a failed draw comes back as an error with no partial text.
 */
#include "lib/utils/utils.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>

namespace lib::utils {
namespace {

// Takes the oldest entry of the thread's OpenSSL error queue and clears the rest, so that
// leftovers are not taken for the cause of a later failure.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "random source failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

std::array<uint8_t, 16> Md5(std::string_view data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string Md5String(std::string_view data) {
  auto d = Md5(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return Fail(NewError(OpenSSLError()));
  }
  return out;
}

Result<std::string> RandomLetters(size_t n, const RandomSource& source) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  out.reserve(n);
  // A draw of 32 bytes yields 26 letters on average (32 * 208 / 256), so longer texts take several
  // draws.
  while (out.size() < n) {
    auto buf = source ? source(32) : RandomBytes(32);
    if (!buf) return Fail(buf.error());
    for (uint8_t b : *buf) {
      // 208 = 4 * 52: rejecting the rest keeps every letter equally likely.
      if (b < 208 && out.size() < n) out.push_back(kLetters[b % 52]);
    }
  }
  return out;
}

Result<std::string> NewUUID() {
  auto raw = RandomBytes(16);
  if (!raw) return Fail(Wrap(raw.error(), "new id failed"));
  auto& b = *raw;
  // Only the top bits change: 0x9c in byte 6 becomes 0x4c, 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

void StdLog(std::FILE* out, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // Built whole and written with one call: stdio locks the stream per call, so pieces from several
  // threads could mix.
  std::string line(stamp);
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace lib::utils
