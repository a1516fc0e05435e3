// Where a vault's bytes live: a storage hands out one reader or one writer at
// a time. The file storage is the innermost layer; the AES layer wraps another
// storage and encrypts everything after a clear 16-byte IV (AES-CFB, 128-bit
// feedback, one unbroken stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/result.h"

namespace lib::vault {

using Bytes = std::vector<uint8_t>;

// The error a storage gives when its file does not exist ("file does not exist").
// Errors of a missing file from the system also match it with Is.
const Error& ErrNotExist();
// The end of a stream reached where data was required ("EOF").
const Error& ErrEOF();
// A writer took fewer bytes than given without saying why ("short write").
const Error& ErrShortWrite();

class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Fills up to buf.size() bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Error Close() = 0;
};
using ReadStreamPtr = std::unique_ptr<ReadStream>;

// A writer's bytes replace the stored content only when Close succeeds; a
// writer that is aborted, fails or is dropped leaves the old content in place.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // The number of bytes taken, or the error; a short count is an error.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Makes what was written durable and the stored content.
  virtual Error Close() = 0;
  // Drops what was written.
  virtual void Abort() = 0;
};
using WriteStreamPtr = std::unique_ptr<WriteStream>;

class VaultStorage {
 public:
  virtual ~VaultStorage() = default;
  virtual Result<ReadStreamPtr> NewReader() = 0;
  virtual Result<WriteStreamPtr> NewWriter() = 0;
};
using VaultStoragePtr = std::shared_ptr<VaultStorage>;

// The vault file. A missing file (or one whose status cannot be read) reads as
// ErrNotExist. A writer writes a temporary file beside it (permission 0600),
// and Close syncs it, renames it over the file and syncs the directory, so the
// file always holds one whole commit.
class FileVaultStorage final : public VaultStorage {
 public:
  explicit FileVaultStorage(std::string file) : File(std::move(file)) {}
  Result<ReadStreamPtr> NewReader() override;
  Result<WriteStreamPtr> NewWriter() override;

  const std::string File;
};

// Key of 16, 24 or 32 bytes (AES-128/192/256). Each writer draws a fresh IV of
// 16 random letters.
class AesVaultStorage final : public VaultStorage {
 public:
  AesVaultStorage(Bytes key, VaultStoragePtr s);
  ~AesVaultStorage() override;
  Result<ReadStreamPtr> NewReader() override;
  Result<WriteStreamPtr> NewWriter() override;

  Bytes AesKey;
  const VaultStoragePtr S;
};

// 16 letters of a-z and A-Z from the system's random source.
Result<std::string> DrawIV();

}  // namespace lib::vault
