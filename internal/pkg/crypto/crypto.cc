/*
 * Encrypts the wallet NFC key set to hex text and back, and holds the hex, Base64 and random-byte
 * helpers. The two functions taking Props look up the transport key and pass it to the With
 * variants, which do the work: JSON, then the cipher under a new IV, then hex, or the same path
 * backwards. Each step returns a Result, and the first failure ends the operation with its error.
 */
#include "internal/pkg/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>

#include "lib/format.h"
#include "lib/records/codec.h"
#include "lib/utils/utils.h"
#include "wrapper/prop/prop.h"

namespace pkg::crypto {
namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// In the null case the reference is good only until this thread's next call with null, which
// replaces held and may free the earlier object.
const wrapper::prop::Props& PropsOr(const wrapper::prop::Props* props) {
  if (props) return *props;
  // Held for the calling thread so that a replacement of the process-wide
  // object cannot free it under the caller.
  static thread_local wrapper::prop::PropsPtr held;
  held = wrapper::prop::Get();
  return *held;
}

// The stream cipher over the whole input (CFB needs no padding).
lib::Result<std::string> Cfb128(const std::string& key, const unsigned char* iv, std::string_view in, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return lib::Fail(lib::Errorf("failed to create AES cipher block: out of memory"));
  // OpenSSL reads 16 bytes from each of the key and iv pointers without knowing their real length,
  // so callers must have checked both; TransportKey does it for the key.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        iv, encrypt ? 1 : 0) != 1)
    return lib::Fail(lib::Errorf("failed to create AES cipher block: cipher init failed"));
  std::string out(in.size(), '\0');
  int n = 0;
  // CFB gives one output byte for each input byte, so out has its final size beforehand and no
  // finishing call is needed. Empty input skips the cipher and yields an empty string.
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1)
    return lib::Fail(lib::Errorf("aes cfb failed"));
  return out;
}

// Ensures the exact key length that Cfb128 relies on: 32 hex digits pass, while "0011" decodes to
// 2 bytes and is refused with that size in the error.
lib::Result<std::string> TransportKey(std::string_view keyHex) {
  auto key = HexDecode(keyHex);
  if (!key) return key;
  if (key->size() != 16)
    return lib::Fail(lib::Errorf("failed to create AES cipher block: crypto/aes: invalid key size %d", key->size()));
  return key;
}

lib::Error InvalidByte(char c) {
  char buf[48];
  // The cast keeps a byte above 0x7F from being sign-extended, so 0xFF prints as U+00FF and not as
  // U+FFFFFFFF.
  std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", static_cast<unsigned char>(c), c);
  return lib::NewError(buf);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

lib::Result<std::string> Secret(const wrapper::prop::Props& props, std::string_view key) {
  std::string v = props.GetString(key);
  if (v.empty()) return lib::Fail(lib::Errorf("keyvane secret %s is not set", key));
  return v;
}

lib::Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size so that empty input, where size - 1 would wrap around, skips the loop
  // and decodes to an empty string.
  for (; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0) return lib::Fail(InvalidByte(hex[i]));
    if (lo < 0) return lib::Fail(InvalidByte(hex[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // A last digit without a partner is checked as a digit first: "001" reports the odd length, but
  // "00g" reports the invalid byte.
  if (i < hex.size()) {
    if (nibble(hex[i]) < 0) return lib::Fail(InvalidByte(hex[i]));
    return lib::Fail(lib::Errorf("encoding/hex: odd length hex string"));
  }
  return out;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. A remainder of one or two
// bytes is filled with zero bits and padded: FB FF becomes 0xFBFF00, indexes 62, 63 and 60, giving
// "+/8=". The uint8_t casts stop bytes above 0x7F from setting higher bits.
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

lib::Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) { return lib::Fail(lib::Errorf("illegal base64 data at input byte %d", at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Takes four characters at a time; have counts those before the first "=". Fewer than two cannot
  // make a byte, so "a===" fails at byte 1, and text that runs out, such as "abc", fails at its
  // length, 3.
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int have = 0;
    for (; have < 4; ++have) {
      if (i + have >= text.size()) return illegal(text.size());
      char c = text[i + have];
      if (c == '=') break;
      v[have] = value(c);
      if (v[have] < 0) return illegal(i + have);
    }
    if (have < 2) return illegal(i + have);
    if (have < 4) {
      // "xx==" or "xxx=", and only as the last quantum.
      for (int k = have; k < 4; ++k)
        if (i + k >= text.size() || text[i + k] != '=') return illegal(i + k < text.size() ? i + k : text.size());
      // Padding ends the data: "ab==cd==" fails at byte 4.
      if (i + 4 != text.size()) return illegal(i + 4);
    }
    // Two characters give one byte and three give two: "ab==" has values 26 and 27, and the top 8
    // of the 24 bits are 105, the letter i.
    uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | (have > 2 ? uint32_t(v[2]) << 6 : 0) |
                    (have > 3 ? uint32_t(v[3]) : 0);
    out.push_back(static_cast<char>(bits >> 16));
    if (have > 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (have > 3) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

lib::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return lib::Fail(lib::Errorf("random source failed (openssl error %d)", ERR_get_error()));
  return out;
}

lib::Result<std::string> EncryptWalletNfcKeyWith(const WalletNfcKey* key, std::string_view keyHex) {
  if (!key) return lib::Fail(lib::Errorf("walletNfcKey nil"));
  // Only the success of this decode counts: it puts a hex error in the key ahead of a
  // serialization error, while the key's length is checked later by TransportKey.
  auto decoded = HexDecode(keyHex);
  if (!decoded) return decoded;
  auto json = lib::records::Marshal(*key);
  if (!json) return lib::Fail(lib::Wrap(json.error(), "failed to serialize WalletNfcKey"));
  auto aesKey = TransportKey(keyHex);
  if (!aesKey) return aesKey;
  auto iv = RandomBytes(16);
  if (!iv) return lib::Fail(lib::Wrap(iv.error(), "failed to generate IV"));
  auto body = Cfb128(*aesKey, reinterpret_cast<const unsigned char*>(iv->data()), *json, true);
  if (!body) return body;
  // The IV is not secret and goes in front, so that decryption needs nothing but the text and the
  // key.
  return lib::utils::HexEncode(*iv + *body);
}

lib::Result<WalletNfcKey> DecryptWalletNfcKeyWith(std::string_view text, std::string_view keyHex) {
  auto decoded = HexDecode(keyHex);
  if (!decoded) return lib::Fail(decoded.error());
  auto data = HexDecode(text);
  if (!data) return lib::Fail(lib::Wrap(data.error(), "failed to decode hex string"));
  auto aesKey = TransportKey(keyHex);
  if (!aesKey) return lib::Fail(aesKey.error());
  // Must come before the cipher call, which reads 16 bytes of IV from data, and before substr(16),
  // which throws on shorter input. Exactly 16 bytes pass and leave an empty plaintext for the JSON
  // step.
  if (data->size() < 16) return lib::Fail(lib::Errorf("ciphertext too short"));
  auto plain = Cfb128(*aesKey, reinterpret_cast<const unsigned char*>(data->data()), std::string_view(*data).substr(16),
                      false);
  if (!plain) return lib::Fail(plain.error());
  WalletNfcKey out;
  if (auto err = lib::records::Unmarshal(*plain, out)) return lib::Fail(lib::Wrap(err, "failed to deserialize WalletNfcKey"));
  return out;
}

lib::Result<std::string> EncryptWalletNfcKey(const WalletNfcKey* key, const wrapper::prop::Props* props) {
  // Checked before the secret is looked up, so a null key set gives this error even where the
  // secret is not set.
  if (!key) return lib::Fail(lib::Errorf("walletNfcKey nil"));
  auto secret = Secret(PropsOr(props), kTransportKeyProp);
  if (!secret) return secret;
  return EncryptWalletNfcKeyWith(key, *secret);
}

lib::Result<WalletNfcKey> DecryptWalletNfcKey(std::string_view text, const wrapper::prop::Props* props) {
  auto secret = Secret(PropsOr(props), kTransportKeyProp);
  if (!secret) return lib::Fail(secret.error());
  return DecryptWalletNfcKeyWith(text, *secret);
}

}  // namespace pkg::crypto
