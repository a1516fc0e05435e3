// The wallet NFC key set's encryption, shared with the wallet-pass cloud: the
// four Apple NFC keys as JSON, AES-128 in CFB mode (full-block feedback)
// under the transport key, a fresh random IV in front, as lower-case hex.
// Also the text codings the pass cloud's values use. Nothing here logs.
#pragma once

#include <string>
#include <string_view>

#include "internal/model/bo/identity_cloud_bo/identity_cloud_bo.h"
#include "lib/result.h"
#include "wrapper/prop/keys.h"

namespace wrapper::prop {
class Props;
}

namespace pkg::crypto {

using model::bo::identity_cloud_bo::WalletNfcKey;

// The transport key setting: 32 hexadecimal digits, the same key in every
// cloud environment.
inline constexpr std::string_view kTransportKeyProp = wrapper::prop::keys::kKeyvaneSecretTransportKey;

// The secret setting's text; "keyvane secret <key> is not set" when it is
// missing or empty, so that no operation runs with an empty key.
lib::Result<std::string> Secret(const wrapper::prop::Props& props, std::string_view key);

// Errors: "walletNfcKey nil" for none; the secret's; the key's hex error;
// "failed to serialize WalletNfcKey: ...", "failed to create AES cipher
// block: ...", "failed to generate IV: ...". Props null: the process-wide ones.
lib::Result<std::string> EncryptWalletNfcKey(const WalletNfcKey* key, const wrapper::prop::Props* props = nullptr);
// Errors: the secret's; the key's hex error; "failed to decode hex string:
// ..." (either letter case is accepted); "failed to create AES cipher block:
// ..."; "ciphertext too short" under 16 bytes; "failed to deserialize
// WalletNfcKey: ..." (also what a wrong key shows as: CFB has no padding).
lib::Result<WalletNfcKey> DecryptWalletNfcKey(std::string_view text, const wrapper::prop::Props* props = nullptr);

// The same two under an explicit transport key given in hex.
lib::Result<std::string> EncryptWalletNfcKeyWith(const WalletNfcKey* key, std::string_view keyHex);
lib::Result<WalletNfcKey> DecryptWalletNfcKeyWith(std::string_view text, std::string_view keyHex);

// Hexadecimal digits of either case to bytes: "encoding/hex: odd length hex
// string" or "encoding/hex: invalid byte: U+0067 'g'".
lib::Result<std::string> HexDecode(std::string_view hex);
// Standard Base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Standard Base64 with its padding required: "illegal base64 data at input byte N".
lib::Result<std::string> Base64Decode(std::string_view text);
// n bytes from the cryptographic generator.
lib::Result<std::string> RandomBytes(size_t n);

}  // namespace pkg::crypto
