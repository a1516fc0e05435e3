/*
 * Stores a vault as a file that is replaced as a whole, with an optional AES-CFB layer around a
 * storage. A file writer fills a temporary file, and the target changes only when Close has synced
 * and renamed it; an abort, or destruction without Close, leaves the target as it was. The
 * encrypting storage writes a newly drawn 16-byte IV first and passes every later piece through
 * one cipher context. Its reader takes the IV off the front and decrypts what follows.
 */
#include "lib/vault/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/format.h"
#include "lib/utils/utils.h"

namespace lib::vault {
namespace {

// Backs the fixed error values below. PathError recognises ErrNotExist by the address of its node,
// so that node must exist only once.
class SentinelNode final : public ErrorNode {
 public:
  explicit SentinelNode(std::string m) : ErrorNode(std::move(m)) {}
};

// A failed system call on a path: "op path: reason". A missing file matches ErrNotExist.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err)
      : ErrorNode(op + " " + path + ": " + std::strerror(err)), errno_(err) {}
  bool Matches(const ErrorNode& target) const override {
    return errno_ == ENOENT && &target == ErrNotExist().node().get();
  }

 private:
  int errno_;
};

Error SysError(const std::string& op, const std::string& path, int err) {
  return MakeError<PathError>(op, path, err);
}

class FileReader final : public ReadStream {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { IgnoreError(Close(), "a destructor has no one to report to"); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return Fail(Errorf("read %s: file already closed", path_));
    // EINTR means a signal came before any byte was read, so the call is repeated. Zero is passed
    // on as the end of the file.
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(SysError("read", path_, errno));
    }
  }
  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, so that a failed close is never repeated on a number that may
    // already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return SysError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// A rename survives a crash for certain only once the directory that holds the name is synced.
Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return SysError("sync", dir, e);
  return {};
}

// Writes a temporary file beside the target; Close puts it in the target's place.
class AtomicFileWriter final : public WriteStream {
 public:
  AtomicFileWriter(int fd, std::string tmp, std::string target)
      : fd_(fd), tmp_(std::move(tmp)), target_(std::move(target)) {}
  ~AtomicFileWriter() override { Abort(); }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (fd_ < 0) return Fail(Errorf("write %s: file already closed", tmp_));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Remembered so that Close discards the incomplete file instead of putting it in the
        // target's place.
        failed_ = SysError("write", tmp_, errno);
        return Fail(failed_);
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Error Close() override {
    if (fd_ < 0) return failed_ ? failed_ : Errorf("close %s: file already closed", tmp_);
    if (failed_) {
      Abort();
      return failed_;
    }
    int fd = fd_;
    fd_ = -1;
    Error err;
    // The contents are synced before the rename; in the other order a crash could leave the
    // target's name on a file with missing data. The close runs even after a failed sync, so the
    // descriptor is freed either way.
    if (::fsync(fd) != 0) err = SysError("sync", tmp_, errno);
    if (::close(fd) != 0 && !err) err = SysError("close", tmp_, errno);
    if (!err && ::rename(tmp_.c_str(), target_.c_str()) != 0) err = SysError("rename", tmp_, errno);
    if (err) {
      ::unlink(tmp_.c_str());
      return err;
    }
    // A name without a slash has an empty parent and means the current directory. An error from
    // this sync comes after the rename, so the new contents are already in place.
    std::string dir = std::filesystem::path(target_).parent_path().string();
    return SyncDir(dir.empty() ? "." : dir);
  }

  // Does nothing once the descriptor is gone, so the destructor can call it after Close without
  // removing anything.
  void Abort() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
  }

 private:
  int fd_;
  std::string tmp_;
  std::string target_;
  Error failed_;
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Keys of 16, 24 and 32 bytes select AES-128, AES-192 and AES-256. CFB output is as long as its
// input, so the streams need no padding and no final block.
Result<CtxPtr> NewCfb(const Bytes& key, const uint8_t iv[16], bool encrypt) {
  const EVP_CIPHER* c = nullptr;
  switch (key.size()) {
    case 16: c = EVP_aes_128_cfb128(); break;
    case 24: c = EVP_aes_192_cfb128(); break;
    case 32: c = EVP_aes_256_cfb128(); break;
    default: return Fail(Errorf("invalid key size %d", key.size()));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return Fail(NewError("aes-cfb: cipher setup failed"));
  return ctx;
}

Error CheckKey(const Bytes& key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Errorf("invalid key size %d", key.size());
  return {};
}

// CFB keeps its position across calls, so the stream may be read in any pieces.
class CipherStreamReader final : public ReadStream {
 public:
  CipherStreamReader(ReadStreamPtr r, CtxPtr s) : Reader(std::move(r)), Stream(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = Reader->Read(buf);
    if (!n) return n;
    if (*n > 0) {
      int out = 0;
      // Decrypts in place, and only the bytes just read; the rest of buf is not touched.
      if (EVP_CipherUpdate(Stream.get(), buf.data(), &out, buf.data(), static_cast<int>(*n)) != 1)
        return Fail(NewError("aes-cfb: decrypt failed"));
    }
    return n;
  }
  Error Close() override { return Reader->Close(); }

  ReadStreamPtr Reader;
  CtxPtr Stream;
};

class CipherStreamWriter final : public WriteStream {
 public:
  CipherStreamWriter(WriteStreamPtr w, CtxPtr s) : Writer(std::move(w)), Stream(std::move(s)) {}
  Result<size_t> Write(std::span<const uint8_t> data) override {
    // A fresh buffer: the caller's bytes stay as they were.
    Bytes enc(data.size());
    int out = 0;
    if (!data.empty() &&
        EVP_CipherUpdate(Stream.get(), enc.data(), &out, data.data(), static_cast<int>(data.size())) != 1)
      return Fail(NewError("aes-cfb: encrypt failed"));
    auto n = Writer->Write(enc);
    if (!n) return n;
    // The cipher has already moved past all of data, so sending the remainder through Write again
    // would encrypt it at the wrong position.
    if (*n < data.size()) return Fail(ErrShortWrite());
    return n;
  }
  Error Close() override { return Writer->Close(); }
  void Abort() override { Writer->Abort(); }

  WriteStreamPtr Writer;
  CtxPtr Stream;
};

}  // namespace

const Error& ErrNotExist() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(MakeError<SentinelNode>("file does not exist"));
  return e;
}
const Error& ErrEOF() {
  static const Error& e = *new Error(MakeError<SentinelNode>("EOF"));
  return e;
}
const Error& ErrShortWrite() {
  static const Error& e = *new Error(MakeError<SentinelNode>("short write"));
  return e;
}

Result<ReadStreamPtr> FileVaultStorage::NewReader() {
  struct stat st {};
  if (::stat(File.c_str(), &st) != 0) return Fail(ErrNotExist());
  int fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", File, errno));
  return ReadStreamPtr(std::make_unique<FileReader>(fd, File));
}

Result<WriteStreamPtr> FileVaultStorage::NewWriter() {
  std::string tmp = File + ".tmp";
  // A temporary file left by an interrupted commit is stale.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", tmp, errno));
  // O_EXCL fails if the name has reappeared since the unlink, and mode 0600 gives access to the
  // owner alone.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  return WriteStreamPtr(std::make_unique<AtomicFileWriter>(fd, tmp, File));
}

AesVaultStorage::AesVaultStorage(Bytes key, VaultStoragePtr s) : AesKey(std::move(key)), S(std::move(s)) {}

AesVaultStorage::~AesVaultStorage() {
  // A plain memset before the memory is freed could be optimised away; this call is not.
  if (!AesKey.empty()) OPENSSL_cleanse(AesKey.data(), AesKey.size());
}

Result<ReadStreamPtr> AesVaultStorage::NewReader() {
  auto r = S->NewReader();
  if (!r) return r;
  // Checked after the inner open, so a missing file is reported as such even when the key is bad.
  if (Error err = CheckKey(AesKey)) return Fail(err);
  uint8_t iv[16] = {};
  // One read of the IV: a file shorter than 16 bytes leaves the rest zero.
  auto n = (*r)->Read(std::span<uint8_t>(iv, sizeof iv));
  if (!n) return Fail(Wrap(n.error(), "read iv failed"));
  if (*n == 0) return Fail(Wrap(ErrEOF(), "read iv failed"));
  auto ctx = NewCfb(AesKey, iv, false);
  if (!ctx) return Fail(ctx.error());
  return ReadStreamPtr(std::make_unique<CipherStreamReader>(std::move(*r), std::move(*ctx)));
}

Result<WriteStreamPtr> AesVaultStorage::NewWriter() {
  // Key, IV and cipher are settled before the inner writer opens, so a failure in them creates no
  // temporary file.
  if (Error err = CheckKey(AesKey)) return Fail(err);
  auto iv = DrawIV();
  if (!iv) return Fail(iv.error());
  const auto* iv_bytes = reinterpret_cast<const uint8_t*>(iv->data());
  auto ctx = NewCfb(AesKey, iv_bytes, true);
  if (!ctx) return Fail(ctx.error());
  auto w = S->NewWriter();
  if (!w) return w;
  // Written unencrypted, since the reader needs the IV before it can set up its cipher.
  auto n = (*w)->Write(std::span<const uint8_t>(iv_bytes, 16));
  if (!n || *n != 16) {
    (*w)->Abort();
    return Fail(Wrap(n ? ErrShortWrite() : n.error(), "write iv failed"));
  }
  return WriteStreamPtr(std::make_unique<CipherStreamWriter>(std::move(*w), std::move(*ctx)));
}

// Sixteen letters of one byte each fill the 16-byte IV exactly.
Result<std::string> DrawIV() {
  auto iv = utils::RandomLetters(16);
  if (!iv) return Fail(Wrap(iv.error(), "draw iv"));
  return iv;
}

}  // namespace lib::vault
