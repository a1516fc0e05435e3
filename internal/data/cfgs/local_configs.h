// Small persistent settings and state flags, one key-value entry each under
// "config-local-" followed by the setting's name, typed by the accessor used.
// Nothing is kept in memory: every call reads or writes the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/context.h"
#include "lib/ldb/ldb.h"
#include "lib/result.h"

namespace lib::pg {
class Executor;
}
namespace wrapper::prop {
class Props;
}
namespace data::vault {
class VaultService;
}

namespace data::cfgs {

inline constexpr std::string_view kKeyPrefix = "config-local-";

// Setting names, by the kind of value they hold.
using BoolConfigKey = std::string_view;
using IntConfigKey = std::string_view;
using Int64ConfigKey = std::string_view;
using StringConfigKey = std::string_view;
using JsonConfigKey = std::string_view;

// A read with a default: the value, and the error of a failed read (the
// value is then the default).
template <class T>
struct DefValue {
  T value;
  lib::Error err;
};

// True when a word of the name (split on ".", "_" and "-"), taken without
// regard to case, ends in "key", "secret", "token" or "password" (or their
// plurals): the setting holds a secret.
bool IsSecretName(std::string_view name);

namespace detail {
template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<std::optional<T>> : std::true_type {};
template <class T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {};
template <class T>
concept Nullable = IsNullable<T>::value;
}  // namespace detail

class LocalConfigs {
 public:
  virtual ~LocalConfigs() = default;

  // Deletes the setting; deleting a missing one succeeds.
  virtual lib::Error DeleteConfig(const lib::Context& ctx, std::string_view name) = 0;
  // Every setting as two lines: its full key, then its value. Values of
  // settings that hold a secret are written as "<redacted>".
  virtual lib::Error DumpTo(const lib::Context& ctx, std::ostream& w) = 0;
  // Whether the setting exists.
  virtual lib::Result<bool> Exits(const lib::Context& ctx, std::string_view name) = 0;
  // The value as text; a missing setting gives "" and no error.
  virtual lib::Result<std::string> Get(const lib::Context& ctx, std::string_view name) = 0;

  // Typed reads: nothing when the setting is missing, the error of a failed
  // read. A present flag or integer that does not parse reads as false or 0.
  virtual lib::Result<std::optional<bool>> GetBool(const lib::Context& ctx, BoolConfigKey name) = 0;
  virtual lib::Result<std::optional<int>> GetInt(const lib::Context& ctx, IntConfigKey name) = 0;
  virtual lib::Result<std::optional<int64_t>> GetInt64(const lib::Context& ctx, Int64ConfigKey name) = 0;
  virtual lib::Result<std::optional<std::string>> GetString(const lib::Context& ctx, StringConfigKey name) = 0;

  // The default when the setting is missing (no error) or the read fails
  // (with the error); otherwise the stored value, so an unparsable flag or
  // integer gives false or 0, not the default.
  virtual DefValue<bool> GetDefBool(const lib::Context& ctx, BoolConfigKey name, bool def) = 0;
  virtual DefValue<int> GetDefInt(const lib::Context& ctx, IntConfigKey name, int def) = 0;
  virtual DefValue<int64_t> GetDefInt64(const lib::Context& ctx, Int64ConfigKey name, int64_t def) = 0;
  virtual DefValue<std::string> GetDefString(const lib::Context& ctx, StringConfigKey name, std::string def) = 0;

  // Writes insert the setting or change its value.
  virtual lib::Error Set(const lib::Context& ctx, std::string_view name, std::string_view value) = 0;
  virtual lib::Error SetBool(const lib::Context& ctx, BoolConfigKey name, bool value) = 0;
  virtual lib::Error SetInt(const lib::Context& ctx, IntConfigKey name, int value) = 0;
  virtual lib::Error SetInt64(const lib::Context& ctx, Int64ConfigKey name, int64_t value) = 0;
  virtual lib::Error SetString(const lib::Context& ctx, StringConfigKey name, std::string_view value) = 0;

  // The key-value store underneath (for the JSON accessors).
  virtual lib::ldb::LevelDB& Store() = 0;

  // Decodes the value into target: true when found; false and no error when
  // missing; false and the decoding error when the value does not decode.
  template <lib::ldb::JsonReadable T>
  lib::Result<bool> GetJson(const lib::Context& ctx, JsonConfigKey name, T& target) {
    auto err = Store().GetJson(ctx, FullKey(name), target);
    if (!err) return true;
    if (lib::Is(err, lib::ldb::ErrNotFound())) return false;
    return lib::Fail(err);
  }
  // Stores the JSON encoding of value; an absent value deletes the setting.
  template <class T>
    requires(lib::ldb::JsonWritable<std::remove_cvref_t<T>> && !detail::Nullable<std::remove_cvref_t<T>>)
  lib::Error SetJson(const lib::Context& ctx, JsonConfigKey name, T&& value) {
    return Store().SetJson(ctx, FullKey(name), std::forward<T>(value));
  }
  template <lib::ldb::JsonWritable T>
  lib::Error SetJson(const lib::Context& ctx, JsonConfigKey name, const std::optional<T>& value) {
    if (!value) return DeleteConfig(ctx, name);
    return Store().SetJson(ctx, FullKey(name), *value);
  }
  template <lib::ldb::JsonWritable T>
  lib::Error SetJson(const lib::Context& ctx, JsonConfigKey name, const std::shared_ptr<T>& value) {
    if (!value) return DeleteConfig(ctx, name);
    return Store().SetJson(ctx, FullKey(name), *value);
  }
  lib::Error SetJson(const lib::Context& ctx, JsonConfigKey name, std::nullptr_t) { return DeleteConfig(ctx, name); }

  // "config-local-" followed by the name.
  static std::string FullKey(std::string_view name) { return std::string(kKeyPrefix) + std::string(name); }
};
using LocalConfigsPtr = std::shared_ptr<LocalConfigs>;

// The settings over the key-value store.
LocalConfigsPtr NewLocalConfigs(lib::ldb::LevelDBPtr db);

// The settings in the table `leveldb` of the handle; with db.encrypted on,
// values are encrypted with the vault's settings key and IV.
lib::Result<LocalConfigsPtr> ProvideLocalConfigs(std::shared_ptr<lib::pg::Executor> db,
                                                 const wrapper::prop::Props& props, vault::VaultService& vault);

}  // namespace data::cfgs
