/*
 * Tests the key set cipher and the text codings. A fixed ciphertext pins the stored format, round
 * trips cover fresh IVs and an empty key set, and the error cases compare exact texts, since those
 * are part of the interface. The settings object is passed in explicitly, so the process-wide one
 * is not used.
 */
#include "internal/pkg/crypto/crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "wrapper/prop/prop.h"

namespace pkg::crypto {
namespace {

constexpr char kKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr char kIV[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// The result owns the settings: Props().get() is valid only to the end of the full expression it
// stands in, so tests needing it longer keep the pointer.
std::shared_ptr<wrapper::prop::PropsImpl> Props() {
  auto p = std::make_shared<wrapper::prop::PropsImpl>();
  p->Set(kTransportKeyProp, kKey);
  return p;
}

TEST(WalletNfcKeyCipher, ReadsAVectorOfAnotherImplementation) {
  // openssl enc -aes-128-cfb (full-block feedback) of the JSON below, IV in front.
  const std::string vector = std::string(kIV) + "bb012c98ab73dbe4b7cdd88a8356a1d58fc03a4832c3ec19288feee7be537f31";
  // A round trip alone would still pass if both directions changed in the same way; this text
  // would then no longer decrypt.
  auto keys = DecryptWalletNfcKey(vector, Props().get());
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(keys->AppleNfcSecureKey00, "s0");
  EXPECT_TRUE(keys->AppleNfcExpressKey01.empty());
  std::string upper = vector;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(DecryptWalletNfcKey(upper, Props().get()));  // either letter case
}

TEST(WalletNfcKeyCipher, RoundTripFreshIVAndLengths) {
  auto props = Props();
  WalletNfcKey keys{"s0", "s1", "e0", "e1"};
  auto a = EncryptWalletNfcKey(&keys, props.get());
  auto b = EncryptWalletNfcKey(&keys, props.get());
  ASSERT_TRUE(a && b);
  // Same keys and same settings, so only the random IV can make the two texts differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*DecryptWalletNfcKey(*a, props.get()), keys);
  EXPECT_EQ(*DecryptWalletNfcKey(*b, props.get()), keys);

  WalletNfcKey empty;
  auto e = EncryptWalletNfcKey(&empty, props.get());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 36u);  // 16 bytes of IV and the two of "{}"
  EXPECT_EQ(*DecryptWalletNfcKey(*e, props.get()), empty);
}

TEST(WalletNfcKeyCipher, Errors) {
  auto props = Props();
  struct Case {
    const char* text;
    const char* error;
  };
  // "00112233" is valid hex but only 4 bytes, less than one IV; the other two fail earlier, while
  // the text is being decoded.
  const Case cases[] = {
      {"00112233", "ciphertext too short"},
      {"001", "failed to decode hex string: encoding/hex: odd length hex string"},
      {"zz", "failed to decode hex string: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    auto r = DecryptWalletNfcKey(c.text, props.get());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A wrong key shows as unreadable JSON.
  WalletNfcKey keys{"s0", "", "", ""};
  auto other = std::make_shared<wrapper::prop::PropsImpl>();
  // A well-formed key of the right length, so decryption gets past the key checks and fails only
  // when the JSON is parsed.
  other->Set(kTransportKeyProp, "000102030405060708090a0b0c0d0e0f");
  auto wrong = DecryptWalletNfcKey(*EncryptWalletNfcKey(&keys, props.get()), other.get());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text().rfind("failed to deserialize WalletNfcKey: ", 0), 0u);

  EXPECT_EQ(EncryptWalletNfcKey(nullptr, props.get()).error().Text(), "walletNfcKey nil");
  wrapper::prop::PropsImpl unset;
  EXPECT_EQ(EncryptWalletNfcKey(&keys, &unset).error().Text(),
            "keyvane secret keyvane.secret.transport_key is not set");
  EXPECT_EQ(DecryptWalletNfcKey("00", &unset).error().Text(), "keyvane secret keyvane.secret.transport_key is not set");
  // Valid hex of 2 bytes: it passes the hex decoding and is refused by the length check.
  other->Set(kTransportKeyProp, "0011");
  EXPECT_EQ(EncryptWalletNfcKey(&keys, other.get()).error().Text(),
            "failed to create AES cipher block: crypto/aes: invalid key size 2");
}

TEST(TextCodings, Base64AndHex) {
  // Built byte by byte because it starts with a zero byte, which would end a C string literal.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  // The lengths cover every remainder of division by 3: none for 0, 3 and 255, one for 1, 4 and
  // 256, two for 2.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string enc = Base64Encode(all.substr(0, n));
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, all.substr(0, n));
  }
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  // In order: a missing character, data after padding, a single character, a group after the
  // padded one, and two characters outside the alphabet, a line break among them.
  for (const char* bad : {"abc", "ab=c", "a===", "ab==cd==", "ab!d", "ab\n="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_EQ(Base64Decode("ab!d").error().Text(), "illegal base64 data at input byte 2");
  EXPECT_EQ(*HexDecode("00fF"), std::string("\x00\xff", 2));
}

}  // namespace
}  // namespace pkg::crypto
