// Column and value ciphers: the Block interface, the pass-through cipher and
// AES in CBC mode with a fixed IV (deterministic, so equal plaintexts give equal
// ciphertexts and lookups by an encrypted value work).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "lib/error.h"
#include "lib/log/logger.h"

namespace lib::ciphers {

using Bytes = std::vector<uint8_t>;

class Block {
 public:
  virtual ~Block() = default;

  // The primitives. EncryptRaw writes the stored form of the n bytes at in to
  // out, which has room for EncryptedSize(n) bytes; DecryptRaw writes the
  // plaintext to out, which has room for n bytes (a plaintext is never longer
  // than its stored form). Both return how many bytes they wrote, never fail,
  // and need out not to overlap in.
  virtual size_t EncryptRaw(const uint8_t* in, size_t n, uint8_t* out) const = 0;
  virtual size_t DecryptRaw(const uint8_t* in, size_t n, uint8_t* out) const = 0;
  virtual size_t EncryptedSize(size_t n) const = 0;

  // Input that does not decrypt cleanly comes back unchanged or as noise.
  Bytes Decrypt(const Bytes& in) const {
    Bytes out;
    DecryptTo(in, out);
    return out;
  }
  Bytes Encrypt(const Bytes& in) const {
    Bytes out;
    EncryptTo(in, out);
    return out;
  }

  // As Encrypt and Decrypt, written over out (a std::string or Bytes) so that
  // a buffer of the caller's, reused from value to value, is not allocated
  // again. out must not be the buffer in views.
  template <class Buf>
  void EncryptTo(std::span<const uint8_t> in, Buf& out) const {
    out.resize(EncryptedSize(in.size()));
    out.resize(EncryptRaw(in.data(), in.size(), reinterpret_cast<uint8_t*>(out.data())));
  }
  template <class Buf>
  void DecryptTo(std::span<const uint8_t> in, Buf& out) const {
    // Short values go through the stack, so a result that fits the string's
    // own storage never touches the heap.
    if (in.size() <= kStackDecrypt) {
      uint8_t tmp[kStackDecrypt];
      const size_t n = DecryptRaw(in.data(), in.size(), tmp);
      const auto* p = reinterpret_cast<const typename Buf::value_type*>(tmp);
      out.assign(p, p + n);
      return;
    }
    // A string is not zero-filled first only to be written over.
    if constexpr (requires { out.resize_and_overwrite(size_t{}, [](char*, size_t n) { return n; }); }) {
      // A failed run is raised after the string is whole again.
      std::exception_ptr failed;
      out.resize_and_overwrite(in.size(), [&](char* p, size_t) -> size_t {
        try {
          return DecryptRaw(in.data(), in.size(), reinterpret_cast<uint8_t*>(p));
        } catch (...) {
          failed = std::current_exception();
          return 0;
        }
      });
      if (failed) std::rethrow_exception(failed);
    } else {
      out.resize(in.size());
      out.resize(DecryptRaw(in.data(), in.size(), reinterpret_cast<uint8_t*>(out.data())));
    }
  }

 private:
  static constexpr size_t kStackDecrypt = 256;
};
using BlockPtr = std::shared_ptr<const Block>;

// The identity: both operations return their input.
class PlainCipher final : public Block {
 public:
  size_t EncryptRaw(const uint8_t* in, size_t n, uint8_t* out) const override { return Copy(in, n, out); }
  size_t DecryptRaw(const uint8_t* in, size_t n, uint8_t* out) const override { return Copy(in, n, out); }
  size_t EncryptedSize(size_t n) const override { return n; }

 private:
  static size_t Copy(const uint8_t* in, size_t n, uint8_t* out) {
    if (n) std::memcpy(out, in, n);
    return n;
  }
};

// AES-CBC with PKCS#7 padding and one IV for every value. Safe for concurrent
// use once prepared. Each thread keeps one cipher context per direction, keyed
// for the block it last served: a value costs a reset of the IV, not a new
// context and key schedule.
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
  size_t EncryptRaw(const uint8_t* in, size_t n, uint8_t* out) const override;
  // Input that is empty, under 16 bytes or not a whole number of blocks comes
  // back unchanged, as does one whose last decrypted byte exceeds its length;
  // otherwise the plaintext without as many trailing bytes as the last one says.
  size_t DecryptRaw(const uint8_t* in, size_t n, uint8_t* out) const override;
  size_t EncryptedSize(size_t n) const override { return n == 0 ? 0 : (n / 16 + 1) * 16; }

  // The bytes followed by PKCS#7 padding: n bytes of value n, 1 <= n <= block_size.
  static Bytes PKCS7Padding(const Bytes& in, size_t block_size);

  void Close() { closed_.store(true); }
  bool IsClosed() const { return closed_.load(); }

 private:
  // The calling thread's context for the direction, keyed for this block and
  // with its chain back at the IV.
  void* keyedContext(bool encrypt) const;

  Bytes Key;
  Bytes IV;
  const void* cipher_ = nullptr;       // the OpenSSL cipher of the key's length
  const void* blockCipher_ = nullptr;  // the same key length's block cipher alone (ECB)
  size_t blockSize = 0;
  // Never reused by another block, so a thread's context keyed for a block
  // that is gone is never taken for a new one at the same address.
  const uint64_t id_;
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
