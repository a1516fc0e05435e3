/*
 * Builds the manifest of the "users" application, runs the backup and restore scripts, records the
 * restore status and copies logs for support. Paths given by a caller pass ValidateSafePath before
 * the file system is changed or a script is started. Restore works on a private copy of the
 * archive: copy, check, run the script, delete the copy. The manifest is put together from files
 * under the static directory, and an optional file in the workspace is laid over it last. The
 * feature list is read once and then kept in memory under a mutex.
 */
#include "internal/service/system_service/system_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "internal/build/build.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/command.h"
#include "internal/pkg/helper/fileutils/fileutils.h"
#include "internal/service/system_service/backup_archive.h"
#include "internal/service/system_service/manifest_yaml.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::system_service {
namespace {

using spec::models::DorvikApp;
using spec::models::DorvikManifest;

constexpr char kSupportFeature[] = "supportZelvoUserRadidiBackupRestore";
// What a script's log line keeps of its output.
constexpr size_t kMaxScriptOutput = 64 * 1024;
// The support dump's copies: the logs name users and their e-mail addresses.
constexpr mode_t kDumpFileMode = 0640;
constexpr mode_t kDumpDirMode = 0750;

// The error number comes in as an argument, so it is taken from errno before formatting, or the
// close in Fd's destructor, can change it.
lib::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return lib::Errorf("%s %s: %s", op, path, std::strerror(err));
}

lib::Error UserRadidiError(const lib::Error& cause, std::string_view context) {
  return pkg::error::NewErrorResponse(pkg::error::CODE_USER_RADIDI_ERROR, lib::Wrap(cause, context).Text());
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

lib::Result<std::string> ReadWholeFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return lib::Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Follows links, so a link whose target is gone counts as absent, as does a path that stat cannot
// reach.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Entry names of a folder in name order, or the listing's error.
lib::Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return lib::Fail(ErrnoError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting keeps the manifest's prefetch list the same from call to
  // call.
  std::sort(names.begin(), names.end());
  return names;
}

// Opens an archive for reading: never through a link, never blocking on a
// pipe, a regular file only.
lib::Result<int> OpenArchive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return lib::Fail(ErrnoError("open", path, errno));
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file tested is the very one that will be
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lib::Fail(lib::Errorf("open %s: not a regular file", path));
  }
  // The caller owns the descriptor and must close it; both callers put it in an Fd at once.
  return fd;
}

// "/a/b.tgz" gives "/a", and "/b.tgz" gives "/".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

class SystemServiceImpl final : public SystemService {
 public:
  SystemServiceImpl(std::shared_ptr<keyvane_service::KeyvaneService> keyvane,
                    std::shared_ptr<tovel_rpc_service::ITovelAPI> tovel, SystemServiceOptions options)
      : l_(lib::log::NewForSubModule("service/SystemService")),
        keyvaneService_(std::move(keyvane)),
        tovelAPI_(std::move(tovel)),
        options_(std::move(options)) {
    // Made absolute once, so later reads and script paths do not depend on the working directory.
    if (!options_.staticDir.empty()) options_.staticDir = std::filesystem::absolute(options_.staticDir).string();
    if (options_.backupBaseDir.empty())
      l_->Warnf("%s is not set: backup paths are checked by their form alone", wrapper::prop::keys::kSystemBackupBaseDir);
    else if (options_.backupBaseDir.front() != '/')
      l_->Warnf("%s %q is not absolute: every backup path is refused", wrapper::prop::keys::kSystemBackupBaseDir,
                options_.backupBaseDir);
  }

  // An unreadable VERSION file or prefetch folder is only logged and the manifest is still built.
  // A failure with the URL file, the features or the workspace file ends the call with an error.
  lib::Result<DorvikManifest> GetManifest(const lib::Context&) override {
    const std::string ui = options_.staticDir + "/swai";
    std::string uiVersion, indexName, uiCdn;
    auto version = ReadWholeFile(ui + "/VERSION");
    if (!version) {
      l_->Warnf("Read VERSION file failed:%v", version.error());
    } else {
      uiVersion = std::move(*version);
      // Only one trailing newline is cut: "1.2.3\n" becomes "1.2.3", and the index script is then
      // "index.1.2.3.js".
      if (!uiVersion.empty() && uiVersion.back() == '\n') uiVersion.pop_back();
      indexName = "index." + uiVersion + ".js";
      // A URL file wins over the configured format, which is used only when that file is absent.
      if (const std::string urlFile = ui + "/URL"; Exists(urlFile)) {
        auto url = ReadWholeFile(urlFile);
        if (!url) return lib::Fail(UserRadidiError(url.error(), "read cnd url failed"));
        uiCdn = std::move(*url);
        std::erase(uiCdn, '\n');
      } else if (size_t at = options_.uiCdnFormat.find("%s"); at != std::string::npos) {
        uiCdn = options_.uiCdnFormat;
        // Replaces the first "%s" by hand, so the configured text never serves as a printf format:
        // "cdn/%s/ui" with version 1.2.3 gives "cdn/1.2.3/ui".
        uiCdn.replace(at, 2, uiVersion);
      }
    }
    auto prefetch = getPrefetches();
    if (!prefetch) {
      l_->Warnf("Read prefetches failed:%v", prefetch.error());
      prefetch = std::vector<std::string>{};
    }
    auto features = getFeatures();
    if (!features) return lib::Fail(UserRadidiError(features.error(), "get feature failed"));
    // getPrefetches leaves out names containing "index", so the current index script is added
    // here. This must come before indexName is moved into UIIndex below.
    prefetch->push_back(indexName);

    DorvikApp app;
    app.Name = "users";
    app.Type = "app";
    app.Port = 9080;
    app.IsConfigured = app.IsInstalled = app.IsRunning = true;
    app.RequireAuth = true;
    app.SkipConnectionBlocker = true;
    app.SkipLoader = true;
    app.SwaiVersion = 2;
    app.UIIcon = "icon.png";
    app.UIDir = ui;
    app.Flags = std::vector<std::string>{"skipConnectionBlocker"};
    app.Features = std::move(*features);
    app.Prefetch = std::move(*prefetch);
    app.UIIndex = std::move(indexName);
    app.UIVersion = std::move(uiVersion);
    app.UICdn = std::move(uiCdn);
    app.Version = build::VersionName;
    DorvikManifest manifest;
    manifest.Apps.emplace();
    manifest.Apps->push_back(std::move(app));

    const std::string overlay = options_.workspaceDir + "/dorvik.yaml";
    if (!Exists(overlay)) return manifest;
    auto text = ReadWholeFile(overlay);
    if (!text) return lib::Fail(UserRadidiError(text.error(), "read file failed"));
    // OverlayManifest may stop halfway, but on an error the manifest is dropped and not returned.
    if (auto err = OverlayManifest(*text, manifest)) return lib::Fail(UserRadidiError(err, "unmarshal failed"));
    return manifest;
  }

  lib::Error Backup(const lib::Context&, const std::string& archivePath) override {
    // Must come before the unlink below, which would otherwise delete whatever file the caller
    // named.
    if (auto err = checkArchivePath(archivePath)) return err;
    l_->Infof("start to backup to %v", archivePath);
    // An archive left from an earlier export would pass the check that
    // follows a failed script; unlink removes a link, never its target.
    if (::unlink(archivePath.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", archivePath, errno);
    if (auto err = execCmd(true, script("backup.sh"), {archivePath, "backup"})) {
      l_->Warnf("backup failed %v", err);
      return lib::Wrap(err, "backup failed");
    }
    return {};
  }

  lib::Error CheckBackupFile(const lib::Context&, const std::string& archivePath) override {
    if (auto err = checkArchivePath(archivePath)) return err;
    struct stat st {};
    // Only a missing file is answered here; another lstat failure falls through to checkArchive,
    // whose open reports it.
    if (::lstat(archivePath.c_str(), &st) != 0 && errno == ENOENT) {
      l_->Warnf("file %s does not exist", archivePath);
      return lib::Errorf("file %s does not exist", archivePath);
    }
    return checkArchive(archivePath);
  }

  lib::Error Restore(const lib::Context&, const std::string& archivePath) override {
    if (auto err = checkArchivePath(archivePath)) return err;
    struct stat st {};
    if (::lstat(archivePath.c_str(), &st) != 0 && errno == ENOENT) return lib::Errorf("%v not exist", archivePath);
    // The root script reads a copy only this service can reach, checked
    // after it was made: the given file may be swapped at any time.
    auto copy = privateCopy(archivePath);
    if (!copy) return copy.error();
    // The copy sits alone in its own folder, so removing the parent of the copy's path cleans up
    // everything privateCopy made.
    const std::string copyDir = ParentOf(*copy);
    lib::Error err = checkArchive(*copy);
    if (!err) {
      l_->Infof("restore from %v", archivePath);
      err = execCmd(true, script("restore.sh"), {*copy});
      if (err) {
        l_->Warnf("restore failed %v", err);
        err = lib::Wrap(err, "restore failed");
      }
    }
    // Runs after a refused archive, a failed script and a success alike. A failed removal is only
    // logged, so err still tells how the restore itself went.
    std::error_code ec;
    std::filesystem::remove_all(copyDir, ec);
    if (ec) l_->Warnf("remove restore copy %v failed %v", copyDir, ec.message());
    return err;
  }

  lib::Error SetRestoreStatus(const lib::Context&, const std::string& status) override {
    lib::Error err = writeRestoreStatus(status);
    if (err) l_->Warnf("set restore status failed %v", err);
    return err;
  }

  lib::Error DumpSupportFiles(const lib::Context&, const std::string& dir) override {
    l_->Infof("DumpSupportFiles: %v", dir);
    if (auto err = ValidateSafePath(dir, options_.backupBaseDir)) return err;
    if (auto err = pkg::helper::fileutils::CopyDir(options_.logDir, dir, kDumpFileMode, kDumpDirMode)) {
      l_->Warnf("copy logs to dir %v failed %v", dir, err);
      l_->Warnf("copy runtime logs to dir %v failed %v", dir, err);
      return err;
    }
    return {};
  }

  lib::Result<bool> TovelGoSupportManageUserRadidi(const lib::Context&) override {
    auto manifest = tovelAPI_->GetTovelManifest();
    if (!manifest) {
      l_->Warnf("get tovel manifest failed %v", manifest.error());
      return lib::Fail(manifest.error());
    }
    // The first application named "users" decides, and later ones are not looked at. With none of
    // that name the answer is false, not an error.
    for (const auto& app : manifest->Apps) {
      if (app.Name != "users") continue;
      return std::find(app.Features.begin(), app.Features.end(), kSupportFeature) != app.Features.end();
    }
    return false;
  }

 private:
  // The archive and the folder it is in both pass the path rule.
  lib::Error checkArchivePath(const std::string& path) const {
    // ValidateSafePath tests only the last part of a path for being a link, so the folder needs a
    // call of its own. The second call also refuses the base folder itself as an archive: with
    // base "/data/backup", that path passes the first call, but its parent "/data" lies outside
    // the base.
    if (auto err = ValidateSafePath(path, options_.backupBaseDir)) return err;
    return ValidateSafePath(ParentOf(path), options_.backupBaseDir);
  }

  lib::Error checkArchive(const std::string& path) const {
    auto fd = OpenArchive(path);
    if (!fd) return fd.error();
    Fd f{*fd};
    ArchiveLimits limits;
    limits.maxMembers = options_.maxArchiveMembers;
    limits.maxBytes = options_.maxArchiveBytes;
    return CheckBackupArchiveFd(f.fd, limits, l_.get());
  }

  // Copies the archive into a new 0700 folder under the data directory's
  // "tmp" (the file 0600); the copy's path. Nothing is left on failure.
  lib::Result<std::string> privateCopy(const std::string& path) const {
    auto in = OpenArchive(path);
    if (!in) return lib::Fail(in.error());
    Fd src{*in};
    // mkdtemp writes the random letters over the X's in place, so dir names the new folder
    // afterwards. It creates only that last folder; "tmp" must already exist.
    std::string dir = options_.dataDir + "/tmp/restore-XXXXXX";
    if (!::mkdtemp(dir.data())) return lib::Fail(ErrnoError("mkdtemp", dir, errno));
    const std::string target = dir + "/" + path.substr(path.find_last_of('/') + 1);
    lib::Error err = copyInto(src.fd, target);
    if (err) {
      // The error code overload does not throw, so the copy's own error reaches the caller even if
      // the cleanup fails.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return lib::Fail(err);
    }
    return target;
  }

  lib::Error copyInto(int src, const std::string& target) const {
    // O_EXCL demands a new file, so nothing already standing at that name is written to.
    Fd dst{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (dst.fd < 0) return ErrnoError("create", target, errno);
    int64_t total = 0;
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(src, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", target, errno);
      }
      if (n == 0) break;
      total += n;
      // Counts the bytes really read, since the source may grow while it is copied. The limit
      // itself is allowed: with a limit of 100, reads of 60 and 40 pass and one byte more fails.
      // The caller then removes the partial copy.
      if (total > options_.maxArchiveBytes) return lib::NewError("backup archive too large");
      // write may take less than asked: if 4096 of 65536 bytes go out, the next round writes the
      // other 61440 from offset 4096.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(dst.fd, buf + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return ErrnoError("write", target, errno);
        }
        off += w;
      }
    }
    if (::fsync(dst.fd) != 0) return ErrnoError("sync", target, errno);
    // Closed by hand because the destructor ignores close's result, and a late write error can
    // show up there. Setting -1 first keeps the destructor from closing the number again.
    const int fd = dst.fd;
    dst.fd = -1;
    if (::close(fd) != 0) return ErrnoError("close", target, errno);
    return {};
  }

  // Written to a temporary file and renamed over the status file, so a
  // reader sees the old text or the new one, and a link is never followed.
  lib::Error writeRestoreStatus(const std::string& status) const {
    const std::string dir = options_.dataDir + "/tmp";
    const std::string target = dir + "/" + kRestoreStatusFile;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return lib::Errorf("%s is a symbolic link", target);
    // The temporary file is made in the same folder as the target, because rename cannot cross
    // file systems.
    std::string temp = target + ".XXXXXX";
    Fd f{::mkostemp(temp.data(), O_CLOEXEC)};
    if (f.fd < 0) return ErrnoError("create", temp, errno);
    lib::Error err;
    // mkostemp creates the file as 0600; this lets other users read the status, whatever the umask
    // is.
    if (::fchmod(f.fd, 0644) != 0) err = ErrnoError("chmod", temp, errno);
    // The first failure is kept in err and skips the steps after it, except the close and the
    // removal of the temporary file.
    for (size_t off = 0; !err && off < status.size();) {
      const ssize_t w = ::write(f.fd, status.data() + off, status.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = ErrnoError("write", temp, errno);
      else off += static_cast<size_t>(w);
    }
    // The data goes to disk before the rename, so a crash does not leave the final name on a file
    // whose text was never stored.
    if (!err && ::fsync(f.fd) != 0) err = ErrnoError("sync", temp, errno);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0 && !err) err = ErrnoError("close", temp, errno);
    if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = ErrnoError("rename", target, errno);
    if (err) ::unlink(temp.c_str());
    return err;
  }

  std::string script(std::string_view name) const { return options_.staticDir + "/scripts/wrapper/" + std::string(name); }

  // Runs the program through the launcher, without a shell; child keeps it
  // in the service's session and process group, else it gets a session of
  // its own. The output is only logged, on failure.
  lib::Error execCmd(bool child, const std::string& program, const std::vector<std::string>& args) const {
    // The launcher's words come first, then the program, then its arguments. A launcher {"a", "b"}
    // with program "/s/x.sh" and argument "/d/f" runs a b /s/x.sh /d/f, each word passed as its
    // own argument.
    std::vector<std::string> argv = options_.launcher;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    pkg::helper::CommandOptions run_options;
    // The call blocks until the script ends, however long a backup or restore takes.
    run_options.timeout = pkg::helper::kNoTimeLimit;
    run_options.max_output = kMaxScriptOutput;
    run_options.group = child ? pkg::helper::ProcessGroup::kInherit : pkg::helper::ProcessGroup::kNewSession;
    auto run = pkg::helper::RunCommand(argv, run_options);
    if (run.err) l_->Warnf("do_command: %v %v failed, %v out: %v", program, args, run.err, run.output);
    return run.err;
  }

  lib::log::LoggerPtr l_;
  // Kept for the application events, which the event dispatcher calls.
  std::shared_ptr<keyvane_service::KeyvaneService> keyvaneService_;
  std::shared_ptr<tovel_rpc_service::ITovelAPI> tovelAPI_;
  // Changed only in the constructor.
  SystemServiceOptions options_;

  std::mutex featuresMu_;  // guards features_
  // Empty until the first successful read; a failed read is not remembered, so the next call tries
  // again.
  std::optional<std::vector<std::string>> features_;

  lib::Result<std::vector<std::string>> getFeatures() {
    // Held during the file read too, so callers arriving together at the start read the file once.
    // Later edits to the file are not seen by this object.
    std::lock_guard lock(featuresMu_);
    if (features_) return *features_;
    auto text = ReadWholeFile(options_.staticDir + "/configs/features.yaml");
    if (!text) return lib::Fail(UserRadidiError(text.error(), "Read features file failed"));
    auto list = ParseFeatureList(*text);
    if (!list) {
      l_->Warnf("Unmarshal features file failed:%v", list.error());
      return lib::Fail(UserRadidiError(list.error(), "Unmarshal features file failed"));
    }
    features_ = std::move(*list);
    // Returns a copy, which GetManifest can move from without emptying the stored list.
    return *features_;
  }

  lib::Result<std::vector<std::string>> getPrefetches() const {
    const std::string ui = options_.staticDir + "/swai";
    auto names = ListDir(ui);
    if (!names) {
      l_->Warnf("ReadDir failed:%v", names.error());
      return names;
    }
    std::vector<std::string> out;
    struct stat st {};
    for (const auto& name : *names) {
      // Skips an entry that vanished after the folder was listed.
      if (::lstat((ui + "/" + name).c_str(), &st) != 0) continue;
      if (name.ends_with(".js") && name.find("index") == std::string::npos) out.push_back(name);
    }
    if (!options_.cdnPrefetch) return out;
    const std::string media = ui + "/static/media";
    auto entries = ListDir(media);
    // An unreadable media folder fails the whole call, so the script names already collected are
    // lost too and GetManifest goes on with an empty list.
    if (!entries) {
      l_->Warnf("ReadDir failed:%v", entries.error());
      return entries;
    }
    for (const auto& name : *entries) {
      if (::lstat((media + "/" + name).c_str(), &st) != 0) continue;
      // The division drops the remainder, so the threshold is exactly 102400 bytes: 102399 gives
      // 99 and is left out. Names are stored relative to the "swai" folder, like the scripts
      // above.
      if (st.st_size / 1024 >= 100) out.push_back("static/media/" + name);
    }
    return out;
  }
};

}  // namespace

// The launcher and the member limit are not set from the properties here; they keep the defaults
// of SystemServiceOptions unless the caller fills them in.
SystemServiceOptions SystemServiceOptionsFromProps(const wrapper::prop::Props& props) {
  namespace keys = wrapper::prop::keys;
  SystemServiceOptions o;
  o.staticDir = props.GetString(keys::kPathStatic);
  o.workspaceDir = props.GetString(keys::kPathWorkspace);
  o.dataDir = props.GetString(keys::kPathData);
  o.logDir = props.GetString(keys::kPathLog);
  o.cdnPrefetch = props.GetBool(keys::kHttpCdnPrefetchEnable);
  o.uiCdnFormat = props.GetString(keys::kUiCdnAddressFormat);
  o.backupBaseDir = props.GetString(keys::kSystemBackupBaseDir);
  o.maxArchiveBytes = wrapper::prop::GetIntOr(props, keys::kSystemBackupMaxBytes, keys::kDefaultSystemBackupMaxBytes);
  return o;
}

SystemServicePtr NewSystemService(std::shared_ptr<keyvane_service::KeyvaneService> keyvane,
                                  std::shared_ptr<tovel_rpc_service::ITovelAPI> tovel, SystemServiceOptions options) {
  return std::make_shared<SystemServiceImpl>(std::move(keyvane), std::move(tovel), std::move(options));
}

}  // namespace service::system_service
