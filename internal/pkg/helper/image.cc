/*
 * Shrinks an image file by decoding it from memory, scaling it with libvips and replacing the file
 * through a temporary neighbour. CompressImage drives the steps in order: read, find the format,
 * scale, encode, then write, sync and rename. Until the rename the original is untouched, so an
 * error at any step leaves it as it was. Library failures are reported through VipsError and
 * system call failures through ErrnoError.
 */
#include "internal/pkg/helper/image.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "lib/format.h"

namespace pkg::helper {
namespace {

constexpr size_t kMinRewrite = 5120;

// libvips collects messages in one buffer; it is cleared after reading so that old text does not
// turn up in a later error.
lib::Error VipsError(std::string_view what) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return lib::Errorf("%s: %s", what, text);
}

bool InitVips() {
  // The library starts on first use, once for all threads; a failed start is remembered and not
  // tried again.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = vips_init("user-radidi") == 0; });
  return ok;
}

// The save suffix that keeps the loader's format.
std::string SaveSuffix(const char* loader, int quality) {
  std::string l = loader ? loader : "";
  // Quality above 100 is capped, so 150 gives "[Q=100]"; zero or less adds no option and leaves
  // the encoder's default.
  std::string q = quality > 0 ? lib::Sprintf("[Q=%d]", quality > 100 ? 100 : quality) : "";
  if (l.find("Jpeg") != std::string::npos) return ".jpg" + q;
  if (l.find("Webp") != std::string::npos) return ".webp" + q;
  if (l.find("Heif") != std::string::npos) return ".heic" + q;
  if (l.find("Png") != std::string::npos) return ".png";
  if (l.find("Gif") != std::string::npos) return ".gif";
  if (l.find("Tiff") != std::string::npos) return ".tif";
  return "";
}

// Reads errno, so it must run directly after the failed call, before a close or unlink can change
// it.
lib::Error ErrnoError(std::string_view op, const std::string& path) {
  return lib::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

// Photos are biometric data: the temporary file is the service's alone.
lib::Error WriteAll(const std::string& path, const void* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", path);
  const char* p = static_cast<const char*>(data);
  // write may accept only part of the data, so the loop advances by what was taken; an interrupted
  // call is repeated.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      auto err = ErrnoError("write", path);
      ::close(fd);
      return err;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  // Synced before the caller renames it, so that the new name does not point at data still waiting
  // to reach the disk.
  if (::fsync(fd) != 0) {
    auto err = ErrnoError("sync", path);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return ErrnoError("close", path);
  return {};
}

}  // namespace

lib::Error CompressImage(const std::string& path, int quality, int max_width, int max_height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return lib::Errorf("open %s: %s", path, std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return lib::Errorf("read %s: %s", path, std::strerror(errno));
  // Checked after reading, so a missing file is an error even when no limit is set.
  if (max_width <= 0 && max_height <= 0) return {};
  if (!InitVips()) return VipsError("image library");

  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  if (!loader) return VipsError("image format");
  std::string suffix = SaveSuffix(loader, quality);
  if (suffix.empty()) return lib::Errorf("image format: cannot write %s", loader);

  VipsImage* out = nullptr;
  int rc;
  if (max_width > 0 && max_height > 0) {
    // With both limits the picture covers the box and the excess is cut off: 1600x1200 into
    // 300x400 becomes about 533x400, then 300x400.
    rc = vips_thumbnail_buffer(data.data(), data.size(), &out, max_width, "height", max_height, "size", VIPS_SIZE_DOWN,
                               "crop", VIPS_INTERESTING_CENTRE, nullptr);
  } else if (max_width > 0) {
    // The open side gets the library's largest coordinate, so only the given limit has effect.
    rc = vips_thumbnail_buffer(data.data(), data.size(), &out, max_width, "height", VIPS_MAX_COORD, "size",
                               VIPS_SIZE_DOWN, nullptr);
  } else {
    rc = vips_thumbnail_buffer(data.data(), data.size(), &out, VIPS_MAX_COORD, "height", max_height, "size",
                               VIPS_SIZE_DOWN, nullptr);
  }
  if (rc != 0) return VipsError("resize");

  void* buf = nullptr;
  size_t len = 0;
  // Pixels are computed here, on demand, so data must still be alive.
  rc = vips_image_write_to_buffer(out, suffix.c_str(), &buf, &len, nullptr);
  g_object_unref(out);
  if (rc != 0) return VipsError("encode");
  std::unique_ptr<void, void (*)(void*)> owned(buf, g_free);

  if (len < kMinRewrite) return {};
  std::string tmp = path + ".tmp";
  if (auto err = WriteAll(tmp, buf, len)) {
    ::unlink(tmp.c_str());
    return err;
  }
  // rename swaps the file in one step within a directory; readers see the old or the new image,
  // not a mixture.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = ErrnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace pkg::helper
