/*
 * Keeps face photos as plain files in one directory, which NewFaceStore settles and creates before
 * it builds the implementation. An upload streams into a temporary file of that directory, has its
 * signature, header and size checked on the way, and is renamed to its final name as the last
 * step. Removing, loading and looking up a photo first pass the path through ResolveInStore; the
 * first two take a URL and decode it before that. The store object holds no changing state;
 * libvips is started once for the process, by the first upload that has its leading bytes.
 */
#include "internal/service/face_service/face_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "internal/pkg/error/error.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::face_service {

namespace fs = std::filesystem;
using pkg::error::CODE_PARAMS_INVALID;
using pkg::error::NewErrorResponse;

namespace {

// Marks uploads in progress. Upload refuses photo names that start with it, so a final name cannot
// meet a temporary one.
constexpr char kTempPrefix[] = ".upload-";
// A header that is not within this many bytes is taken for no image at all.
constexpr size_t kMaxHeaderBytes = 4u << 20;

// Reads errno, so it has to be called right after the failed system call, before another call can
// overwrite it.
lib::Error Errno(std::string_view op, const std::string& path) {
  return lib::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

struct ImageHeader {
  std::string format;  // the loader's name without "load_buffer": "jpeg", "png", "gif"
  int width = 0;
  int height = 0;
};

// Concurrent first uploads wait here for a single vips_init. The outcome is kept: after a failure
// each later call answers false without trying again.
bool InitVips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = vips_init("user-radidi") == 0; });
  return ok;
}

struct Sniffed {
  std::string format;  // the loader's nickname up to "load": "jpeg", "png", "gif"
  std::string loader;
};

// The loader whose signature the bytes carry; nothing when none claims them.
std::optional<Sniffed> SniffFormat(const std::string& head) {
  const char* loader = vips_foreign_find_load_buffer(head.data(), head.size());
  // libvips gathers error text in a buffer until it is cleared; a search that finds no loader
  // leaves text there.
  vips_error_clear();
  if (!loader) return std::nullopt;
  GType type = vips_type_find("VipsOperation", loader);
  if (!type) return std::nullopt;
  auto* cls = VIPS_OBJECT_CLASS(g_type_class_ref(type));
  std::string name = cls->nickname ? cls->nickname : loader;
  g_type_class_unref(cls);
  // The nickname "jpegload_buffer" becomes "jpeg", which is what Upload compares. The string is a
  // copy, so it outlives the class reference dropped above.
  if (auto at = name.find("load"); at != std::string::npos) name.resize(at);
  return Sniffed{name, loader};
}

// Reads only the header. The operation is built outside libvips' operation
// cache: the cache would keep a reference to bytes freed after this call and
// could answer a later photo at the same address with this one's header.
std::optional<ImageHeader> ReadHeader(const std::string& head, const Sniffed& sniffed) {
  VipsOperation* op = vips_operation_new(sniffed.loader.c_str());
  if (!op) {
    vips_error_clear();
    return std::nullopt;
  }
  // No free function is given: the blob borrows the bytes of head, which must stay unchanged until
  // the operation is released below.
  VipsBlob* blob = vips_blob_new(nullptr, head.data(), head.size());
  g_object_set(op, "buffer", blob, nullptr);
  // The operation took its own reference when the property was set; ours is dropped here.
  vips_area_unref(VIPS_AREA(blob));
  std::optional<ImageHeader> out;
  // Building a loader parses the header; pixels would be decoded only once something asked for
  // them.
  if (vips_object_build(VIPS_OBJECT(op)) == 0) {
    VipsImage* img = nullptr;
    // Hands out a new reference, hence the unref after the sizes are copied.
    g_object_get(op, "out", &img, nullptr);
    if (img) {
      out = ImageHeader{sniffed.format, vips_image_get_width(img), vips_image_get_height(img)};
      g_object_unref(img);
    }
  }
  vips_error_clear();
  // The outputs made by the build hold references of their own. They have to go before the
  // operation itself, and also after a failed build, or they leak.
  vips_object_unref_outputs(VIPS_OBJECT(op));
  g_object_unref(op);
  return out;
}

// Writes through a buffer of kFaceUploadBufferBytes.
class BufferedFile {
 public:
  // The descriptor is borrowed: nothing here closes it, and bytes still in the buffer are lost
  // unless the owner calls Flush.
  explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kFaceUploadBufferBytes); }
  lib::Error Write(std::string_view data) {
    while (!data.empty()) {
      // Takes what fits. With 4000 bytes held and 200 to write, 96 go in, the full 4096 are
      // flushed, and the other 104 wait in the buffer. Since a full buffer is flushed at once,
      // there is room for at least one byte in every round and the loop ends.
      size_t k = std::min(data.size(), kFaceUploadBufferBytes - buf_.size());
      buf_.append(data.substr(0, k));
      data.remove_prefix(k);
      if (buf_.size() == kFaceUploadBufferBytes)
        if (auto err = Flush()) return err;
    }
    return {};
  }
  lib::Error Flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      // write may take fewer bytes than asked, so the loop goes on from off until the buffer is
      // out.
      ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (w < 0) {
        // A signal came before anything was written; the same range is tried again.
        if (errno == EINTR) continue;
        return lib::Errorf("write: %s", std::strerror(errno));
      }
      off += static_cast<size_t>(w);
    }
    buf_.clear();
    return {};
  }

 private:
  int fd_;
  std::string buf_;
};

// Owns the descriptor and closes it once, through Close or the destructor. A read after Close
// answers 0, the same as the end of the file.
class FileBody final : public lib::records::BodyReader {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { Close(); }
  lib::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return size_t{0};
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return lib::Fail(lib::Errorf("read: %s", std::strerror(errno)));
    }
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The path part of a URL, decoded.
lib::Result<std::string> UrlPath(const std::string& text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return lib::Fail(lib::Errorf("parse %q: %s", text, u.error().message()));
  return std::string(u->path());
}

class FaceStoreImpl final : public FaceStore {
 public:
  // base must be absolute and in normal form, because ResolveInStore compares paths by their text.
  explicit FaceStoreImpl(std::string base) : base_(std::move(base)), l_(lib::log::NewForSubModule("face_store")) {}

  const std::string& BaseDir() const override { return base_; }
  std::string GetPath(const std::string& name) const override { return (fs::path(base_) / name).string(); }
  int GetSchemaType() const override { return 1; }

  // Works on the text of the path alone: the disk is not consulted and the photo need not exist.
  lib::Result<std::string> ResolveInStore(std::string_view path) const override {
    auto refuse = [&](std::string_view why) {
      return lib::Fail(NewErrorResponse(CODE_PARAMS_INVALID, lib::Sprintf("face photo path %q %s", path, why)));
    };
    if (path.empty()) return refuse("is empty");
    // Checked before normalizing, which would fold "a/.." away and hide it. A path that leaves the
    // store and comes back, like BaseDir + "/../faces/abc", is refused too.
    for (const auto& part : fs::path(path)) {
      if (part == "." || part == "..") return refuse("has a . or .. component");
    }
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(base_) / fs::path(path);
    p = p.lexically_normal();
    auto rel = p.lexically_relative(base_);
    // The comparison goes by components, not by string prefix. With the store at /ws/faces,
    // /ws/facesx/abc gives "../facesx/abc" and is refused, and the store directory itself gives
    // ".".
    if (rel.empty() || rel == "." || *rel.begin() == "..") return refuse("is not inside the face store");
    return p.string();
  }

  lib::Result<std::string> Upload(const lib::Context& ctx, const std::string& name,
                                  lib::records::BodyReaderPtr stream) override {
    // Closes the stream on every return below; the stream itself stays owned by the parameter,
    // which outlives this local.
    struct Closer {
      lib::records::BodyReader* s;
      ~Closer() {
        if (s) s->Close();
      }
    } closer{stream.get()};
    // GetPath joins the name unchecked, so it has to be a single component. A NUL byte would cut
    // the name short in the C call to rename.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name.starts_with(kTempPrefix))
      return lib::Fail(NewErrorResponse(CODE_PARAMS_INVALID, lib::Sprintf("invalid face photo name %q", name)));

    // The temporary file lies in the store itself, so that the final rename stays within one file
    // system and is atomic.
    std::string tmpl = base_ + "/" + kTempPrefix + "XXXXXX";
    // Fills in the X's of tmpl and creates the file with mode 0600, which the photo keeps after
    // the rename.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      auto err = Errno("create", tmpl);
      l_->Warnf("occur err %s when creating temp file", err.Text());
      return lib::Fail(err);
    }
    // Undoes the upload on an early return: closes the descriptor if it is still held and removes
    // the file unless it was renamed.
    struct Temp {
      int fd;
      std::string path;
      bool kept = false;
      ~Temp() {
        if (fd >= 0) ::close(fd);
        if (!kept) ::unlink(path.c_str());
      }
    } temp{fd, tmpl};

    BufferedFile out(fd);
    // Reading stops one byte past the limit: that byte tells an oversized photo.
    size_t left = static_cast<size_t>(maxFaceImageBytes) + 1;
    char chunk[kFaceUploadBufferBytes];
    bool ended = false;
    // One step of reading, shared by the three loops below: at most one chunk goes to the file
    // and, if asked, to keep as well. Reaching the limit sets ended just like the end of the
    // stream; telling the two apart is left to the size check.
    auto readSome = [&](std::string* keep) -> lib::Error {
      if (left == 0) {
        ended = true;
        return {};
      }
      auto n = stream->Read(chunk, std::min(left, sizeof chunk));
      if (!n) return n.error();
      if (*n == 0) {
        ended = true;
        return {};
      }
      left -= *n;
      if (keep) keep->append(chunk, *n);
      return out.Write(std::string_view(chunk, *n));
    };
    auto saveFailed = [&](lib::Error err) {
      l_->Warnf("occur err %s when saving image data", err.Text());
      return lib::Fail(err);
    };

    // The header's bytes go to the file as they are read.
    std::string head;
    // The stream may answer in small pieces; the signature search waits for 4096 bytes or the end
    // of the stream.
    while (!ended && head.size() < kFaceUploadBufferBytes)
      if (auto err = readSome(&head)) return saveFailed(err);
    if (!InitVips()) return saveFailed(lib::NewError("image library failed to start"));
    auto format = SniffFormat(head);
    if (!format) return NotAnImage("no known image signature");
    // Tested before the header is parsed, so no other format's loader gets to work on the bytes.
    if (format->format != "jpeg" && format->format != "png") {
      l_->Warnf("rejected unsupported face image format %q", format->format);
      return lib::Fail(
          NewErrorResponse(CODE_PARAMS_INVALID, "unsupported image format: only JPEG and PNG are accepted"));
    }
    std::optional<ImageHeader> header;
    // Metadata can push the size far into the file, so the header is parsed again each time head
    // has grown fourfold. With full chunks that is at 4096, 16384, 65536, 262144, 1048576 and
    // 4194304 bytes: six attempts at most, instead of one for every chunk.
    size_t tryAt = head.size();
    while (true) {
      if (head.size() >= tryAt || ended) {
        header = ReadHeader(head, *format);
        // Stops on success, when no more bytes will come, or at the header limit. The read below
        // therefore never runs on an ended stream.
        if (header || ended || head.size() >= kMaxHeaderBytes) break;
        tryAt = head.size() * 4;
      }
      if (auto err = readSome(&head)) return saveFailed(err);
    }
    if (!header) return NotAnImage("the image header does not read");
    if (header->width < 1 || header->width > kMaxFaceImageSide || header->height < 1 ||
        header->height > kMaxFaceImageSide) {
      l_->Warnf("rejected face image with out-of-range dimensions %dx%d", header->width, header->height);
      return lib::Fail(NewErrorResponse(CODE_PARAMS_INVALID, "image dimensions are out of the allowed range"));
    }
    head = std::string();

    // The rest goes to the file only; no copy is kept in memory.
    while (!ended)
      if (auto err = readSome(nullptr)) return saveFailed(err);
    // Writes the last, partly filled buffer. Without it the size taken next would be short and the
    // photo cut off.
    if (auto err = out.Flush()) return saveFailed(err);

    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      auto err = Errno("stat", tmpl);
      l_->Warnf("occur err %s when stating uploaded image", err.Text());
      return lib::Fail(err);
    }
    // The file holds at most 52428801 bytes: exactly that size means the stream went past the
    // limit, while 52428800 passes.
    if (st.st_size > maxFaceImageBytes) {
      l_->Warnf("rejected face upload exceeding %d bytes", maxFaceImageBytes);
      return lib::Fail(NewErrorResponse(CODE_PARAMS_INVALID, "uploaded face image exceeds the maximum allowed size"));
    }
    // The guard gives up the descriptor before close, since a second close could hit a descriptor
    // another thread has just opened. The guard still removes the file if a later step fails.
    temp.fd = -1;
    // Some file systems report a failed write only at close, so the result counts before the photo
    // gets its name.
    if (::close(fd) != 0) {
      auto err = Errno("close", tmpl);
      l_->Warnf("occur err %s when closing uploaded image", err.Text());
      return lib::Fail(err);
    }
    std::string final = GetPath(name);
    // Replaces an older photo in one step: a reader that has it open goes on reading the old
    // content.
    if (::rename(tmpl.c_str(), final.c_str()) != 0) {
      auto err = Errno("rename", tmpl);
      l_->Warnf("occur err %s when save image data", err.Text());
      return lib::Fail(err);
    }
    temp.kept = true;
    return final;
  }

  lib::Error Remove(const lib::Context& ctx, const std::string& resourcePath) override {
    auto path = UrlPath(resourcePath);
    if (!path) {
      l_->Warnf("occur err %s when parse url ", path.error().Text());
      return path.error();
    }
    auto target = ResolveInStore(*path);
    if (!target) {
      l_->Warnf("occur err %s when remove file ", target.error().Text());
      return target.error();
    }
    // unlink does not take directories, so a path naming a subdirectory ends as an error.
    if (::unlink(target->c_str()) != 0) {
      auto err = Errno("remove", *target);
      l_->Warnf("occur err %s when remove file ", err.Text());
      return err;
    }
    return {};
  }

  lib::Error CleanupAllFaceFiles(const lib::Context& ctx) override {
    l_->Infof("Starting cleanup of all face files in directory: %s", base_);
    std::error_code ec;
    fs::directory_iterator it(base_, ec);
    if (ec) {
      auto err = lib::Errorf("read %s: %s", base_, ec.message());
      l_->Warnf("occur err %s when reading face files directory", err.Text());
      return err;
    }
    lib::Error last;
    int removed = 0;
    // A failed increment turns the iterator into the end and leaves its reason in ec. The type
    // checks in the body write ec too, but increment sets it anew each round, so after the loop it
    // tells only of the walk.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A symlink is removed itself, never followed.
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      const std::string path = it->path().string();
      // Temporary files left by an interrupted process are swept here as well.
      if (::unlink(path.c_str()) != 0) {
        last = Errno("remove", path);
        l_->Warnf("occur err %s when removing file %s", last.Text(), path);
        continue;
      }
      ++removed;
    }
    // A failed removal takes precedence over a failed walk in the answer.
    if (ec && !last) {
      last = lib::Errorf("read %s: %s", base_, ec.message());
      l_->Warnf("occur err %s when reading face files directory", last.Text());
    }
    if (last) {
      l_->Warnf("cleanup completed with errors, removed %d files", removed);
      return last;
    }
    l_->Infof("Successfully cleaned up %d face files", removed);
    return {};
  }

  // Takes a path, not a URL: a "%" stands for itself here, unlike in Remove and Load. A path
  // outside the store is an error, not false.
  lib::Result<bool> Exist(const lib::Context& ctx, const std::string& path) override {
    auto target = ResolveInStore(path);
    if (!target) return lib::Fail(target.error());
    struct stat st{};
    if (::stat(target->c_str(), &st) != 0) {
      // ENOTDIR means that a parent component is a file, so nothing can exist at the path.
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return lib::Fail(Errno("stat", *target));
    }
    return !S_ISDIR(st.st_mode);
  }

  lib::Result<lib::records::BodyReaderPtr> Load(const lib::Context& ctx, const std::string& resourceUrl) override {
    auto path = UrlPath(resourceUrl);
    if (!path) {
      l_->Warnf("occur err %s when parse url ", path.error().Text());
      return lib::Fail(path.error());
    }
    l_->Debugf("target path is %s ", *path);
    auto target = ResolveInStore(*path);
    if (!target) {
      l_->Warnf("occur err %s when open image file ", target.error().Text());
      return lib::Fail(target.error());
    }
    int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      auto err = Errno("open", *target);
      l_->Warnf("occur err %s when open image file ", err.Text());
      return lib::Fail(err);
    }
    // The body takes over the descriptor and closes it when it is closed or destroyed.
    return lib::records::BodyReaderPtr(std::make_unique<FileBody>(fd));
  }

 private:
  // The reason goes to the log only; the caller gets the same message in each case.
  lib::Result<std::string> NotAnImage(std::string_view why) {
    l_->Warnf("rejected non-image face upload: %v", why);
    return lib::Fail(NewErrorResponse(CODE_PARAMS_INVALID, "uploaded file is not a valid image"));
  }

  const std::string base_;
  const lib::log::LoggerPtr l_;
};

}  // namespace

lib::Result<FaceStorePtr> NewFaceStore(FaceStoreOptions options) {
  auto l = lib::log::NewForSubModule("face_store");
  std::string ws = options.workspace.empty() ? wrapper::prop::GetWS() : options.workspace;
  std::error_code ec;
  // Made absolute once, so a later change of the working directory does not move the store.
  fs::path base = fs::absolute(fs::path(ws) / "faces", ec);
  if (ec) {
    l->Warnf("%s , face_store base dir is wrong ", ec.message());
    return lib::Fail(lib::Errorf("face store directory: %s", ec.message()));
  }
  // ResolveInStore relies on this normal form.
  base = base.lexically_normal();
  struct stat st{};
  if (::stat(base.c_str(), &st) != 0) {
    // Only a missing directory leads on to creating it; another failure, such as a denied parent,
    // is reported.
    if (errno != ENOENT) {
      auto err = Errno("open", base.string());
      l->Warnf("%s when open baseDir for face_store instance", err.Text());
      return lib::Fail(err);
    }
    fs::create_directories(base.parent_path(), ec);
    // Only the last directory gets 0700; its parents get the default mode. EEXIST is accepted
    // because another process may have created it since the stat above.
    if (ec || (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)) {
      auto err = ec ? lib::Errorf("create %s: %s", base.string(), ec.message()) : Errno("create", base.string());
      l->Warnf("%s when create baseDir for face_store instance", err.Text());
      return lib::Fail(err);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    auto err = lib::Errorf("open %s: not a directory", base.string());
    l->Warnf("%s when open baseDir for face_store instance", err.Text());
    return lib::Fail(err);
  }
  return FaceStorePtr(std::make_shared<FaceStoreImpl>(base.string()));
}

}  // namespace service::face_service
