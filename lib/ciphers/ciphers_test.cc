#include "lib/ciphers/ciphers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>

#include "testing/log_capture.h"

namespace lib::ciphers {
namespace {

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// AES-256 CBC vectors of NIST SP 800-38A, F.2.5.
const Bytes kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIV = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCipher = Hex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

// The last byte of a one-block AES-256-CBC decryption without padding removal.
int RawDecryptLastByte(const Bytes& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), kIV.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(32);
  int n = 0;
  EVP_DecryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  return n == 16 ? out[15] : -1;
}

TEST(AesCBCBlockTest, KnownAnswerVectors) {
  AesCBCBlock b(kKey, kIV);
  ASSERT_FALSE(b.Prepare());
  Bytes ct = b.Encrypt(kPlain);
  // A whole number of blocks gains one block of padding; the rest is the vector.
  ASSERT_EQ(ct.size(), 80u);
  EXPECT_EQ(Bytes(ct.begin(), ct.begin() + 64), kCipher);
  EXPECT_EQ(b.Decrypt(ct), kPlain);
  // An IV longer than 16 bytes: only its first 16 count.
  Bytes long_iv = kIV;
  long_iv.insert(long_iv.end(), {1, 2, 3, 4});
  AesCBCBlock b2(kKey, long_iv);
  ASSERT_FALSE(b2.Prepare());
  EXPECT_EQ(b2.Encrypt(kPlain), ct);
}

TEST(AesCBCBlockTest, PaddingLengthsAndRoundTrips) {
  AesCBCBlock b(kKey, kIV);
  ASSERT_FALSE(b.Prepare());
  for (size_t len = 1; len <= 48; ++len) {
    Bytes in(len, static_cast<uint8_t>(len));
    Bytes padded = AesCBCBlock::PKCS7Padding(in, 16);
    size_t n = 16 - len % 16;
    ASSERT_EQ(padded.size(), len + n) << len;
    for (size_t i = len; i < padded.size(); ++i) ASSERT_EQ(padded[i], n) << len;
    Bytes ct = b.Encrypt(in);
    EXPECT_EQ(ct.size(), (len / 16 + 1) * 16) << len;
    EXPECT_EQ(b.Decrypt(ct), in) << len;
  }
  EXPECT_EQ(AesCBCBlock::PKCS7Padding({}, 16), Bytes(16, 16));
  // Empty stays empty both ways, never encrypted.
  EXPECT_TRUE(b.Encrypt({}).empty());
  EXPECT_TRUE(b.Decrypt({}).empty());
}

TEST(AesCBCBlockTest, DeterministicAndConcurrent) {
  AesCBCBlock b(kKey, kIV);
  ASSERT_FALSE(b.Prepare());
  const Bytes token = B("card-token-0001");
  const Bytes want = b.Encrypt(token);
  std::vector<std::thread> ts;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 200; ++j)
        if (b.Encrypt(token) != want || b.Decrypt(want) != token) ++mismatches;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  AesCBCBlock other_iv(kKey, Hex("0f0e0d0c0b0a09080706050403020100"));
  ASSERT_FALSE(other_iv.Prepare());
  EXPECT_NE(want, other_iv.Encrypt(token));
}

TEST(AesCBCBlockTest, DecryptPassesThroughWhatIsNotCiphertext) {
  testing_support::LogCapture logs;
  AesCBCBlock b(kKey, kIV);
  ASSERT_FALSE(b.Prepare());
  // Not a whole number of blocks: unchanged.
  for (size_t len : {1u, 15u, 17u, 20u, 31u}) {
    Bytes in(len, 0xAB);
    EXPECT_EQ(b.Decrypt(in), in) << len;
  }
  // 16-byte blocks whose raw decryption ends in a byte above 16: unchanged.
  int checked = 0;
  for (int i = 0; i < 256 && checked < 5; ++i) {
    Bytes probe(16, static_cast<uint8_t>(i));
    if (RawDecryptLastByte(probe) <= 16) continue;
    ++checked;
    EXPECT_EQ(b.Decrypt(probe), probe);
  }
  EXPECT_EQ(checked, 5);
  // The vector's last plaintext byte is 0x10, which is not a valid padding of
  // its block: the outward result stays (16 bytes dropped) and one line is logged.
  Bytes got = b.Decrypt(kCipher);
  EXPECT_EQ(got, Bytes(kPlain.begin(), kPlain.begin() + 48));
  b.Decrypt(kCipher);
  EXPECT_EQ(logs.Count("without valid padding"), 1u);
  for (const auto& m : logs.Messages()) {
    EXPECT_EQ(m.find("6bc1"), std::string::npos);
  }
}

TEST(AesCBCBlockTest, PrepareRejectsBadKeysAndShortIVs) {
  for (size_t len : {0u, 5u, 15u, 17u, 31u, 33u}) {
    AesCBCBlock b(Bytes(len, 1), kIV);
    lib::Error err = b.Prepare();
    ASSERT_TRUE(err) << len;
    EXPECT_EQ(err.Text().rfind("NewCipherFailed: ", 0), 0u) << err.Text();
  }
  for (size_t len : {16u, 24u, 32u}) {
    AesCBCBlock b(Bytes(len, 1), kIV);
    EXPECT_FALSE(b.Prepare()) << len;
    EXPECT_EQ(b.Decrypt(b.Encrypt(B("x"))), B("x"));
  }
  AesCBCBlock short_iv(kKey, Bytes(15, 0));
  EXPECT_TRUE(short_iv.Prepare());
}

// AES-256-CBC with OpenSSL's own PKCS#7 padding in a fresh context: what the
// column cipher's stored form must equal.
Bytes OpenSslEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Around the block size and the short-value stack buffer, and one large value.
TEST(AesCBCBlockTest, BufferFormsMatchOpenSslAtEveryLength) {
  AesCBCBlock b(kKey, kIV);
  ASSERT_FALSE(b.Prepare());
  std::string text;
  Bytes bytes;
  for (size_t len : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 239u, 240u, 241u, 255u, 256u, 257u, 4096u, 1u << 20}) {
    SCOPED_TRACE(len);
    Bytes in(len);
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i * 7 + len);
    const Bytes want = OpenSslEncrypt(kKey, kIV, in);
    EXPECT_EQ(b.Encrypt(in), want);
    b.EncryptTo(in, bytes);
    EXPECT_EQ(bytes, want);
    b.DecryptTo(want, text);
    EXPECT_EQ(text, std::string(in.begin(), in.end()));
    b.DecryptTo(want, bytes);
    EXPECT_EQ(bytes, in);
  }
  // Decrypted over its own input, the chain still reads the ciphertext.
  Bytes inPlace = OpenSslEncrypt(kKey, kIV, kPlain);
  inPlace.resize(b.DecryptRaw(inPlace.data(), inPlace.size(), inPlace.data()));
  EXPECT_EQ(inPlace, kPlain);
  // A buffer reused for a value no longer than the last keeps its storage.
  const Bytes ct = b.Encrypt(Bytes(300, 'x'));
  b.DecryptTo(ct, text);
  const char* at = text.data();
  b.DecryptTo(b.Encrypt(Bytes(280, 'y')), text);
  EXPECT_EQ(text, std::string(280, 'y'));
  EXPECT_EQ(text.data(), at);
  // What does not decrypt cleanly passes through the buffer forms as it does Decrypt.
  for (const Bytes& odd : {Bytes(), Bytes(5, 0xAB), Bytes(33, 0xCD), kCipher}) {
    b.DecryptTo(odd, bytes);
    EXPECT_EQ(bytes, b.Decrypt(odd)) << odd.size();
    b.DecryptTo(odd, text);
    EXPECT_EQ(text, std::string(bytes.begin(), bytes.end())) << odd.size();
  }
}

// Each thread's contexts are keyed for one block at a time: blocks used in
// turn on the same threads, and a block made after another one is gone,
// still each give their own key's result.
TEST(AesCBCBlockTest, ThreadContextsFollowTheBlockInUse) {
  const Bytes other_key(32, 0x5A);
  AesCBCBlock a(kKey, kIV), b(other_key, kIV);
  ASSERT_FALSE(a.Prepare());
  ASSERT_FALSE(b.Prepare());
  const Bytes token = B("card-token-0002");
  const Bytes wantA = OpenSslEncrypt(kKey, kIV, token), wantB = OpenSslEncrypt(other_key, kIV, token);
  ASSERT_NE(wantA, wantB);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        const AesCBCBlock& c = j % 2 ? a : b;
        const Bytes& want = j % 2 ? wantA : wantB;
        if (c.Encrypt(token) != want || c.Decrypt(want) != token) ++mismatches;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int round = 0; round < 3; ++round) {
    const Bytes key(32, static_cast<uint8_t>(round + 1));
    auto made = std::make_unique<AesCBCBlock>(key, kIV);
    ASSERT_FALSE(made->Prepare());
    EXPECT_EQ(made->Encrypt(token), OpenSslEncrypt(key, kIV, token)) << round;
  }
}

TEST(PlainCipherTest, Identity) {
  PlainCipher p;
  EXPECT_EQ(p.Encrypt(B("abc")), B("abc"));
  EXPECT_EQ(p.Decrypt(B("abc")), B("abc"));
}

}  // namespace
}  // namespace lib::ciphers
