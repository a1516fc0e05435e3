// The platform's calls on this service: the application manifest, backup
// export and import through the platform's scripts, the check of a backup
// archive, the restore status file, the support dump and whether the user
// directory manages this service's backups itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/spec/models/dorvik_manifest.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}
namespace service::keyvane_service {
class KeyvaneService;
}
namespace service::tovel_rpc_service {
class ITovelAPI;
}

namespace service::system_service {

// The name the HTTP front gives the archive inside the platform's directory
// (a gzip-compressed tar despite its ending).
inline constexpr char kBackupFileName[] = "backup-zelvo-user-radidi.zip";
// The restore state file in the data directory's "tmp".
inline constexpr char kRestoreStatusFile[] = ".restore_status";
// How long the support dump's question to the directory may take.
inline constexpr std::chrono::seconds kDirectoryCheckTimeout{10};

// None when the path is safe for the platform's scripts, else the
// CODE_PARAMS_INVALID error "invalid path". Safe: not empty, no NUL, absolute,
// in clean form (one trailing "/" allowed), none of ; | & $ < > ` " ' \ ( ) { }
// [ ] * ? ! newline, carriage return, tab and blank, and not a symbolic link
// itself. With baseDir (absolute) the path must also lie in it once the
// components that exist are resolved; a baseDir that is not absolute refuses
// every path.
lib::Error ValidateSafePath(std::string_view path, std::string_view baseDir);
// The same with the base directory of the process-wide properties
// (system.backup.base_dir; none when unset).
lib::Error ValidateSafePath(std::string_view path);

class SystemService {
 public:
  virtual ~SystemService() = default;

  // The manifest of this application, built from the static directory's UI
  // bundle and feature list, overlaid by the workspace's "dorvik.yaml". A
  // missing VERSION or an unreadable UI directory only degrade it (logged);
  // an unreadable or malformed feature list, URL or override file gives
  // CODE_USER_RADIDI_ERROR. The feature list is read once for the process.
  virtual lib::Result<spec::models::DorvikManifest> GetManifest(const lib::Context& ctx) = 0;
  // Removes an archive already at the path, then runs the platform's backup
  // script with the path and "backup". The path error, the removal's error,
  // or "backup failed: <script error>".
  virtual lib::Error Backup(const lib::Context& ctx, const std::string& archivePath) = 0;
  // Checks the archive at the path (see CheckBackupArchive): the path error,
  // "file <path> does not exist", a file that is a link or not a regular
  // file, or the archive's fault.
  virtual lib::Error CheckBackupFile(const lib::Context& ctx, const std::string& archivePath) = 0;
  // Copies the archive into a private folder under the data directory's
  // "tmp", checks the copy and runs the platform's restore script on it; the
  // copy is removed afterwards. The path error, "<path> not exist", the copy's
  // or its check's error, or "restore failed: <script error>".
  virtual lib::Error Restore(const lib::Context& ctx, const std::string& archivePath) = 0;
  // Writes the text as the whole restore status file (0644), replacing it
  // whole; a link there is refused.
  virtual lib::Error SetRestoreStatus(const lib::Context& ctx, const std::string& status) = 0;
  // Copies the log directory into dir (created with its parents): files
  // 0640, folders 0750. The copy's error.
  virtual lib::Error DumpSupportFiles(const lib::Context& ctx, const std::string& dir) = 0;
  // True when the directory's manifest lists "supportZelvoUserRadidiBackupRestore"
  // for its first application named "users"; false without one. The call's
  // error (logged).
  virtual lib::Result<bool> TovelGoSupportManageUserRadidi(const lib::Context& ctx) = 0;
};
using SystemServicePtr = std::shared_ptr<SystemService>;

struct SystemServiceOptions {
  std::string staticDir;     // path.static, made absolute
  std::string workspaceDir;  // path.workspace
  std::string dataDir;       // path.data
  std::string logDir;        // path.log
  bool cdnPrefetch = false;  // http.cdn_prefetch.enable
  // The UI address for a version, its one "%s" standing for it
  // (ui.cdn.address_format); empty: no address unless the UI has a "URL" file.
  std::string uiCdnFormat;
  // system.backup.base_dir: where the platform's backup paths must lie.
  std::string backupBaseDir;
  int64_t maxArchiveMembers = 100000;
  int64_t maxArchiveBytes = int64_t{16} << 30;  // system.backup.max_bytes
  // Put before the script's path to run it with the rights it needs; empty
  // runs the script directly.
  std::vector<std::string> launcher = {"/usr/bin/sudo", "-n"};
};
SystemServiceOptions SystemServiceOptionsFromProps(const wrapper::prop::Props& props);

// keyvane is kept for the application events; tovel answers the support
// dump's question (give it a client with kDirectoryCheckTimeout). Logs once
// how backup paths are confined.
SystemServicePtr NewSystemService(std::shared_ptr<keyvane_service::KeyvaneService> keyvane,
                                  std::shared_ptr<tovel_rpc_service::ITovelAPI> tovel,
                                  SystemServiceOptions options);

}  // namespace service::system_service
