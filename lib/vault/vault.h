// A small persistent map of byte-string keys to byte-string values, kept in a
// stream of length-prefixed records (see TLVVault). Not safe for concurrent
// use: its owner serialises every call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"
#include "lib/vault/storage.h"

namespace lib::vault {

// Get of a missing key ("NotExits"); callers compare against this value.
const Error& ErrNotExits();

// The largest key and value a vault file may hold.
inline constexpr size_t kMaxKeyLength = 10240;
inline constexpr size_t kMaxValueLength = 10240;

class Vault {
 public:
  virtual ~Vault() = default;
  // Marks the vault closed; writes nothing (uncommitted entries are lost).
  virtual void Close() = 0;
  // Writes the whole map through the storage. An entry over the limits is
  // refused before anything is written.
  virtual Error Commit() = 0;
  // The value, or ErrNotExits.
  virtual Result<std::string> Get(const std::string& key) const = 0;
  // The keys, in no particular order.
  virtual std::vector<std::string> GetKeys() const = 0;
  virtual bool IsClosed() const = 0;
  // Loads the stored map; a missing file gives an empty map. Called once first.
  virtual Error Prepare() = 0;
  // Puts the entry into the map; nothing is written until Commit.
  virtual Error Set(const std::string& key, const std::string& value) = 0;
  virtual void SetErrorCallback(std::function<void(const Error&)> fn) = 0;
};
using VaultPtr = std::shared_ptr<Vault>;

// Record stream: 0xAB 0xCD, a version byte (0x01), a big-endian 32-bit name
// length and the name "tlv-vault", then per entry a 32-bit key length, the
// key, a 32-bit value length and the value. Later records of a key win.
VaultPtr NewTLVVault(VaultStoragePtr storage);

}  // namespace lib::vault
