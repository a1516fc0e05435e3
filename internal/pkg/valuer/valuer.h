// Column values kept encrypted at rest: CipherText (text columns) and
// CipherTextByte (byte columns), both stored as bytea through the one
// process-wide column cipher CIPHER. The cipher is deterministic, so a lookup
// by an encrypted column encrypts the searched value and compares bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ciphers/ciphers.h"
#include "lib/result.h"

namespace pkg::valuer {

using Bytes = std::vector<uint8_t>;

// The conversions go through the process-wide lib::ciphers::CIPHER; when it is
// unset they fail with this error, "Need set CIPHER".
const lib::Error& ErrNeedSetCipher();

// A text column value; absent is SQL NULL.
struct CipherText {
  std::optional<std::string> Data;

  // The stored form: nullopt for NULL, else the text's bytes through CIPHER.
  lib::Result<std::optional<Bytes>> Value() const;
  // Reads a stored value (nullopt for NULL) back through CIPHER.
  lib::Error Scan(const std::optional<Bytes>& stored);
  // Reads a stored value that is not NULL, into the text's own buffer.
  lib::Error ScanStored(std::span<const uint8_t> stored);
  // The text, or "" when absent.
  std::string String() const { return Data.value_or(std::string()); }

  bool operator==(const CipherText&) const = default;
};

// A byte column value; absent is SQL NULL, distinct from empty.
struct CipherTextByte {
  std::optional<Bytes> Data;

  lib::Result<std::optional<Bytes>> Value() const;
  lib::Error Scan(const std::optional<Bytes>& stored);
  lib::Error ScanStored(std::span<const uint8_t> stored);
  // The bytes as text, or "" when absent.
  std::string String() const;
  // Standard Base64 with padding, or "" when absent.
  std::string Base64() const;

  bool operator==(const CipherTextByte&) const = default;
};

// For i = 1 .. len(text): the lower-case hex of the encryption of the first i
// bytes (cut by bytes), in order; an empty text gives an empty list.
lib::Result<std::vector<std::string>> GetEncryptedSubStringHexs(std::string_view text);

}  // namespace pkg::valuer
