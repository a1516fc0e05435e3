// Pieces of the hand-done baselines: the work a benchmark's operation must
// do, written directly on libpq, OpenSSL and Boost.JSON with none of the
// project's layers.
#pragma once

#include <libpq-fe.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <endian.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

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

// A binary timestamptz (microseconds since 2000-01-01 UTC) as RFC 3339 text
// in UTC with milliseconds, into out (replaced).
inline void BinaryTimestamp(const PGresult* r, int row, int col, std::string& out) {
  constexpr int64_t kEpoch2000 = 946684800;  // seconds from 1970 to 2000
  const int64_t us = BinaryInt8(r, row, col);
  int64_t secs = us / 1000000, frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs + kEpoch2000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac / 1000));
  out.assign(buf, static_cast<size_t>(n));
}

// The rows of a binary-format result as JSON objects keyed by column name,
// appended to out: bytea columns (the encrypted ones) decrypted as text,
// int8, int4 and boolean columns as numbers and flags, timestamptz as text,
// NULL as null, the rest as text. False when a value does not decrypt.
inline bool RowsToJson(const PGresult* r, HandCipher& cipher, boost::json::array& out) {
  constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt4 = 23, kTimestamptz = 1184;
  const int rows = PQntuples(r), cols = PQnfields(r);
  // Per column, once: its name and type.
  std::vector<std::string_view> names(static_cast<size_t>(cols));
  std::vector<unsigned> types(static_cast<size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    names[static_cast<size_t>(c)] = PQfname(r, c);
    types[static_cast<size_t>(c)] = PQftype(r, c);
  }
  out.reserve(out.size() + static_cast<size_t>(rows));
  std::string text;
  for (int i = 0; i < rows; ++i) {
    boost::json::object o(out.storage());
    o.reserve(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      const std::string_view key = names[static_cast<size_t>(c)];
      if (PQgetisnull(r, i, c)) {
        o.emplace(key, nullptr);
        continue;
      }
      switch (types[static_cast<size_t>(c)]) {
        case kBytea:
          // An empty value is stored empty, never encrypted.
          text.clear();
          if (PQgetlength(r, i, c) > 0 && !cipher.Decrypt(PQgetvalue(r, i, c), PQgetlength(r, i, c), text))
            return false;
          o.emplace(key, boost::json::string_view(text));
          break;
        case kInt8: o.emplace(key, BinaryInt8(r, i, c)); break;
        case kInt4: o.emplace(key, BinaryInt4(r, i, c)); break;
        case kBool: o.emplace(key, *PQgetvalue(r, i, c) != 0); break;
        case kTimestamptz:
          BinaryTimestamp(r, i, c, text);
          o.emplace(key, boost::json::string_view(text));
          break;
        default: o.emplace(key, boost::json::string_view(Column(r, i, c))); break;
      }
    }
    out.emplace_back(std::move(o));
  }
  return true;
}

}  // namespace bench
