// Every property key of the system, with the defaults readers use when a key
// is missing, empty or not positive (GetIntOr, GetStringOr).
#pragma once

#include <cstdint>
#include <string_view>

namespace wrapper::prop::keys {

// Read by the properties themselves.
inline constexpr std::string_view kOverrides = "overrides";  // comma-separated extra files
inline constexpr std::string_view kPathEnvData = "path.env.data";
inline constexpr std::string_view kPathEnvWorkspace = "path.env.workspace";
inline constexpr std::string_view kPathEnvLog = "path.env.log";
inline constexpr std::string_view kPathEnvStatic = "path.env.static";
inline constexpr std::string_view kPathEnvRun = "path.env.run";
inline constexpr std::string_view kEnvOverrideEnable = "env.override.enable";
inline constexpr std::string_view kEnvOverridePrefix = "env.override.prefix";
inline constexpr std::string_view kLogJsonRpcEnable = "log.json_rpc_enable";
inline constexpr std::string_view kLogJsonRpcTarget = "log.json_rpc_target";
inline constexpr std::string_view kLogJsonRpcExclude = "log.json_rpc_exclude";
inline constexpr std::string_view kLogJsonRpcOutput = "log.json_rpc_output";  // 1, 2 or 3

// Directories.
inline constexpr std::string_view kPathData = "path.data";
inline constexpr std::string_view kPathWorkspace = "path.workspace";
inline constexpr std::string_view kPathLog = "path.log";
inline constexpr std::string_view kPathStatic = "path.static";
inline constexpr std::string_view kPathRun = "path.run";
inline constexpr std::string_view kPathTovelGoJsonRpcSock = "path.tovel_go.jsonrpc_sock";

inline constexpr std::string_view kAppName = "app.name";
// "brellin" selects the Brellin hub mode.
inline constexpr std::string_view kUserAssetServe = "user.asset.serve";
inline constexpr std::string_view kUserEventEnabled = "user.event.enabled";
inline constexpr std::string_view kLogDebug = "log.debug";
inline constexpr std::string_view kLogRedirectStdOutput = "log.redirect_std_output";
// The salt of the log masking hash where the logger configuration sets none.
inline constexpr std::string_view kLogMaskSalt = "log.mask_salt";

inline constexpr std::string_view kDbHost = "db.host";
inline constexpr std::string_view kDbPort = "db.port";
inline constexpr std::string_view kDbUsername = "db.username";
inline constexpr std::string_view kDbPassword = "db.password";
inline constexpr std::string_view kDbName = "db.name";
inline constexpr std::string_view kDbEncrypted = "db.encrypted";
inline constexpr std::string_view kDbShowSql = "db.show_sql";
inline constexpr std::string_view kDbSkipMigration = "db.skip_migration";

inline constexpr std::string_view kHttpListen = "http.listen";  // empty: every address
inline constexpr std::string_view kPortHttp = "port.http";
inline constexpr std::string_view kHttpPrintParams = "http.print_params";
inline constexpr std::string_view kHttpCdnPrefetchEnable = "http.cdn_prefetch.enable";
// The web UI's address for a UI version, its one "%s" standing for the
// version; unset: the manifest names none unless the UI bundle has a URL file.
inline constexpr std::string_view kUiCdnAddressFormat = "ui.cdn.address_format";
// Limits of the HTTP listener; time-outs in seconds.
inline constexpr std::string_view kHttpMaxConnections = "http.max_connections";
inline constexpr int64_t kDefaultHttpMaxConnections = 256;
inline constexpr std::string_view kHttpMaxConnectionsPerPeer = "http.max_connections_per_peer";
inline constexpr int64_t kDefaultHttpMaxConnectionsPerPeer = 32;
inline constexpr std::string_view kHttpMaxHeaderBytes = "http.max_header_bytes";
inline constexpr int64_t kDefaultHttpMaxHeaderBytes = 64 << 10;
inline constexpr std::string_view kHttpMaxBodyBytes = "http.max_body_bytes";
inline constexpr int64_t kDefaultHttpMaxBodyBytes = 64 << 20;
inline constexpr std::string_view kHttpBodyMemoryBytes = "http.body_memory_bytes";  // larger bodies go to a file
inline constexpr int64_t kDefaultHttpBodyMemoryBytes = 1 << 20;
inline constexpr std::string_view kHttpHeaderTimeout = "http.header_timeout";
inline constexpr int64_t kDefaultHttpHeaderTimeout = 15;
inline constexpr std::string_view kHttpBodyTimeout = "http.body_timeout";
inline constexpr int64_t kDefaultHttpBodyTimeout = 120;
inline constexpr std::string_view kHttpIdleTimeout = "http.idle_timeout";
inline constexpr int64_t kDefaultHttpIdleTimeout = 60;
inline constexpr std::string_view kHttpRequestTimeout = "http.request_timeout";  // seconds
inline constexpr int64_t kDefaultHttpRequestTimeout = 60;
inline constexpr std::string_view kHttpWriteTimeout = "http.write_timeout";
inline constexpr int64_t kDefaultHttpWriteTimeout = 60;
inline constexpr std::string_view kHttpShutdownTimeout = "http.shutdown_timeout";
inline constexpr int64_t kDefaultHttpShutdownTimeout = 15;
inline constexpr std::string_view kHttpWorkers = "http.workers";
inline constexpr int64_t kDefaultHttpWorkers = 16;
inline constexpr std::string_view kHttpMaxWebsockets = "http.max_websockets";
inline constexpr int64_t kDefaultHttpMaxWebsockets = 32;
// Origins granted cross-origin access besides loopback ones, and names under
// which loopback callers count as local besides the machine's; comma-separated.
inline constexpr std::string_view kHttpCorsOrigins = "http.cors.origins";
inline constexpr std::string_view kHttpAllowedHosts = "http.allowed_hosts";
inline constexpr std::string_view kTestApiEnabled = "test.api.enabled";
inline constexpr std::string_view kTestsHttpDebug = "tests.http.debug";

inline constexpr std::string_view kAccessApi = "access.api";
inline constexpr std::string_view kDefaultAccessApi = "http://127.0.0.1:12080";
inline constexpr std::string_view kDorvikApi = "dorvik.api";
// "DF"; "STG" or "CELLPROTO" (development); anything else, or nothing, production.
inline constexpr std::string_view kCloudEnv = "cloud.env";
inline constexpr std::string_view kPublicIp = "public.ip";
inline constexpr std::string_view kSupportKeyvane = "support.keyvane";
inline constexpr std::string_view kNexilFingerprintEnable = "nexil.fingerprint.enable";
// The door-access cloud agent's host and port, for tests only; loopback only.
inline constexpr std::string_view kNexilAgentAddress = "nexil.agent.address";
inline constexpr std::string_view kProvisionPersonValidationEnabled =
    "provision.person_validation_enabled";

inline constexpr std::string_view kFaceProcessMemoryLimit = "face.process.memory_limit";
inline constexpr int64_t kDefaultFaceProcessMemoryLimit = 524288000;  // 500 MiB
inline constexpr std::string_view kFaceProcessConnectRetries = "face.process.connect_retries";
inline constexpr int64_t kDefaultFaceProcessConnectRetries = 8;
// The face-recognition engine's executable.
inline constexpr std::string_view kFaceProcessExec = "face.process.exec";
inline constexpr std::string_view kDefaultFaceProcessExec = "/usr/sbin/zelvo.face-recognition";

inline constexpr std::string_view kCleanupEnabled = "cleanup.enabled";
inline constexpr std::string_view kCleanupSchedule = "cleanup.schedule";
inline constexpr std::string_view kDefaultCleanupSchedule = "0 0 3 * * *";  // with seconds
inline constexpr std::string_view kCleanupTimeoutMinutes = "cleanup.timeout_minutes";
inline constexpr int64_t kDefaultCleanupTimeoutMinutes = 30;

// How long an assignment's answer waits for the holders' directory records
// (milliseconds); the assignment itself never waits on them.
inline constexpr std::string_view kDirectoryEnrichTimeoutMs = "directory.enrich_timeout_ms";
inline constexpr int64_t kDefaultDirectoryEnrichTimeoutMs = 2000;

// The wallet-pass cloud: the https base address of each environment's API
// host, extra trusted roots (a PEM file), and the secrets shared with the
// cloud (no defaults: a missing one fails the operation that needs it).
inline constexpr std::string_view kKeyvaneCloudHostDf = "keyvane.cloud.host.df";
inline constexpr std::string_view kKeyvaneCloudHostStg = "keyvane.cloud.host.stg";
inline constexpr std::string_view kKeyvaneCloudHostCellproto = "keyvane.cloud.host.cellproto";
inline constexpr std::string_view kKeyvaneCloudHostPrd = "keyvane.cloud.host.prd";
inline constexpr std::string_view kKeyvaneCloudCaFile = "keyvane.cloud.ca_file";
// 32 hexadecimal digits.
inline constexpr std::string_view kKeyvaneSecretTransportKey = "keyvane.secret.transport_key";
// 64 hexadecimal digits each.
inline constexpr std::string_view kKeyvaneSecretAesKeyDf = "keyvane.secret.aes_key.df";
inline constexpr std::string_view kKeyvaneSecretAesKeyStg = "keyvane.secret.aes_key.stg";
inline constexpr std::string_view kKeyvaneSecretAesKeyCellproto = "keyvane.secret.aes_key.cellproto";
inline constexpr std::string_view kKeyvaneSecretAesKeyPrd = "keyvane.secret.aes_key.prd";
// 36 characters in UUID form: the device credential of the test environments.
inline constexpr std::string_view kKeyvaneSecretDeviceCredential = "keyvane.secret.device_credential";

// Where the platform's backup and support-dump paths must lie (absolute);
// unset: their form alone is checked. The most an archive may inflate to.
inline constexpr std::string_view kSystemBackupBaseDir = "system.backup.base_dir";
inline constexpr std::string_view kSystemBackupMaxBytes = "system.backup.max_bytes";
inline constexpr int64_t kDefaultSystemBackupMaxBytes = int64_t{16} << 30;

inline constexpr std::string_view kBlockMigration = "block.migration";
inline constexpr std::string_view kPavixProvisionDump = "pavix.provision.dump";

enum class KeyType { kText, kBool, kInt };
struct KnownKey {
  std::string_view key;
  KeyType type;
};
// Every key the service reads, with the type its readers take it as; a key in
// a properties file outside this list is warned about at start.
inline constexpr KnownKey kKnownKeys[] = {
    {kOverrides, KeyType::kText},
    {kPathEnvData, KeyType::kText},
    {kPathEnvWorkspace, KeyType::kText},
    {kPathEnvLog, KeyType::kText},
    {kPathEnvStatic, KeyType::kText},
    {kPathEnvRun, KeyType::kText},
    {kEnvOverrideEnable, KeyType::kBool},
    {kEnvOverridePrefix, KeyType::kText},
    {kLogJsonRpcEnable, KeyType::kBool},
    {kLogJsonRpcTarget, KeyType::kText},
    {kLogJsonRpcExclude, KeyType::kText},
    {kLogJsonRpcOutput, KeyType::kInt},
    {kPathData, KeyType::kText},
    {kPathWorkspace, KeyType::kText},
    {kPathLog, KeyType::kText},
    {kPathStatic, KeyType::kText},
    {kPathRun, KeyType::kText},
    {kPathTovelGoJsonRpcSock, KeyType::kText},
    {kAppName, KeyType::kText},
    {kUserAssetServe, KeyType::kText},
    {kUserEventEnabled, KeyType::kBool},
    {kLogDebug, KeyType::kBool},
    {kLogRedirectStdOutput, KeyType::kBool},
    {kLogMaskSalt, KeyType::kText},
    {kDbHost, KeyType::kText},
    {kDbPort, KeyType::kText},
    {kDbUsername, KeyType::kText},
    {kDbPassword, KeyType::kText},
    {kDbName, KeyType::kText},
    {kDbEncrypted, KeyType::kBool},
    {kDbShowSql, KeyType::kBool},
    {kDbSkipMigration, KeyType::kBool},
    {kHttpListen, KeyType::kText},
    {kPortHttp, KeyType::kInt},
    {kHttpPrintParams, KeyType::kBool},
    {kHttpCdnPrefetchEnable, KeyType::kBool},
    {kUiCdnAddressFormat, KeyType::kText},
    {kHttpCorsOrigins, KeyType::kText},
    {kHttpAllowedHosts, KeyType::kText},
    {kTestApiEnabled, KeyType::kBool},
    {kTestsHttpDebug, KeyType::kBool},
    {kAccessApi, KeyType::kText},
    {kDorvikApi, KeyType::kText},
    {kCloudEnv, KeyType::kText},
    {"cloud.config_host.dev", KeyType::kText},
    {"cloud.config_host.public", KeyType::kText},
    {kPublicIp, KeyType::kText},
    {kSupportKeyvane, KeyType::kBool},
    {kNexilFingerprintEnable, KeyType::kBool},
    {kNexilAgentAddress, KeyType::kText},
    {kProvisionPersonValidationEnabled, KeyType::kBool},
    {kFaceProcessMemoryLimit, KeyType::kInt},
    {kFaceProcessConnectRetries, KeyType::kInt},
    {kFaceProcessExec, KeyType::kText},
    {kCleanupEnabled, KeyType::kBool},
    {kCleanupSchedule, KeyType::kText},
    {kCleanupTimeoutMinutes, KeyType::kInt},
    {kDirectoryEnrichTimeoutMs, KeyType::kInt},
    {kSystemBackupBaseDir, KeyType::kText},
    {kSystemBackupMaxBytes, KeyType::kInt},
    {kBlockMigration, KeyType::kBool},
    {kPavixProvisionDump, KeyType::kBool},
    {"vault.vk_secret", KeyType::kText},
    {"vault.salt_secret", KeyType::kText},
    {kKeyvaneCloudHostDf, KeyType::kText},
    {kKeyvaneCloudHostStg, KeyType::kText},
    {kKeyvaneCloudHostCellproto, KeyType::kText},
    {kKeyvaneCloudHostPrd, KeyType::kText},
    {kKeyvaneCloudCaFile, KeyType::kText},
    {kKeyvaneSecretTransportKey, KeyType::kText},
    {kKeyvaneSecretAesKeyDf, KeyType::kText},
    {kKeyvaneSecretAesKeyStg, KeyType::kText},
    {kKeyvaneSecretAesKeyCellproto, KeyType::kText},
    {kKeyvaneSecretAesKeyPrd, KeyType::kText},
    {kKeyvaneSecretDeviceCredential, KeyType::kText},
};

}  // namespace wrapper::prop::keys
