#include "internal/data/vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/build/build.h"
#include "lib/format.h"
#include "lib/read_fd.h"
#include "lib/log/logger.h"
#include "lib/utils/utils.h"
#include "lib/vault/vault.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace data::vault {
namespace {

namespace fs = std::filesystem;

// The constants are assembled a byte at a time from two interleaved halves.
constexpr uint8_t kVkEven[] = {0x52, 0x74, 0x56, 0x63, 0x4d, 0x67, 0x54, 0x6b, 0x70, 0x7a, 0x61, 0x4d, 0x31,
                               0x41, 0x56, 0x46, 0x5f, 0x56, 0x57, 0x42, 0x74, 0x68, 0x64, 0x2a, 0x55};
constexpr uint8_t kVkOdd[] = {0x48, 0x55, 0x51, 0x44, 0x70, 0x30, 0x4d, 0x78, 0x64, 0x50, 0x45, 0x4d, 0x5a,
                              0x37, 0x30, 0x68, 0x48, 0x4a, 0x44, 0x2d, 0x32, 0x57, 0x51, 0x5a, 0x6d};
constexpr uint8_t kSaltEven[] = {0x31, 0x51, 0x6f, 0x78, 0x4c, 0x41, 0x62, 0x3d, 0x45, 0x55, 0x2b, 0x66, 0x73,
                                 0x47, 0x62, 0x48, 0x6c, 0x4f, 0x34, 0x57, 0x6a, 0x43, 0x23, 0x78, 0x4b};
constexpr uint8_t kSaltOdd[] = {0x34, 0x68, 0x5e, 0x68, 0x50, 0x2a, 0x51, 0x63, 0x46, 0x56, 0x32, 0x3f, 0x6a,
                                0x48, 0x36, 0x72, 0x45, 0x53, 0x37, 0x67, 0x4b, 0x75, 0x30, 0x78, 0x68};

std::string Interleave(const uint8_t (&even)[25], const uint8_t (&odd)[25]) {
  std::string out;
  for (size_t i = 0; i < 25; ++i) {
    out.push_back(static_cast<char>(even[i]));
    out.push_back(static_cast<char>(odd[i]));
  }
  return out;
}

lib::Error SysErr(const char* op, const std::string& path, int e) {
  return lib::Errorf("%s %s: %s", op, path, std::strerror(e));
}

// Size of the file, or nothing when its status cannot be read.
std::optional<uintmax_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uintmax_t>(st.st_size);
}

lib::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::Fail(SysErr("open", path, errno));
  auto out = lib::ReadFd(fd, path);
  ::close(fd);
  return out;
}

lib::Error SyncDirOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  return rc == 0 ? lib::Error() : SysErr("sync", dir, e);
}

lib::Error WriteAllFd(int fd, const std::string& path, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Makes the key file whole or not at all: the text goes to a temporary file
// (0400, synced), which is then linked into place. Linking fails when another
// process made the key file first; found is then set and that file wins.
lib::Error CreateKeyFile(const std::string& path, const std::string& text, bool* found) {
  *found = false;
  const std::string tmp = lib::Sprintf("%s.tmp.%d", path, static_cast<int>(::getpid()));
  ::unlink(tmp.c_str());  // ours: named by this process's id
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return SysErr("open", tmp, errno);
  lib::Error err = WriteAllFd(fd, tmp, text);
  // The mode is the key file's, whatever the umask.
  if (!err && ::fchmod(fd, 0400) != 0) err = SysErr("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = SysErr("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysErr("close", tmp, errno);
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST)
      *found = true;
    else
      err = SysErr("link", path, errno);
  }
  ::unlink(tmp.c_str());
  if (err) return err;
  return SyncDirOf(path);
}

// An exclusive lock on a file beside the vault, held while the key file and
// the vault are made or changed, so that two processes on one workspace never
// make two key files or overwrite each other's entries.
class WorkspaceLock {
 public:
  static lib::Result<int> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return lib::Fail(SysErr("open", path, errno));
    return fd;
  }
  WorkspaceLock(int fd, const std::string& path) : fd_(fd) {
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err_ = SysErr("lock", path, errno);
  }
  ~WorkspaceLock() {
    if (!err_) ::flock(fd_, LOCK_UN);
  }
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  const lib::Error& error() const { return err_; }

 private:
  int fd_;
  lib::Error err_;
};

class VaultServiceImpl final : public VaultService {
 public:
  explicit VaultServiceImpl(VaultOptions opts)
      : l(lib::log::NewForSubModule("db/VaultService")),
        opts_(std::move(opts)),
        uuidPath((fs::path(opts_.Workspace) / (opts_.AppName + ".vlt.uuid")).string()),
        vltPath((fs::path(opts_.Workspace) / (opts_.AppName + ".vlt")).string()),
        lockPath((fs::path(opts_.Workspace) / (opts_.AppName + ".vlt.lock")).string()) {}
  ~VaultServiceImpl() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  lib::Result<std::string> GetLDBIV() override { return get("ldb-iv"); }
  lib::Result<std::string> GetLDBKey() override { return get("ldb"); }
  lib::Result<std::string> GetPQIV() override { return get("pq-iv"); }
  lib::Result<std::string> GetPQKey() override { return get("pq"); }

  lib::Error Init() {
    // Without a workspace the files would land in the current directory.
    if (opts_.Workspace.empty()) return lib::NewError("vault: path.workspace is empty");
    if (opts_.AppName.empty()) return lib::NewError("vault: app.name is empty");
    PrepareWorkspace();
    auto fd = WorkspaceLock::Open(lockPath);
    if (!fd) {
      l->Warnf("init vault failed %v", fd.error());
      return fd.error();
    }
    lock_fd_ = *fd;
    WorkspaceLock lock(lock_fd_, lockPath);
    if (lock.error()) {
      l->Warnf("init vault failed %v", lock.error());
      return lock.error();
    }
    auto text = initAndReadUUID();
    if (!text) {
      l->Warnf("init uuid file failed %v", text.error());
      return text.error();
    }
    if (lib::Error err = initVault(*text)) {
      l->Warnf("init vault failed %v", err);
      return err;
    }
    l->Infof("init vault succeed");
    return {};
  }

 private:
  // Files holding secrets live in a directory only the service can enter.
  void PrepareWorkspace() {
    std::error_code ec;
    if (!fs::exists(opts_.Workspace, ec)) {
      fs::create_directories(opts_.Workspace, ec);
      if (ec) {
        l->Warnf("create workspace %s failed %v", opts_.Workspace, ec.message());
        return;
      }
    }
    auto st = fs::status(opts_.Workspace, ec);
    if (ec || (st.permissions() & fs::perms::all) == fs::perms::owner_all) return;
    fs::permissions(opts_.Workspace, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) l->Warnf("restrict workspace %s failed %v", opts_.Workspace, ec.message());
  }

  std::string AsideName(const std::string& path) const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts_.Clock->Now().time_since_epoch()).count();
    return lib::Sprintf("%s.%d", path, secs);
  }

  // Called with the workspace lock held.
  lib::Result<std::string> initAndReadUUID() {
    auto size = FileSize(uuidPath);
    if (size && *size > 3) {
      auto text = ReadWhole(uuidPath);
      if (!text) l->Warnf("read %v failed %v", uuidPath, text.error());
      return text;
    }
    l->Infof("init uuid file");
    if (size) {
      // Too short to be a key file; kept aside rather than deleted.
      std::string aside = AsideName(uuidPath);
      if (::rename(uuidPath.c_str(), aside.c_str()) != 0) {
        lib::Error err = SysErr("rename", uuidPath, errno);
        l->Warnf("write uuid to file failed %v", err);
        return lib::Fail(err);
      }
    }
    auto uuid = lib::utils::NewUUID();
    if (!uuid) return uuid;
    std::string text = opts_.AppName + "-v" + opts_.VersionName + "-" + *uuid;
    bool found = false;
    if (lib::Error err = CreateKeyFile(uuidPath, text, &found)) {
      l->Warnf("write uuid to file failed %v", err);
      return lib::Fail(err);
    }
    if (auto after = FileSize(uuidPath); after && *after > 2) {
      auto back = ReadWhole(uuidPath);
      if (!back) {
        l->Warnf("read %v failed %v", uuidPath, back.error());
        return back;
      }
      // Another process's key file (made outside the lock) is used as it is.
      if (found || *back == text) return back;
      // Neither text goes to the log: the key-file text is the vault's secret.
      l->Warnf("uuid file did not read back as written");
      return lib::Fail(lib::NewError("uuid info did not write properly"));
    }
    l->Warnf("write uuid failed, empty file");
    return lib::Fail(lib::NewError("write uuid failed"));
  }

  // The vault as the file holds it now.
  lib::Result<lib::vault::VaultPtr> Load() {
    auto file = std::make_shared<lib::vault::FileVaultStorage>(vltPath);
    auto aes = std::make_shared<lib::vault::AesVaultStorage>(file_key_, file);
    auto v = lib::vault::NewTLVVault(aes);
    if (lib::Error err = v->Prepare()) return lib::Fail(err);
    return v;
  }

  // Called with the workspace lock held.
  lib::Error initVault(const std::string& text) {
    auto key = VaultFileKey(text, opts_.Vk, opts_.Salt);
    file_key_.assign(key.begin(), key.end());
    auto loaded = Load();
    if (loaded) {
      vault = *loaded;
      // Makes sure the vault file exists after the first start.
      auto made = getLocked("anything");
      if (!made) l->Warnf("make vault entry failed %v", made.error());
      return {};
    }
    lib::Error err = loaded.error();
    l->Warnf("prepare vault failed %v", err);
    if (err.Text().find("WrongPrefix") == std::string::npos) return lib::Wrap(err, "prepare vault failed");
    l->Warnf("decrypt vault failed, delete uuid/vlt file, to recreate");
    std::vector<std::string> moved;
    for (const std::string* path : {&uuidPath, &vltPath}) {
      std::string aside = AsideName(*path);
      if (::rename(path->c_str(), aside.c_str()) != 0)
        l->Warnf("Rename failed:%v", SysErr("rename", *path, errno));
      else
        moved.push_back(aside);
    }
    if (moved.empty()) return err;
    // The one line the start fails with says where the files went.
    std::string list;
    for (const auto& m : moved) list += (list.empty() ? "" : " and ") + m;
    return lib::Wrapf(err, "vault does not open under its key file; moved aside to %s, the next start makes a new vault",
                      list);
  }

  lib::Result<std::string> get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto got = vault->Get(key);
    if (got) return got;
    if (!lib::Is(got.error(), lib::vault::ErrNotExits())) {
      l->Warnf("Get %v failed %v", key, got.error());
      return got;
    }
    WorkspaceLock files(lock_fd_, lockPath);
    if (files.error()) {
      l->Warnf("Get %v failed %v", key, files.error());
      return lib::Fail(files.error());
    }
    // Another process on this workspace may have added entries since the
    // vault was read: take them in, so that a commit never drops one.
    auto fresh = Load();
    if (!fresh) {
      l->Warnf("Get %v failed %v", key, fresh.error());
      return lib::Fail(fresh.error());
    }
    vault = *fresh;
    return getLocked(key);
  }

  // The entry, made and committed when missing; the workspace lock is held.
  lib::Result<std::string> getLocked(const std::string& key) {
    auto got = vault->Get(key);
    if (got) return got;
    if (!lib::Is(got.error(), lib::vault::ErrNotExits())) {
      l->Warnf("Get %v failed %v", key, got.error());
      return got;
    }
    auto uuid = lib::utils::NewUUID();
    if (!uuid) return uuid;
    std::string value = lib::utils::Md5String(*uuid);
    // A value that was not stored must not be handed out as if it were.
    if (lib::Error err = vault->Set(key, value)) return lib::Fail(err);
    l->Infof("new vault commit: %s", key);
    if (lib::Error err = vault->Commit()) {
      l->Warnf("Commit %v failed %v", key, err);
      return lib::Fail(err);
    }
    return value;
  }

  lib::log::LoggerPtr l;
  VaultOptions opts_;
  std::mutex mutex;
  lib::vault::VaultPtr vault;
  std::vector<uint8_t> file_key_;
  int lock_fd_ = -1;
  const std::string uuidPath;
  const std::string vltPath;
  const std::string lockPath;
};

}  // namespace

const std::string& DefaultVk() {
  static const std::string v = Interleave(kVkEven, kVkOdd);
  return v;
}

const std::string& DefaultSalt() {
  static const std::string v = Interleave(kSaltEven, kSaltOdd);
  return v;
}

std::vector<uint8_t> VaultFileKey(std::string_view key_text, std::string_view vk, std::string_view salt) {
  auto round = lib::utils::Md5(std::string(key_text) + std::string(vk));
  round = lib::utils::Md5(std::string(reinterpret_cast<const char*>(round.data()), round.size()) + std::string(salt));
  round = lib::utils::Md5(std::string_view(reinterpret_cast<const char*>(round.data()), round.size()));
  return std::vector<uint8_t>(round.begin(), round.end());
}

lib::Result<VaultServicePtr> NewVaultService(VaultOptions opts) {
  auto s = std::make_shared<VaultServiceImpl>(std::move(opts));
  if (lib::Error err = s->Init()) return lib::Fail(err);
  return VaultServicePtr(s);
}

VaultOptions VaultOptionsFromProps(const wrapper::prop::Props& props) {
  VaultOptions o;
  o.Workspace = props.GetString(wrapper::prop::keys::kPathWorkspace);
  o.AppName = props.GetString(wrapper::prop::keys::kAppName);
  o.VersionName = build::VersionName;
  o.Vk = wrapper::prop::GetStringOr(props, kVaultVkSecret, DefaultVk());
  o.Salt = wrapper::prop::GetStringOr(props, kVaultSaltSecret, DefaultSalt());
  return o;
}

lib::Result<VaultServicePtr> NewVaultServiceFromProps(const wrapper::prop::Props& props) {
  return NewVaultService(VaultOptionsFromProps(props));
}

}  // namespace data::vault
