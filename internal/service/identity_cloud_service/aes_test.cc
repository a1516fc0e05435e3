/*
 * Exercises the value encryption from both ends: a ciphertext made elsewhere must decrypt, and
 * fresh ones must have the expected length and read back. The padding helpers and the wording of
 * the errors are pinned down on small inputs. Tests that need a key build their own settings
 * through Props() and pass them in, so the process-wide ones play no part; the last test edits its
 * settings between calls to show that the key is looked up anew.
 */
#include "internal/service/identity_cloud_service/aes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/pkg/crypto/crypto.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::identity_cloud_service {
namespace {

namespace keys = wrapper::prop::keys;
constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The DF and CELLPROTO keys stay unset, which the missing-key case at the end relies on; an empty
// environment selects the production key.
std::shared_ptr<wrapper::prop::PropsImpl> Props(std::string env = "") {
  auto p = std::make_shared<wrapper::prop::PropsImpl>();
  p->Set(keys::kKeyvaneSecretAesKeyPrd, kKey);
  p->Set(keys::kKeyvaneSecretAesKeyStg, std::string(64, 'a'));
  p->Set(keys::kCloudEnv, env);
  return p;
}

// The 44 Base64 characters hold 32 bytes: the 16-byte IV and one block, in which the 13 characters
// are padded with three bytes of value 3.
TEST(CloudValueCipher, ReadsAVectorOfAnotherImplementation) {
  // openssl enc -aes-256-cbc of "instance-0001" with the IV a0..af in front.
  auto plain = DecryptByAes("oKGio6SlpqeoqaqrrK2urwBfSlgR96l3rOCSB1XvkKs=", Props().get());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "instance-0001");
}

TEST(CloudValueCipher, LengthsFreshIVAndRoundTrip) {
  auto props = Props();
  auto empty = EncryptByAes("", props.get());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);  // IV and one block of padding
  auto sixteen = EncryptByAes("0123456789abcdef", props.get());
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->size(), 64u);  // IV, the block, a whole block of padding
  auto a = EncryptByAes("instance", props.get());
  auto b = EncryptByAes("instance", props.get());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*DecryptByAes(*a, props.get()), "instance");
  EXPECT_EQ(*DecryptByAes(*b, props.get()), "instance");
  EXPECT_EQ(*DecryptByAes(*empty, props.get()), "");
}

TEST(CloudValueCipher, DecryptErrors) {
  auto props = Props();
  using pkg::crypto::Base64Encode;
  struct Case {
    std::string text;
    const char* error;
  };
  // Sixteen bytes are an IV with nothing behind it, so the length checks pass and the unpadding
  // rejects the empty rest; 20 bytes leave 4 after the IV.
  const Case cases[] = {
      {Base64Encode(std::string(16, 'x')), "invalid data length"},
      {Base64Encode(std::string(8, 'x')), "ciphertext too short"},
      {Base64Encode(std::string(20, 'x')), "ciphertext is not a multiple of the block size"},
      {"not base64!", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = DecryptByAes(c.text, props.get());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(CloudValueCipher, PaddingSteps) {
  EXPECT_EQ(pkcs7Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(pkcs7Padding("abc", 4), "abc\x01");
  EXPECT_EQ(pkcs7Padding("abcd", 4), "abcd\x04\x04\x04\x04");
  struct Case {
    std::string data;
    const char* error;  // null: unpads to "abc"
  };
  // With blocks of 4 a padding byte must lie between 1 and 4. The zero case gives its length
  // explicitly, as the NUL would otherwise end the string; in the fifth case the last byte asks
  // for two bytes of 2 but finds 1 and 2.
  const Case cases[] = {
      {"", "invalid data length"},
      {"abcde", "data is not a multiple of block size"},
      {std::string("abc\x00", 4), "invalid padding size"},
      {"abc\x05", "invalid padding size"},
      {"ab\x01\x02", "invalid padding"},
      {"abc\x01", nullptr},
  };
  for (const auto& c : cases) {
    auto r = pkcs7Unpadding(c.data, 4);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "abc");
    }
  }
}

TEST(CloudValueCipher, KeyFollowsTheEnvironmentAtEachCall) {
  auto props = Props("stg");  // upper-cased: STG's key
  EXPECT_EQ(AuthKeyProperty(*props), keys::kKeyvaneSecretAesKeyStg);
  auto underStg = EncryptByAes("v", props.get());
  ASSERT_TRUE(underStg);
  props->Set(keys::kCloudEnv, "PRD");
  // A wrong key can yield valid padding by chance, so the check rules out the right text, not
  // every success.
  EXPECT_FALSE(DecryptByAes(*underStg, props.get()) && *DecryptByAes(*underStg, props.get()) == "v");
  props->Set(keys::kCloudEnv, "STG");
  EXPECT_EQ(*DecryptByAes(*underStg, props.get()), "v");

  for (const char* env : {"", "PRD", "other"}) {
    props->Set(keys::kCloudEnv, env);
    EXPECT_EQ(AuthKeyProperty(*props), keys::kKeyvaneSecretAesKeyPrd) << env;
  }
  props->Set(keys::kCloudEnv, "df");
  EXPECT_EQ(EncryptByAes("v", props.get()).error().Text(), "keyvane secret keyvane.secret.aes_key.df is not set");
  props->Set(keys::kKeyvaneSecretAesKeyDf, "00ff");
  EXPECT_EQ(EncryptByAes("v", props.get()).error().Text(), "crypto/aes: invalid key size 2");
}

}  // namespace
}  // namespace service::identity_cloud_service
