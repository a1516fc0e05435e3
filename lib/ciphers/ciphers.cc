#include "lib/ciphers/ciphers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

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

const EVP_CIPHER* EcbFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// One context per direction for the calling thread, keyed for the block
// whose id it names (0: none yet). Freed, and so cleansed, when the thread ends.
// Decryption runs the block cipher alone (ECB) and chains the blocks itself:
// a CBC context would have to be set back to the IV for every value, which
// costs more than the value's own blocks.
struct ThreadContexts {
  uint64_t keyedFor = 0;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~ThreadContexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

ThreadContexts& Contexts() {
  thread_local ThreadContexts t;
  return t;
}

uint64_t NextBlockId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<BlockPtr>& CipherSlot() {
  static std::atomic<BlockPtr> slot{std::make_shared<PlainCipher>()};
  return slot;
}

}  // namespace

BlockPtr CIPHER() { return CipherSlot().load(); }
void SetCIPHER(BlockPtr cipher) { CipherSlot().store(std::move(cipher)); }

AesCBCBlock::AesCBCBlock(Bytes key, Bytes iv)
    : Key(std::move(key)), IV(std::move(iv)), id_(NextBlockId()), l(log::NewForSubModule("ciphers/AesCBCBlock")) {}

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
  blockCipher_ = EcbFor(Key.size());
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

void* AesCBCBlock::keyedContext(bool encrypt) const {
  if (!cipher_) throw std::logic_error("AesCBCBlock used before Prepare");
  ThreadContexts& t = Contexts();
  if (t.keyedFor != id_) {
    t.keyedFor = 0;
    if (!t.enc) t.enc = EVP_CIPHER_CTX_new();
    if (!t.dec) t.dec = EVP_CIPHER_CTX_new();
    if (!t.enc || !t.dec ||
        EVP_EncryptInit_ex(t.enc, static_cast<const EVP_CIPHER*>(cipher_), nullptr, Key.data(), IV.data()) != 1 ||
        EVP_DecryptInit_ex(t.dec, static_cast<const EVP_CIPHER*>(blockCipher_), nullptr, Key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(t.enc, 0) != 1 || EVP_CIPHER_CTX_set_padding(t.dec, 0) != 1)
      throw std::runtime_error("aes-cbc: cipher setup failed");
    t.keyedFor = id_;
  }
  if (!encrypt) return t.dec;  // no chain state: whole blocks in, whole blocks out
  // The key schedule stays; only the chain starts over from the IV.
  if (EVP_EncryptInit_ex(t.enc, nullptr, nullptr, nullptr, IV.data()) != 1)
    throw std::runtime_error("aes-cbc: cipher setup failed");
  return t.enc;
}

size_t AesCBCBlock::EncryptRaw(const uint8_t* in, size_t n, uint8_t* out) const {
  if (n == 0) return 0;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(keyedContext(true));
  // The whole blocks straight from the input; the padded tail from a block of
  // its own, so the input is never copied.
  const size_t whole = n - n % kAesBlock;
  const size_t rest = n - whole;
  uint8_t last[kAesBlock];
  if (rest) std::memcpy(last, in + whole, rest);
  std::memset(last + rest, static_cast<int>(kAesBlock - rest), kAesBlock - rest);
  int head = 0, tail = 0;
  const bool ok = (whole == 0 || EVP_EncryptUpdate(ctx, out, &head, in, static_cast<int>(whole)) == 1) &&
                  EVP_EncryptUpdate(ctx, out + head, &tail, last, static_cast<int>(kAesBlock)) == 1;
  OPENSSL_cleanse(last, sizeof last);
  if (!ok || static_cast<size_t>(head + tail) != whole + kAesBlock) throw std::runtime_error("aes-cbc: cipher run failed");
  return whole + kAesBlock;
}

size_t AesCBCBlock::DecryptRaw(const uint8_t* in, size_t n, uint8_t* out) const {
  auto unchanged = [&] {
    if (n) std::memcpy(out, in, n);
    return n;
  };
  if (n < kAesBlock || n % kAesBlock != 0) return unchanged();
  // The chain reads the input after the blocks are written: they must not overlap.
  if (out < in + n && in < out + n) {
    std::vector<uint8_t> copy(in, in + n);
    return DecryptRaw(copy.data(), n, out);
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(keyedContext(false));
  // Without padding removal the context writes exactly the input's length.
  int len = 0;
  if (EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1 || static_cast<size_t>(len) != n)
    throw std::runtime_error("aes-cbc: cipher run failed");
  // CBC: each plaintext block is the decrypted block XOR the ciphertext block
  // before it, the first XOR the IV.
  for (size_t i = 0; i < kAesBlock; ++i) out[i] ^= IV[i];
  for (size_t b = kAesBlock; b < n; ++b) out[b] ^= in[b - kAesBlock];
  const size_t pad = out[n - 1];
  if (pad > n) return unchanged();
  bool padding_ok = pad >= 1 && pad <= kAesBlock;
  for (size_t i = n - pad; padding_ok && i < n; ++i) padding_ok = out[i] == pad;
  // Values stored before encryption was on, or under another key, land here;
  // they keep passing through, and one line says so without showing them.
  if (!padding_ok && !bad_padding_logged_.exchange(true))
    l->Warnf("decrypt: value without valid padding, returned as decrypted (length %d)", n);
  return n - pad;
}

}  // namespace lib::ciphers
