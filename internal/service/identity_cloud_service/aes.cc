/*
 * Encrypts text to Base64 and back with AES in CBC mode, using a key taken from the properties.
 * EncryptByAes pads the text, puts a random IV in front of the ciphertext and encodes the whole;
 * DecryptByAes undoes these steps in reverse. Both get their key from GetAuthKey, which picks the
 * property by environment, so text can be read back only where the same key is selected.
 */
#include "internal/service/identity_cloud_service/aes.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/pkg/crypto/crypto.h"
#include "lib/ascii.h"
#include "lib/format.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::identity_cloud_service {
namespace {

namespace keys = wrapper::prop::keys;
constexpr size_t kBlock = 16;

// The caller owns held, so the fetched properties outlive this call and the returned reference
// stays valid. It is left untouched when props is given.
const wrapper::prop::Props& PropsOr(const wrapper::prop::Props* props, wrapper::prop::PropsPtr& held) {
  if (props) return *props;
  held = wrapper::prop::Get();
  return *held;
}

lib::Error KeySize(size_t n) { return lib::Errorf("crypto/aes: invalid key size %d", n); }

const EVP_CIPHER* CbcOf(size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// CBC over whole blocks, without the library's padding (done by hand).
lib::Result<std::string> Cbc(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view in,
                             bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return lib::Fail(lib::Errorf("aes cbc init failed"));
  // With padding off, the output is exactly as long as the input in both directions.
  std::string out(in.size(), '\0');
  int n = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1)
    return lib::Fail(lib::Errorf("aes cbc failed"));
  return out;
}

}  // namespace

// An environment other than the three named ones, including an unset one, falls through to the Prd
// key.
std::string_view AuthKeyProperty(const wrapper::prop::Props& props) {
  const std::string env = lib::UpperAscii(props.GetString(keys::kCloudEnv));
  if (env == "DF") return keys::kKeyvaneSecretAesKeyDf;
  if (env == "STG") return keys::kKeyvaneSecretAesKeyStg;
  if (env == "CELLPROTO") return keys::kKeyvaneSecretAesKeyCellproto;
  return keys::kKeyvaneSecretAesKeyPrd;
}

lib::Result<std::string> GetAuthKey(const wrapper::prop::Props& props) {
  auto secret = pkg::crypto::Secret(props, AuthKeyProperty(props));
  if (!secret) return secret;
  auto key = pkg::crypto::HexDecode(*secret);
  if (!key) return key;
  // The secret must be 64 hex digits, so the two ByAes functions always use AES-256, though CbcOf
  // accepts shorter keys.
  if (key->size() != 32) return lib::Fail(KeySize(key->size()));
  return key;
}

std::string pkcs7Padding(std::string_view data, size_t blockSize) {
  // Ranges from 1 to blockSize: 20 bytes in blocks of 16 get 12 bytes of value 12, and 16 bytes
  // get a full extra block, so there is always a last byte to read the count from. The count must
  // fit in one byte.
  const size_t n = blockSize - data.size() % blockSize;
  std::string out;
  out.reserve(data.size() + n);
  out.append(data);
  out.append(n, static_cast<char>(n));
  return out;
}

lib::Result<std::string> pkcs7Unpadding(std::string_view data, size_t blockSize) {
  if (data.empty()) return lib::Fail(lib::Errorf("invalid data length"));
  if (data.size() % blockSize != 0) return lib::Fail(lib::Errorf("data is not a multiple of block size"));
  const size_t n = static_cast<unsigned char>(data.back());
  // Together with the length checks above, this bound keeps data.size() - n from wrapping below
  // zero.
  if (n == 0 || n > blockSize) return lib::Fail(lib::Errorf("invalid padding size"));
  for (size_t i = data.size() - n; i < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) != n) return lib::Fail(lib::Errorf("invalid padding"));
  return std::string(data.substr(0, data.size() - n));
}

lib::Result<std::string> AesEncrypt1(std::string_view data, std::string_view key) {
  const EVP_CIPHER* cipher = CbcOf(key.size());
  if (!cipher) return lib::Fail(KeySize(key.size()));
  // A fresh IV for each call makes equal texts encrypt differently. It travels in front of the
  // ciphertext, so 20 bytes of text become 16 + 32 = 48 bytes.
  auto iv = pkg::crypto::RandomBytes(kBlock);
  if (!iv) return iv;
  auto body = Cbc(cipher, key, *iv, pkcs7Padding(data, kBlock), true);
  if (!body) return body;
  return *iv + *body;
}

// Splits off the leading IV and decrypts the rest. The padding stays on the result, so callers
// must run pkcs7Unpadding themselves, as DecryptByAes does.
lib::Result<std::string> AesDecrypt1(std::string_view data, std::string_view key) {
  const EVP_CIPHER* cipher = CbcOf(key.size());
  if (!cipher) return lib::Fail(KeySize(key.size()));
  if (data.size() < kBlock) return lib::Fail(lib::Errorf("ciphertext too short"));
  if (data.size() % kBlock != 0) return lib::Fail(lib::Errorf("ciphertext is not a multiple of the block size"));
  return Cbc(cipher, key, data.substr(0, kBlock), data.substr(kBlock), false);
}

lib::Result<std::string> EncryptByAes(std::string_view text, const wrapper::prop::Props* props) {
  wrapper::prop::PropsPtr held;
  auto key = GetAuthKey(PropsOr(props, held));
  if (!key) return key;
  auto out = AesEncrypt1(text, *key);
  if (!out) return out;
  return pkg::crypto::Base64Encode(*out);
}

lib::Result<std::string> DecryptByAes(std::string_view text, const wrapper::prop::Props* props) {
  wrapper::prop::PropsPtr held;
  auto key = GetAuthKey(PropsOr(props, held));
  if (!key) return key;
  auto raw = pkg::crypto::Base64Decode(text);
  if (!raw) return raw;
  auto plain = AesDecrypt1(*raw, *key);
  if (!plain) return plain;
  // Input holding only an IV decrypts to an empty string, which is refused here as an invalid data
  // length.
  return pkcs7Unpadding(*plain, kBlock);
}

}  // namespace service::identity_cloud_service
