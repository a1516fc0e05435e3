/*
 * Turns text and byte values into their encrypted stored form and back through the process-wide
 * cipher. The conversions report an unset cipher even for NULL, so a missing setup shows before
 * any real value is handled. Scan deals with NULL itself and passes other values to ScanStored.
 */
#include "internal/pkg/valuer/valuer.h"

#include <openssl/evp.h>

#include <memory>

namespace pkg::valuer {
namespace {

class SentinelNode final : public lib::ErrorNode {
 public:
  explicit SentinelNode(std::string m) : ErrorNode(std::move(m)) {}
};

using lib::ciphers::CIPHER;

// The span is a view without a copy, valid only while the characters of s live.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

const lib::Error& ErrNeedSetCipher() {
  // Allocated once and never freed, so the reference stays usable even while static objects are
  // destroyed at exit.
  static const lib::Error& e = *new lib::Error(lib::MakeError<SentinelNode>("Need set CIPHER"));
  return e;
}

lib::Result<std::optional<Bytes>> CipherText::Value() const {
  auto c = CIPHER();
  if (!c) return lib::Fail(ErrNeedSetCipher());
  if (!Data) return std::optional<Bytes>();
  // The result is present even for empty text, which keeps it distinct from NULL.
  std::optional<Bytes> out(std::in_place);
  c->EncryptTo(AsBytes(*Data), *out);
  return out;
}

lib::Error CipherText::Scan(const std::optional<Bytes>& stored) {
  if (!stored) {
    // NULL needs no decryption, but an unset cipher still fails here, before Data is touched.
    if (!CIPHER()) return ErrNeedSetCipher();
    Data.reset();
    return {};
  }
  return ScanStored(*stored);
}

lib::Error CipherText::ScanStored(std::span<const uint8_t> stored) {
  auto c = CIPHER();
  if (!c) return ErrNeedSetCipher();
  // An existing string is kept, so its capacity can serve the next value read.
  if (!Data) Data.emplace();
  c->DecryptTo(stored, *Data);
  return {};
}

lib::Result<std::optional<Bytes>> CipherTextByte::Value() const {
  auto c = CIPHER();
  if (!c) return lib::Fail(ErrNeedSetCipher());
  if (!Data) return std::optional<Bytes>();
  std::optional<Bytes> out(std::in_place);
  c->EncryptTo(*Data, *out);
  return out;
}

lib::Error CipherTextByte::Scan(const std::optional<Bytes>& stored) {
  if (!stored) {
    if (!CIPHER()) return ErrNeedSetCipher();
    Data.reset();
    return {};
  }
  return ScanStored(*stored);
}

lib::Error CipherTextByte::ScanStored(std::span<const uint8_t> stored) {
  auto c = CIPHER();
  if (!c) return ErrNeedSetCipher();
  if (!Data) Data.emplace();
  c->DecryptTo(stored, *Data);
  return {};
}

std::string CipherTextByte::String() const {
  if (!Data) return {};
  return std::string(Data->begin(), Data->end());
}

std::string CipherTextByte::Base64() const {
  if (!Data || Data->empty()) return {};
  // Four characters for every three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 8 + 1. The resize below cuts the NUL off.
  std::string out(4 * ((Data->size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Data->data(), static_cast<int>(Data->size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

lib::Result<std::vector<std::string>> GetEncryptedSubStringHexs(std::string_view text) {
  auto c = CIPHER();
  if (!c) return lib::Fail(ErrNeedSetCipher());
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> out;
  out.reserve(text.size());
  // One buffer for every prefix: the longest one's stored form fits it.
  Bytes enc(c->EncryptedSize(text.size()));
  const std::span<const uint8_t> bytes = AsBytes(text);
  // Starting at 1 skips the empty prefix: "abc" yields entries for "a", "ab" and "abc".
  for (size_t i = 1; i <= text.size(); ++i) {
    // The buffer is reused each round, so only its first n bytes belong to this prefix.
    const size_t n = c->EncryptRaw(bytes.data(), i, enc.data());
    std::string& hex = out.emplace_back(2 * n, '\0');
    for (size_t j = 0; j < n; ++j) {
      // High four bits first, then the low four: 0x3f becomes "3f".
      hex[2 * j] = kHex[enc[j] >> 4];
      hex[2 * j + 1] = kHex[enc[j] & 0xF];
    }
  }
  return out;
}

}  // namespace pkg::valuer
