#include "internal/data/vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/build/build.h"
#include "lib/format.h"
#include "lib/log/logger.h"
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

std::string Md5(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr) != 1 || n != 16)
    throw std::runtime_error("md5 digest failed");
  return std::string(reinterpret_cast<const char*>(d), n);
}

std::string Md5String(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : Md5(data)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// A random version-4 UUID; the random source failing is an error, never a fixed text.
lib::Result<std::string> NewUUID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return lib::Fail(lib::NewError("new uuid: random source failed"));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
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
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return lib::Fail(SysErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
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

// The key file is replaced, never rewritten in place: the old one is removed
// and a new one created exclusively (0400), written, synced.
lib::Error WriteKeyFile(const std::string& path, const std::string& text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("remove", path, errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return SysErr("open", path, errno);
  size_t done = 0;
  lib::Error err;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysErr("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = SysErr("sync", path, errno);
  if (::close(fd) != 0 && !err) err = SysErr("close", path, errno);
  if (err) return err;
  return SyncDirOf(path);
}

class VaultServiceImpl final : public VaultService {
 public:
  explicit VaultServiceImpl(VaultOptions opts)
      : l(lib::log::NewForSubModule("db/VaultService")),
        opts_(std::move(opts)),
        uuidPath((fs::path(opts_.Workspace) / (opts_.AppName + ".vlt.uuid")).string()),
        vltPath((fs::path(opts_.Workspace) / (opts_.AppName + ".vlt")).string()) {}

  lib::Result<std::string> GetLDBIV() override { return get("ldb-iv"); }
  lib::Result<std::string> GetLDBKey() override { return get("ldb"); }
  lib::Result<std::string> GetPQIV() override { return get("pq-iv"); }
  lib::Result<std::string> GetPQKey() override { return get("pq"); }

  lib::Error Init() {
    PrepareWorkspace();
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
    if (opts_.Workspace.empty()) return;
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

  lib::Result<std::string> initAndReadUUID() {
    if (auto size = FileSize(uuidPath); size && *size > 3) {
      auto text = ReadWhole(uuidPath);
      if (!text) l->Warnf("read %v failed %v", uuidPath, text.error());
      return text;
    }
    l->Infof("init uuid file");
    auto uuid = NewUUID();
    if (!uuid) return uuid;
    std::string text = opts_.AppName + "-v" + opts_.VersionName + "-" + *uuid;
    if (lib::Error err = WriteKeyFile(uuidPath, text)) {
      l->Warnf("write uuid to file failed %v", err);
      return lib::Fail(err);
    }
    if (auto size = FileSize(uuidPath); size && *size > 2) {
      auto back = ReadWhole(uuidPath);
      if (!back) {
        l->Warnf("read %v failed %v", uuidPath, back.error());
        return back;
      }
      if (*back == text) return text;
      // Neither text goes to the log: the key-file text is the vault's secret.
      l->Warnf("uuid file did not read back as written");
      return lib::Fail(lib::NewError("uuid info did not write properly"));
    }
    l->Warnf("write uuid failed, empty file");
    return lib::Fail(lib::NewError("write uuid failed"));
  }

  lib::Error initVault(const std::string& text) {
    auto file = std::make_shared<lib::vault::FileVaultStorage>(vltPath);
    auto aes = std::make_shared<lib::vault::AesVaultStorage>(VaultFileKey(text, opts_.Vk, opts_.Salt), file);
    vault = lib::vault::NewTLVVault(aes);
    lib::Error err = vault->Prepare();
    if (!err) {
      // Makes sure the vault file exists after the first start.
      (void)get("anything");
      return {};
    }
    l->Warnf("prepare vault failed %v", err);
    if (err.Text().find("WrongPrefix") == std::string::npos) return lib::Wrap(err, "prepare vault failed");
    l->Warnf("decrypt vault failed, delete uuid/vlt file, to recreate");
    for (const std::string* path : {&uuidPath, &vltPath}) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts_.Clock->Now().time_since_epoch()).count();
      std::string aside = lib::Sprintf("%s.%d", *path, secs);
      if (::rename(path->c_str(), aside.c_str()) != 0)
        l->Warnf("Rename failed:%v", SysErr("rename", *path, errno));
    }
    return err;
  }

  lib::Result<std::string> get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto got = vault->Get(key);
    if (got) return got;
    if (!lib::Is(got.error(), lib::vault::ErrNotExits())) {
      l->Warnf("Get %v failed %v", key, got.error());
      return got;
    }
    auto uuid = NewUUID();
    if (!uuid) return uuid;
    std::string value = Md5String(*uuid);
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
  const std::string uuidPath;
  const std::string vltPath;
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
  std::string round = Md5(std::string(key_text) + std::string(vk));
  round = Md5(round + std::string(salt));
  round = Md5(round);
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
