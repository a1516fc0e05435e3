// The process-wide properties: dotted, case-insensitive keys from one main
// file, extra files merged over it, bound environment variables and, when
// switched on, an environment override of every key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/result.h"

namespace wrapper::prop {

// A value given with Set.
using Value = std::variant<std::string, int64_t, double, bool>;

class Props {
 public:
  virtual ~Props() = default;

  // Every known key with its value, "key=value" per line, keys in byte order;
  // values of keys that name a password, secret, key or token are redacted.
  virtual std::string Dump() const = 0;
  // True for "1", "t", "T", "TRUE", "true", "True" (or a typed true / non-zero
  // number); false when missing or anything else.
  virtual bool GetBool(std::string_view key) const = 0;
  // Integer text with an optional sign (0x hexadecimal, leading 0 octal, a
  // fraction of zeros ignored) or a typed number; 0 when missing or not a number.
  virtual int64_t GetInt(std::string_view key) const = 0;
  // The value as text; "" when missing.
  virtual std::string GetString(std::string_view key) const = 0;
  // True when an explicit value, the environment or a file gives the key a value.
  virtual bool IsSet(std::string_view key) const = 0;
  // An explicit value that wins over every other source.
  virtual void Set(std::string_view key, Value value) = 0;

  void Set(std::string_view key, const char* v) { Set(key, Value(std::string(v))); }
  void Set(std::string_view key, std::string_view v) { Set(key, Value(std::string(v))); }
  void Set(std::string_view key, const std::string& v) { Set(key, Value(v)); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  void Set(std::string_view key, T v) {
    Set(key, Value(static_cast<int64_t>(v)));
  }
};
using PropsPtr = std::shared_ptr<Props>;

struct KeyCheck;

class PropsImpl final : public Props {
 public:
  PropsImpl();
  ~PropsImpl() override;
  PropsImpl(const PropsImpl&) = delete;
  PropsImpl& operator=(const PropsImpl&) = delete;

  std::string Dump() const override;
  bool GetBool(std::string_view key) const override;
  int64_t GetInt(std::string_view key) const override;
  std::string GetString(std::string_view key) const override;
  bool IsSet(std::string_view key) const override;
  void Set(std::string_view key, Value value) override;
  using Props::Set;

  // Reads the main file (format by its extension) and merges the files listed
  // in `overrides` over it, each parsed in the main file's format.
  lib::Error InitFrom(const std::string& filename);
  // Binds path.data, path.workspace, path.log, path.static and path.run to the
  // variables named by path.env.*, then switches on the environment override
  // when env.override.enable is true.
  void BindEnvs();
  // See CheckKnownKeys.
  KeyCheck CheckKeys() const;

  struct Store;

 private:
  std::unique_ptr<Store> store_;
};

// A fresh PropsImpl from the file, with its environment bound, installed as
// the process-wide object. On failure ("init from %v failed: ...") the
// process-wide object stays as it was.
lib::Result<PropsPtr> InitPropsFromFile(const std::string& filename);
// The process-wide object; an empty one until InitPropsFromFile succeeds.
PropsPtr Get();

// Getters over the process-wide object.
std::string GetDataDir();
std::string GetTmpDir();  // path.data + "/tmp"
std::string GetWS();
std::string GetLog();
std::string GetStatic();
std::string GetTovelGOJsonRpcSocketPath();
int64_t GetHttpPort();
std::string GetCloudEnv();
std::string GetCustomPublicIp();
bool GetRedirectStdOutput();
bool IsLogDebug();
bool IsDbEncrypted();
bool IsHttpPrintParams();
bool IsUserEventEnabled();
bool IsServeBrellin();  // user.asset.serve is exactly "brellin"
bool IsNexilFingerprintEnabled();
bool IsProvisionPersonValidationEnabled();
bool IsEnableDumpPavixProvisionData();
bool SupportKeyvane();

// The JSON-RPC client's logging settings. A method list is absent when its
// setting is empty (no filter); otherwise the text split on ",", empty names kept.
struct JsonRpcLogOptions {
  bool EnableLog = false;
  std::optional<std::vector<std::string>> TargetMethod;
  std::optional<std::vector<std::string>> ExcludeMethod;
  int64_t Output = 0;
};
JsonRpcLogOptions GetJsonRpcLogOptions();

// What a start checks of the properties, each an empty text when all is well.
struct KeyCheck {
  // One line naming the keys of the properties files that the service does
  // not know: a typo reads as the default.
  std::string unknown;
  // One line naming the known keys whose values do not convert to the type
  // their readers take (a boolean key given "maybe", a text key given a list),
  // which would otherwise read as false, 0 or "". Empty values read as unset.
  std::string mistyped;
};
KeyCheck CheckKnownKeys(const Props& p);

// The reader's rule for keys with a default: the default when the value is
// missing, empty or not positive.
int64_t GetIntOr(const Props& p, std::string_view key, int64_t def);
std::string GetStringOr(const Props& p, std::string_view key, std::string_view def);

}  // namespace wrapper::prop
