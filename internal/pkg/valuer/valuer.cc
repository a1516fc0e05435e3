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

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

const lib::Error& ErrNeedSetCipher() {
  static const lib::Error& e = *new lib::Error(lib::MakeError<SentinelNode>("Need set CIPHER"));
  return e;
}

lib::Result<std::optional<Bytes>> CipherText::Value() const {
  auto c = CIPHER();
  if (!c) return lib::Fail(ErrNeedSetCipher());
  if (!Data) return std::optional<Bytes>();
  return std::optional<Bytes>(c->Encrypt(ToBytes(*Data)));
}

lib::Error CipherText::Scan(const std::optional<Bytes>& stored) {
  auto c = CIPHER();
  if (!c) return ErrNeedSetCipher();
  if (!stored) {
    Data.reset();
    return {};
  }
  Bytes plain = c->Decrypt(*stored);
  Data = std::string(plain.begin(), plain.end());
  return {};
}

lib::Result<std::optional<Bytes>> CipherTextByte::Value() const {
  auto c = CIPHER();
  if (!c) return lib::Fail(ErrNeedSetCipher());
  if (!Data) return std::optional<Bytes>();
  return std::optional<Bytes>(c->Encrypt(*Data));
}

lib::Error CipherTextByte::Scan(const std::optional<Bytes>& stored) {
  auto c = CIPHER();
  if (!c) return ErrNeedSetCipher();
  if (!stored) {
    Data.reset();
    return {};
  }
  Data = c->Decrypt(*stored);
  return {};
}

std::string CipherTextByte::String() const {
  if (!Data) return {};
  return std::string(Data->begin(), Data->end());
}

std::string CipherTextByte::Base64() const {
  if (!Data || Data->empty()) return {};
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
  for (size_t i = 1; i <= text.size(); ++i) {
    Bytes enc = c->Encrypt(ToBytes(text.substr(0, i)));
    std::string hex;
    hex.reserve(enc.size() * 2);
    for (uint8_t b : enc) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 0xF]);
    }
    out.push_back(std::move(hex));
  }
  return out;
}

}  // namespace pkg::valuer
