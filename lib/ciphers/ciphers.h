// Column and value ciphers: the Block interface, the pass-through cipher and
// AES in CBC mode with a fixed IV (deterministic, so equal plaintexts give equal
// ciphertexts and lookups by an encrypted value work).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/error.h"
#include "lib/log/logger.h"

namespace lib::ciphers {

using Bytes = std::vector<uint8_t>;

class Block {
 public:
  virtual ~Block() = default;
  // Never fails: input that does not decrypt cleanly comes back unchanged or as noise.
  virtual Bytes Decrypt(const Bytes& in) const = 0;
  // Never fails.
  virtual Bytes Encrypt(const Bytes& in) const = 0;
};
using BlockPtr = std::shared_ptr<const Block>;

// The identity: both operations return their input.
class PlainCipher final : public Block {
 public:
  Bytes Decrypt(const Bytes& in) const override { return in; }
  Bytes Encrypt(const Bytes& in) const override { return in; }
};

// AES-CBC with PKCS#7 padding and one IV for every value. Safe for concurrent
// use once prepared: each call keeps its own CBC state.
class AesCBCBlock final : public Block {
 public:
  // key: 16, 24 or 32 bytes (AES-128/192/256); iv: its first 16 bytes are used.
  AesCBCBlock(Bytes key, Bytes iv);
  ~AesCBCBlock() override;
  AesCBCBlock(const AesCBCBlock&) = delete;
  AesCBCBlock& operator=(const AesCBCBlock&) = delete;

  // Makes the AES cipher from the key; a bad key (or an IV under 16 bytes) is
  // an error wrapped "NewCipherFailed". Called once before use.
  Error Prepare();
  // Empty stays empty; otherwise the padded input encrypted (1 to 16 bytes longer).
  Bytes Encrypt(const Bytes& in) const override;
  // Input that is empty, under 16 bytes or not a whole number of blocks comes
  // back unchanged, as does one whose last decrypted byte exceeds its length;
  // otherwise the plaintext without as many trailing bytes as the last one says.
  Bytes Decrypt(const Bytes& in) const override;

  // The bytes followed by PKCS#7 padding: n bytes of value n, 1 <= n <= block_size.
  static Bytes PKCS7Padding(const Bytes& in, size_t block_size);

  void Close() { closed_.store(true); }
  bool IsClosed() const { return closed_.load(); }

 private:
  Bytes Key;
  Bytes IV;
  const void* cipher_ = nullptr;  // the OpenSSL cipher of the key's length
  size_t blockSize = 0;
  std::atomic<bool> closed_{false};
  mutable std::atomic<bool> bad_padding_logged_{false};
  log::LoggerPtr l;
};

// The process-wide column cipher CIPHER: the pass-through cipher at start. The
// database service replaces it once during start-up, before the first
// statement; null means unset, and the column values then refuse to convert.
BlockPtr CIPHER();
void SetCIPHER(BlockPtr cipher);

}  // namespace lib::ciphers
