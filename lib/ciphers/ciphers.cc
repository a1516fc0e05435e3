#include "lib/ciphers/ciphers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "lib/format.h"

namespace lib::ciphers {
namespace {

constexpr size_t kAesBlock = 16;

const EVP_CIPHER* CbcFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One CBC pass over whole blocks, without OpenSSL's own padding.
Bytes RunCbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in,
             bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw std::runtime_error("aes-cbc: cipher setup failed");
  Bytes out(in.size() + kAesBlock);
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    throw std::runtime_error("aes-cbc: cipher run failed");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

std::atomic<BlockPtr>& CipherSlot() {
  static std::atomic<BlockPtr> slot{std::make_shared<PlainCipher>()};
  return slot;
}

}  // namespace

BlockPtr CIPHER() { return CipherSlot().load(); }
void SetCIPHER(BlockPtr cipher) { CipherSlot().store(std::move(cipher)); }

AesCBCBlock::AesCBCBlock(Bytes key, Bytes iv)
    : Key(std::move(key)), IV(std::move(iv)), l(log::NewForSubModule("ciphers/AesCBCBlock")) {}

AesCBCBlock::~AesCBCBlock() {
  if (!Key.empty()) OPENSSL_cleanse(Key.data(), Key.size());
  if (!IV.empty()) OPENSSL_cleanse(IV.data(), IV.size());
}

Error AesCBCBlock::Prepare() {
  const EVP_CIPHER* c = CbcFor(Key.size());
  if (!c) return Wrap(Errorf("invalid key size %d", Key.size()), "NewCipherFailed");
  // The CBC state needs a whole block of IV; a shorter one cannot be used.
  if (IV.size() < kAesBlock) return Wrap(Errorf("invalid iv size %d", IV.size()), "NewCipherFailed");
  cipher_ = c;
  blockSize = kAesBlock;
  return {};
}

Bytes AesCBCBlock::PKCS7Padding(const Bytes& in, size_t block_size) {
  size_t n = block_size - in.size() % block_size;
  Bytes out;
  out.reserve(in.size() + n);
  out.assign(in.begin(), in.end());
  out.insert(out.end(), n, static_cast<uint8_t>(n));
  return out;
}

Bytes AesCBCBlock::Encrypt(const Bytes& in) const {
  if (in.empty()) return in;
  if (!cipher_) throw std::logic_error("AesCBCBlock used before Prepare");
  return RunCbc(static_cast<const EVP_CIPHER*>(cipher_), Key, IV, PKCS7Padding(in, blockSize), true);
}

Bytes AesCBCBlock::Decrypt(const Bytes& in) const {
  if (in.empty() || in.size() < kAesBlock || in.size() % kAesBlock != 0) return in;
  if (!cipher_) throw std::logic_error("AesCBCBlock used before Prepare");
  Bytes out = RunCbc(static_cast<const EVP_CIPHER*>(cipher_), Key, IV, in, false);
  size_t n = out.back();
  if (n > out.size()) return in;
  bool padding_ok = n >= 1 && n <= blockSize;
  for (size_t i = out.size() - n; padding_ok && i < out.size(); ++i) padding_ok = out[i] == n;
  // Values stored before encryption was on, or under another key, land here;
  // they keep passing through, and one line says so without showing them.
  if (!padding_ok && !bad_padding_logged_.exchange(true))
    l->Warnf("decrypt: value without valid padding, returned as decrypted (length %d)", in.size());
  out.resize(out.size() - n);
  return out;
}

}  // namespace lib::ciphers
