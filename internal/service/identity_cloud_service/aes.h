// The value encryption shared with the wallet-pass cloud: AES-256 in CBC mode
// with PKCS#7 padding under the key of the cloud environment, a fresh random
// IV in front, as standard Base64. It hides the console's pass instance id
// and serial numbers on the way out and the bundles' access tokens on the way
// in. Not the wallet NFC key scheme (pkg::crypto). Nothing here logs.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace wrapper::prop {
class Props;
}

namespace service::identity_cloud_service {

// The setting holding the key of the environment that cloud.env names
// (upper-cased: "DF", "STG", "CELLPROTO", anything else production).
std::string_view AuthKeyProperty(const wrapper::prop::Props& props);
// That key, 32 bytes, read at every call: "keyvane secret <key> is not set",
// the hex error, or "crypto/aes: invalid key size N".
lib::Result<std::string> GetAuthKey(const wrapper::prop::Props& props);

// Props null: the process-wide ones. Errors: the key's; the random source's.
lib::Result<std::string> EncryptByAes(std::string_view text, const wrapper::prop::Props* props = nullptr);
// Errors: the key's; "illegal base64 data at input byte N"; "ciphertext too
// short"; "ciphertext is not a multiple of the block size"; then the padding
// errors of pkcs7Unpadding (what a wrong key mostly shows as).
lib::Result<std::string> DecryptByAes(std::string_view text, const wrapper::prop::Props* props = nullptr);

// The steps. AesEncrypt1: IV then the padded text in CBC mode.
lib::Result<std::string> AesEncrypt1(std::string_view data, std::string_view key);
// AesDecrypt1 leaves the padding on.
lib::Result<std::string> AesDecrypt1(std::string_view data, std::string_view key);
// n = blockSize - len % blockSize bytes of value n (a whole block for an exact multiple).
std::string pkcs7Padding(std::string_view data, size_t blockSize);
// "invalid data length", "data is not a multiple of block size", "invalid
// padding size", "invalid padding".
lib::Result<std::string> pkcs7Unpadding(std::string_view data, size_t blockSize);

}  // namespace service::identity_cloud_service
