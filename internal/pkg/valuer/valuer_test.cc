/*
 * Checks how text and byte values turn into their stored form and back, with the starting cipher,
 * with AES-CBC and with none installed. The cipher is process-wide state, so the fixture saves it
 * before a test and restores it afterwards, whatever the test installed. A typical test takes
 * bytes from Value, gives them to Scan on a second object and compares the two objects. The prefix
 * helper used for searching goes through the same cipher, so its output is compared with a direct
 * encryption.
 */
#include "internal/pkg/valuer/valuer.h"

#include <gtest/gtest.h>

namespace pkg::valuer {
namespace {

using lib::ciphers::CIPHER;
using lib::ciphers::SetCIPHER;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ValuerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = CIPHER(); }
  void TearDown() override { SetCIPHER(saved_); }

  std::shared_ptr<lib::ciphers::AesCBCBlock> UseAes() {
    // Vault entries are 32 hex characters: a 32-byte key, and an IV of which 16 bytes count.
    auto block = std::make_shared<lib::ciphers::AesCBCBlock>(B("0123456789abcdef0123456789abcdef"),
                                                             B("fedcba9876543210fedcba9876543210"));
    // Prepare returns an error that is false on success, and it runs before the block becomes the
    // process-wide cipher.
    EXPECT_FALSE(block->Prepare());
    SetCIPHER(block);
    return block;
  }

  lib::ciphers::BlockPtr saved_;
};

TEST_F(ValuerTest, StartsAsPassThrough) {
  CipherText t{"abc"};
  auto v = t.Value();
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, B("abc"));
  auto hexs = GetEncryptedSubStringHexs("abc");
  ASSERT_TRUE(hexs);
  // Pass-through leaves bytes as they are, so these are the plain hex forms of "a", "ab" and
  // "abc".
  EXPECT_EQ(*hexs, (std::vector<std::string>{"61", "6162", "616263"}));
  EXPECT_TRUE(GetEncryptedSubStringHexs("")->empty());
}

TEST_F(ValuerTest, NullAndEmptyWithEitherCipher) {
  // The false round must come first: UseAes replaces the cipher for the rest of the test.
  for (bool aes : {false, true}) {
    if (aes) UseAes();
    auto null_text = CipherText{}.Value();
    ASSERT_TRUE(null_text);
    // There are two layers: the outer result tells whether the conversion worked, the inner
    // optional is empty for a null value.
    EXPECT_FALSE(null_text->has_value()) << aes;
    auto empty_text = CipherText{""}.Value();
    ASSERT_TRUE(empty_text && empty_text->has_value());
    EXPECT_TRUE((*empty_text)->empty()) << aes;

    // Starting from "stale" shows that scanning null clears the old text instead of leaving it.
    CipherText back{"stale"};
    ASSERT_FALSE(back.Scan(std::nullopt));
    EXPECT_FALSE(back.Data.has_value());
    EXPECT_EQ(back.String(), "");
    ASSERT_FALSE(back.Scan(Bytes{}));
    EXPECT_EQ(back.Data, std::optional<std::string>(""));

    CipherTextByte null_bytes;
    EXPECT_FALSE(null_bytes.Value()->has_value());
    CipherTextByte empty_bytes{Bytes{}};
    EXPECT_TRUE(empty_bytes.Value()->has_value());
    CipherTextByte b;
    ASSERT_FALSE(b.Scan(Bytes{}));
    EXPECT_TRUE(b.Data.has_value());
    // Null and empty stay distinct after a scan, so they must not compare equal.
    EXPECT_NE(b, CipherTextByte{});
  }
}

TEST_F(ValuerTest, AesLengthsRoundTripAndDeterminism) {
  UseAes();
  // Stored size is (len / 16 + 1) * 16, so a full block grows by another one: 15 gives 16, 16
  // gives 32, 32 gives 48.
  for (auto [len, stored] : {std::pair<size_t, size_t>{1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}}) {
    CipherText t{std::string(len, 'z')};
    auto v = t.Value();
    ASSERT_TRUE(v && v->has_value());
    EXPECT_EQ((*v)->size(), stored) << len;
    EXPECT_NE(**v, B(*t.Data));
    CipherText back;
    ASSERT_FALSE(back.Scan(*v));
    EXPECT_EQ(back, t) << len;
    // Equal plaintexts give equal bytes, which is what lookups rely on.
    EXPECT_EQ(**CipherText{t.Data}.Value(), **v);
  }
  // A zero byte and 0xFF would show up treatment of the data as C strings or text.
  CipherTextByte raw{Bytes{0x00, 0xFF, 0x10}};
  auto v = raw.Value();
  ASSERT_TRUE(v && v->has_value());
  CipherTextByte back;
  ASSERT_FALSE(back.Scan(*v));
  EXPECT_EQ(back, raw);
}

TEST_F(ValuerTest, EncryptedPrefixesUnderAes) {
  auto block = UseAes();
  auto hexs = GetEncryptedSubStringHexs("abc");
  ASSERT_TRUE(hexs);
  ASSERT_EQ(hexs->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Prefixes of one to three bytes each fill one 16-byte block, which is 32 hex digits.
    EXPECT_EQ((*hexs)[i].size(), 32u);
    EXPECT_EQ((*hexs)[i].find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The whole text's form equals the hex of its encryption, as a search computes it.
  Bytes whole = block->Encrypt(B("abc"));
  std::string hex;
  for (uint8_t b : whole) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 0xF];
  }
  EXPECT_EQ((*hexs)[2], hex);
  // Cut by bytes: a two-byte character gives two prefixes.
  EXPECT_EQ(GetEncryptedSubStringHexs("\xC3\xA9")->size(), 2u);
}

TEST_F(ValuerTest, UnsetCipherFailsEveryConversion) {
  SetCIPHER(nullptr);
  EXPECT_EQ(CipherText{"a"}.Value().error(), ErrNeedSetCipher());
  // The null value fails too, so a missing cipher is reported before null is considered.
  EXPECT_EQ(CipherText{}.Value().error().Text(), "Need set CIPHER");
  CipherText t;
  EXPECT_EQ(t.Scan(B("a")), ErrNeedSetCipher());
  EXPECT_EQ(t.Scan(std::nullopt), ErrNeedSetCipher());
  EXPECT_EQ(CipherTextByte{Bytes{1}}.Value().error(), ErrNeedSetCipher());
  CipherTextByte b;
  EXPECT_EQ(b.Scan(Bytes{1}), ErrNeedSetCipher());
  EXPECT_EQ(GetEncryptedSubStringHexs("abc").error(), ErrNeedSetCipher());
}

TEST_F(ValuerTest, ByteTextForms) {
  EXPECT_EQ(CipherTextByte{}.Base64(), "");
  EXPECT_EQ(CipherTextByte{}.String(), "");
  EXPECT_EQ(CipherTextByte{B("hello")}.Base64(), "aGVsbG8=");
  EXPECT_EQ(CipherTextByte{B("hell")}.Base64(), "aGVsbA==");
  // The bits of FB FF split into 62, 63 and 60, which encode as '+', '/' and '8', with one '=' as
  // padding.
  EXPECT_EQ((CipherTextByte{Bytes{0xFB, 0xFF}}.Base64()), "+/8=");
  EXPECT_EQ(CipherTextByte{B("hello")}.String(), "hello");
  EXPECT_EQ(CipherText{"x"}.String(), "x");
}

}  // namespace
}  // namespace pkg::valuer
