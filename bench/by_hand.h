// Pieces of the hand-done baselines: the work a benchmark's operation must
// do, written directly on libpq, OpenSSL and Boost.JSON with none of the
// project's layers.
#pragma once

#include <libpq-fe.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <endian.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

// AES-CBC decryption of the column cipher's stored form (a fixed IV, PKCS#7
// padding) with one cipher context, reused for every value.
class HandCipher {
 public:
  // key: 16, 24 or 32 bytes; iv: 16 bytes.
  HandCipher(std::string_view key, std::string_view iv) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    std::memcpy(iv_, iv.data(), sizeof iv_);
    ok_ = EVP_DecryptInit_ex(ctx_, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv_) == 1;
  }
  ~HandCipher() { EVP_CIPHER_CTX_free(ctx_); }
  HandCipher(const HandCipher&) = delete;
  HandCipher& operator=(const HandCipher&) = delete;

  // The plaintext of n stored bytes into out (replaced); false on bad input.
  bool Decrypt(const char* in, int n, std::string& out) {
    if (!ok_) return false;
    // The key schedule stays; only the IV starts over.
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv_) != 1) return false;
    out.resize(static_cast<size_t>(n) + 16);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, tail = 0;
    if (EVP_DecryptUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), n) != 1) return false;
    if (EVP_DecryptFinal_ex(ctx_, o + len, &tail) != 1) return false;
    out.resize(static_cast<size_t>(len + tail));
    return true;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  unsigned char iv_[16];
  bool ok_ = false;
};

// A big-endian int8 column of a binary-format result.
inline int64_t BinaryInt8(const PGresult* r, int row, int col) {
  uint64_t v = 0;
  std::memcpy(&v, PQgetvalue(r, row, col), sizeof v);
  return static_cast<int64_t>(be64toh(v));
}

// A big-endian int4 column of a binary-format result.
inline int32_t BinaryInt4(const PGresult* r, int row, int col) {
  uint32_t v = 0;
  std::memcpy(&v, PQgetvalue(r, row, col), sizeof v);
  return static_cast<int32_t>(ntohl(v));
}

inline std::string_view Column(const PGresult* r, int row, int col) {
  return {PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))};
}

}  // namespace bench
