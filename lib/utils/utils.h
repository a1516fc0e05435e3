// Digests, identifiers and the plain standard-log line shared by the service
// library. Random values come from OpenSSL's generator only.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace lib::utils {

// The 16-byte MD5 digest of data.
std::array<uint8_t, 16> Md5(std::string_view data);
// The MD5 digest as 32 lower-case hexadecimal characters.
std::string Md5String(std::string_view data);

// n bytes from the cryptographic generator; an error when it cannot deliver.
Result<std::vector<uint8_t>> RandomBytes(size_t n);

// A source of random bytes shaped like RandomBytes (tests put in failing ones).
using RandomSource = std::function<Result<std::vector<uint8_t>>(size_t n)>;

// n letters of a-z and A-Z, each equally likely, drawn from source (RandomBytes
// when empty) by rejection sampling; the source's error when it fails.
Result<std::string> RandomLetters(size_t n, const RandomSource& source = {});

// A random version-4 UUID in its 36-character lower-case form. A failing
// random source is an error ("new id failed: ..."), never an empty text.
Result<std::string> NewUUID();

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);

// Writes one line as the plain standard logger does: "YYYY/MM/DD hh:mm:ss "
// in local time, the text, and a line feed unless the text ends with one.
void StdLog(std::FILE* out, std::string_view text);

}  // namespace lib::utils
