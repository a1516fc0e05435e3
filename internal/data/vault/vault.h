// The system's one vault and its key file: hands out the key material of the
// database column cipher and of the settings-store value cipher, each made at
// random on first use and kept in the vault from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}

namespace data::vault {

// Every value is 32 lower-case hexadecimal characters.
class VaultService {
 public:
  virtual ~VaultService() = default;
  // Entry "ldb-iv": IV of the settings-store value cipher.
  virtual lib::Result<std::string> GetLDBIV() = 0;
  // Entry "ldb": key of the settings-store value cipher.
  virtual lib::Result<std::string> GetLDBKey() = 0;
  // Entry "pq-iv": IV of the database column cipher.
  virtual lib::Result<std::string> GetPQIV() = 0;
  // Entry "pq": key of the database column cipher.
  virtual lib::Result<std::string> GetPQKey() = 0;
};
using VaultServicePtr = std::shared_ptr<VaultService>;

// Settings that replace the two built-in key-derivation constants; their
// defaults are the built-in values, which every build that is to open vault
// files written by another must keep.
inline constexpr std::string_view kVaultVkSecret = "vault.vk_secret";
inline constexpr std::string_view kVaultSaltSecret = "vault.salt_secret";

// The built-in 50-byte constants.
const std::string& DefaultVk();
const std::string& DefaultSalt();

struct VaultOptions {
  // The workspace directory (path.workspace); made 0700.
  std::string Workspace;
  // Base name of the two files (app.name): "<name>.vlt" and "<name>.vlt.uuid".
  std::string AppName;
  // Written into the key file.
  std::string VersionName;
  std::string Vk = DefaultVk();
  std::string Salt = DefaultSalt();
  // Time suffix of files moved aside.
  lib::ClockPtr Clock = lib::SystemClock();
};

// Opens (or makes) the key file and the vault; any failure stops the start.
// A vault that does not decrypt under the key file ("WrongPrefix") has both
// files moved aside ("<path>.<unix seconds>") so the next start begins afresh.
lib::Result<VaultServicePtr> NewVaultService(VaultOptions opts);
// The options from path.workspace, app.name and the two settings above.
VaultOptions VaultOptionsFromProps(const wrapper::prop::Props& props);
lib::Result<VaultServicePtr> NewVaultServiceFromProps(const wrapper::prop::Props& props);

// The vault file's AES-128 key: MD5(MD5(MD5(key_text + vk) + salt)).
std::vector<uint8_t> VaultFileKey(std::string_view key_text, std::string_view vk, std::string_view salt);

}  // namespace data::vault
