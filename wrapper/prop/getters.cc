/*
 * The plain getters look up the current properties through Get() on each call and read a single
 * key, so nothing is kept here between calls. GetJsonRpcLogOptions instead takes the set once and
 * gathers several keys into one struct, passing its two method lists through SplitMethods.
 * GetIntOr and GetStringOr work on a set the caller hands in and replace an unusable value with
 * the caller's default.
 */
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace wrapper::prop {
namespace {

// Empty text gives nullopt, not a list with one empty item. Items are kept exactly as written,
// blanks and empty ones included: "a, b," gives "a", " b" and "".
std::optional<std::vector<std::string>> SplitMethods(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

}  // namespace

std::string GetDataDir() { return Get()->GetString(keys::kPathData); }
std::string GetTmpDir() { return GetDataDir() + "/tmp"; }
std::string GetWS() { return Get()->GetString(keys::kPathWorkspace); }
std::string GetLog() { return Get()->GetString(keys::kPathLog); }
std::string GetStatic() { return Get()->GetString(keys::kPathStatic); }
std::string GetTovelGOJsonRpcSocketPath() { return Get()->GetString(keys::kPathTovelGoJsonRpcSock); }
int64_t GetHttpPort() { return Get()->GetInt(keys::kPortHttp); }
std::string GetCloudEnv() { return Get()->GetString(keys::kCloudEnv); }
std::string GetCustomPublicIp() { return Get()->GetString(keys::kPublicIp); }
bool GetRedirectStdOutput() { return Get()->GetBool(keys::kLogRedirectStdOutput); }
bool IsLogDebug() { return Get()->GetBool(keys::kLogDebug); }
bool IsDbEncrypted() { return Get()->GetBool(keys::kDbEncrypted); }
bool IsHttpPrintParams() { return Get()->GetBool(keys::kHttpPrintParams); }
bool IsUserEventEnabled() { return Get()->GetBool(keys::kUserEventEnabled); }
// The match is exact and case-sensitive, so "Brellin" gives false.
bool IsServeBrellin() { return Get()->GetString(keys::kUserAssetServe) == "brellin"; }
bool IsNexilFingerprintEnabled() { return Get()->GetBool(keys::kNexilFingerprintEnable); }
bool IsProvisionPersonValidationEnabled() {
  return Get()->GetBool(keys::kProvisionPersonValidationEnabled);
}
bool IsEnableDumpPavixProvisionData() { return Get()->GetBool(keys::kPavixProvisionDump); }
bool SupportKeyvane() { return Get()->GetBool(keys::kSupportKeyvane); }

JsonRpcLogOptions GetJsonRpcLogOptions() {
  // One pointer serves all the reads below, so the options come from a single set of properties.
  PropsPtr p = Get();
  JsonRpcLogOptions o;
  o.EnableLog = p->GetBool(keys::kLogJsonRpcEnable);
  o.TargetMethod = SplitMethods(p->GetString(keys::kLogJsonRpcTarget));
  o.ExcludeMethod = SplitMethods(p->GetString(keys::kLogJsonRpcExclude));
  o.Output = p->GetInt(keys::kLogJsonRpcOutput);
  return o;
}

// Zero and negative values count as unset: with a default of 60, both 0 and -5 give 60, so 0
// cannot be used to switch a limit off.
int64_t GetIntOr(const Props& p, std::string_view key, int64_t def) {
  int64_t v = p.GetInt(key);
  return v > 0 ? v : def;
}

std::string GetStringOr(const Props& p, std::string_view key, std::string_view def) {
  std::string v = p.GetString(key);
  return v.empty() ? std::string(def) : v;
}

}  // namespace wrapper::prop
