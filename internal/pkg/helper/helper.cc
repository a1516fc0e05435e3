/*
 * Collects small stateless helpers: hashing, masking, string sets, user-agent parsing, schedule
 * text and paging. The masking functions index a string by code point first, so a cut does not
 * split a UTF-8 character. Argon2 draws a fresh salt on each call, so equal texts give different
 * results, unlike Sha256. The two paging functions share their arithmetic for page 1 and up with a
 * positive size, and differ for the rest.
 */
#include "internal/pkg/helper/helper.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <limits>
#include <random>

#include "lib/format.h"
#include "lib/utils/utils.h"

namespace pkg::helper {
namespace {

// Byte offsets of the code points of s (plus its end).
std::vector<size_t> CodePointStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are skipped: "aé" is three bytes and
    // gives 0, 1 and the end 3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(s.size());
  return starts;
}

// First n and last n code points of s; s must hold at least n.
std::string_view Head(std::string_view s, const std::vector<size_t>& starts, size_t n) {
  return s.substr(0, starts[n]);
}
std::string_view Tail(std::string_view s, const std::vector<size_t>& starts, size_t n) {
  size_t count = starts.size() - 1;
  return s.substr(starts[count - n]);
}

std::string Base64(const unsigned char* data, size_t n) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 16 bytes need 24 + 1. The resize drops that NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

std::string Sha256(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  return lib::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(d), len));
}

lib::Result<std::string> Argon2(std::string_view text) {
  constexpr uint32_t kMemory = 1024, kTime = 1, kLanes = 1, kSaltLen = 16, kKeyLen = 16;
  auto salt = lib::utils::RandomBytes(kSaltLen);
  if (!salt) return lib::Fail(lib::Wrap(salt.error(), "argon2 salt"));
  size_t encoded_len = argon2_encodedlen(kTime, kMemory, kLanes, kSaltLen, kKeyLen, Argon2_id);
  std::string encoded(encoded_len, '\0');
  int rc = argon2id_hash_encoded(kTime, kMemory, kLanes, text.data(), text.size(), salt->data(), kSaltLen, kKeyLen,
                                 encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return lib::Fail(lib::Errorf("argon2: %s", argon2_error_message(rc)));
  // The buffer length counted the closing NUL, so the text is cut there before it goes through
  // Base64.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return Base64(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
}

std::string MaskUUID(std::string_view s) {
  if (s.empty()) return "";
  auto starts = CodePointStarts(s);
  if (starts.size() - 1 < 4) return "***";
  return std::string(Head(s, starts, 4)) + "***" + std::string(Tail(s, starts, 4));
}

std::string MaskPii(std::string_view s) {
  if (s.empty()) return "";
  auto starts = CodePointStarts(s);
  size_t n = starts.size() - 1;
  if (n < 5) return "***";
  std::string out = std::string(Head(s, starts, 4)) + "***";
  // From nine code points on, head and tail leave at least one hidden: "abcdefghi" gives
  // "abcd***fghi", while "abcdefgh" gives just "abcd***".
  if (n >= 9) out += Tail(s, starts, 4);
  return out;
}

std::unordered_set<std::string> StringsToHashset(const std::vector<std::string>& list) {
  return std::unordered_set<std::string>(list.begin(), list.end());
}

std::vector<std::string> StringsFromHashset(const std::unordered_set<std::string>& set) {
  return std::vector<std::string>(set.begin(), set.end());
}

// The order of the result is unspecified, since the strings pass through a hash set.
std::vector<std::string> StringsDistinct(const std::vector<std::string>& list) {
  return StringsFromHashset(StringsToHashset(list));
}

std::string ExtractAppNameAndVersion(std::string_view user_agent) {
  static const RE2 re(R"(([A-Za-z0-9-]+\/[\s\S]+\/\d+)|([A-Za-z0-9-]+\/\d+\.\d+\.\d+))");
  re2::StringPiece input(user_agent.data(), user_agent.size());
  re2::StringPiece match;
  // The one submatch asked for is the whole match. The first alternative is preferred and runs to
  // the last slash followed by digits: "App/ios/12 x" gives "App/ios/12". "App/1.2.3 x" has a
  // single slash, so the second gives "App/1.2.3".
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::string(user_agent);
  return std::string(match.data(), match.size());
}

lib::records::DateTime UnixToDateTime(int64_t seconds) {
  if (seconds <= 0) return lib::records::DateTime();
  return lib::records::DateTime::FromUnix(seconds);
}

std::string GetRandomCronEveryTime(int hours, int least_minutes, int greatest_minutes) {
  int r = 0;
  if (greatest_minutes > least_minutes) {
    std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    // The bounds are inclusive, so the minus one leaves greatest_minutes out: 5 and 10 give 5 to 9
    // minutes.
    r = std::uniform_int_distribution<int>(0, greatest_minutes - least_minutes - 1)(gen);
  }
  return lib::Sprintf("@every %dh%dm", hours, least_minutes + r);
}

PageResult GetPageParams(int64_t page, int64_t size, int64_t total) {
  PageResult r;
  // A negative page or size gives an empty page; the product is taken wide
  // so that no page number overflows into a negative offset.
  if (page >= 0 && size >= 0) {
    // Page 3 of size 10 with total 25 gives offset 20, 5 left and so 5 rows. Page 0 gives -10,
    // which is raised to 0 as for page 1.
    __int128 offset = static_cast<__int128>(size) * (static_cast<__int128>(page) - 1);
    if (offset < 0) offset = 0;
    __int128 left = static_cast<__int128>(total) - offset;
    if (left < 0) left = 0;
    const __int128 rows = left < size ? left : static_cast<__int128>(size);
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    // An offset beyond the limit is also beyond total, so rows is already 0 when it is cut here.
    r.offset = static_cast<int64_t>(offset > kMax ? kMax : offset);
    r.rows = static_cast<int64_t>(rows);
  }
  r.page = model::bo::http_bo::PageParams{page, r.rows, total};
  return r;
}

PageWindow GetPageWindow(int64_t page, int64_t size, int64_t total) {
  if (size < 0) size = 0;
  PageWindow w;
  if (page >= 1 && size > 0) {
    // The two rules agree here.
    const PageResult r = GetPageParams(page, size, total);
    w.offset = r.offset;
    w.limit = r.rows;
  } else {
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    const __int128 offset = static_cast<__int128>(size) * (static_cast<__int128>(page) - 1);
    // The offset is at most 0 in this branch, so just the lower bound needs a clamp.
    w.offset = static_cast<int64_t>(offset < kMin ? kMin : offset);
    // Page 0 of size 10 with total 25 keeps offset -10 and gets limit 10.
    if (static_cast<__int128>(total) >= static_cast<__int128>(page) * size) {
      w.limit = size;
    } else if (page >= 2) {
      w.limit = total > offset ? static_cast<int64_t>(total - offset) : 0;
    } else {
      w.offset = 0;
      w.limit = total;
    }
  }
  w.page = model::bo::http_bo::PageParams{page, w.limit, total};
  return w;
}

}  // namespace pkg::helper
