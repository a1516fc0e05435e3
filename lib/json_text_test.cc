#include "lib/json_text.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

namespace lib {
namespace {

TEST(JsonTextTest, EscapesAndRepairs) {
  struct Case {
    std::string in;
    unsigned escape;
    std::string want;
  };
  std::vector<Case> cases = {
      {"a\"b\\c\n\t\x01", 0, "\"a\\\"b\\\\c\\n\\t\\u0001\""},
      {"h\xc3\xa9", 0, "\"h\xc3\xa9\""},
      {"bad\xff\xc3", 0, "\"bad\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", 0, "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
      {"<a>&", 0, "\"<a>&\""},
      {"<a>&", kJsonEscapeHTML, "\"\\u003ca\\u003e\\u0026\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", 0, "\"x\xe2\x80\xa8y\xe2\x80\xa9\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", kJsonEscapeLineSeparators, "\"x\\u2028y\\u2029\""},
      // Plain runs between the escapes, at either end, and the empty text.
      {"", 0, "\"\""},
      {"abc\"def<g>\x7f", kJsonEscapeHTML, "\"abc\\\"def\\u003cg\\u003e\x7f\""},
      {"\\start end\x1f", 0, "\"\\\\start end\\u001f\""},
      // Escapes between and inside runs of multi-byte text; a cut or overlong
      // sequence is repaired byte by byte, the run around it kept whole.
      {"\xc3\xa9\"\xe6\x97\xa5\b\f\xf0\x9f\x98\x80", 0, "\"\xc3\xa9\\\"\xe6\x97\xa5\\u0008\\u000c\xf0\x9f\x98\x80\""},
      {"\xe6\x97\xa5\xc0\x80\xe6\x97", 0, "\"\xe6\x97\xa5\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xe6\x97\xa5\xe2\x80\xa8\x7f\xe2\x80\xa9", kJsonEscapeLineSeparators, "\"\xe6\x97\xa5\\u2028\x7f\\u2029\""},
      {std::string("a\0b", 3), 0, "\"a\\u0000b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in, c.escape), c.want) << c.in;
}

// Plain text is passed over eight bytes at a time: every byte value and a few
// sequences, at every offset of a long run, are written as they are alone.
TEST(JsonTextTest, EveryByteAtEveryOffsetOfALongRun) {
  const std::string run = "abcdefghijklmnopqrstuvwx";
  auto inner = [](const std::string& s, unsigned escape) {
    std::string q = JsonQuote(s, escape);
    return q.substr(1, q.size() - 2);
  };
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
  for (const char* seq : {"\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xc0\x80"})
    pieces.push_back(seq);
  for (unsigned escape : {0u, unsigned(kJsonEscapeHTML), unsigned(kJsonEscapeLineSeparators)}) {
    for (const auto& piece : pieces) {
      const std::string alone = inner(piece, escape);
      for (size_t at = 0; at <= 17; ++at) {
        const std::string in = run.substr(0, at) + piece + run.substr(at);
        ASSERT_EQ(JsonQuote(in, escape), "\"" + run.substr(0, at) + alone + run.substr(at) + "\"")
            << "byte " << int(static_cast<unsigned char>(piece[0])) << " at " << at << " escape " << escape;
      }
    }
  }
}

// Against OpenSSL's encoder: the lengths that end in each padding, and a
// large buffer of every byte value.
TEST(JsonTextTest, Base64MatchesOpenSsl) {
  auto openssl = [](const std::vector<uint8_t>& in) {
    std::string b64(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), in.data(), static_cast<int>(in.size()));
    b64.resize(static_cast<size_t>(n));
    return "\"" + b64 + "\"";
  };
  std::vector<uint8_t> large(3 * 100000 + 2);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::vector<std::vector<uint8_t>> cases{{}, {0xff}, {'f', 'o'}, {'f', 'o', 'o'}, {0, 0, 0, 0}, large};
  for (const auto& in : cases) {
    std::string out = "x";
    AppendJsonBase64(out, in);
    EXPECT_EQ(out, "x" + openssl(in)) << in.size();
  }
  std::string out;
  AppendJsonBase64(out, std::vector<uint8_t>{'f'});
  EXPECT_EQ(out, "\"Zg==\"");
}

}  // namespace
}  // namespace lib
