/*
 * Runs the store against a real directory under /tmp, fresh for each test and removed afterwards.
 * Sample images come from libvips or are put together byte by byte where only the header matters.
 * Uploads go through a helper that wraps the bytes in a tracking body, and the tests then look at
 * the answer, the captured log lines and the entries left in the directory. Leftover temporary
 * files show up in that listing, so it also proves that failed uploads clean up.
 */
#include "internal/service/face_service/face_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/pkg/error/error.h"
#include "testing/log_capture.h"

namespace service::face_service {
namespace {

namespace fs = std::filesystem;

// Encodes a black three-band image in the format the suffix names.
std::string VipsImageBytes(const char* suffix, int w, int h) {
  EXPECT_EQ(vips_init("face-store-test"), 0);
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(img, suffix, &buf, &len, nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf), len);
  // The encoded buffer was allocated for the caller with GLib; out holds a copy by now.
  g_free(buf);
  return out;
}

// Appends one PNG chunk. The length counts the data alone, while the checksum covers type and
// data, which is why those two are joined first. The 13 bytes of IHDR data give the length bytes
// 00 00 00 0d.
void Chunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&](uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
  };
  be32(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A PNG whose header names the size; its pixels are never decoded.
std::string PngHeaderOnly(uint32_t w, uint32_t h) {
  // The lengths are given explicitly for byte strings like this one: a literal with a NUL inside
  // would otherwise be cut there.
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  for (uint32_t v : {w, h}) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    ihdr.append(b, 4);
  }
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  Chunk(out, "IHDR", ihdr);
  // The same few bytes serve for every size: 12000x12000 costs no more than 12001x1, because
  // Upload reads the header only.
  Chunk(out, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
  Chunk(out, "IEND", "");
  return out;
}

// The count of 43 is needed because the bytes contain NULs.
const std::string& Gif() {
  static const std::string g(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
      "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
      43);
  return g;
}

// A body that tells whether it was closed and how much was read of it.
class TrackedBody final : public lib::records::BodyReader {
 public:
  // Reports through pointers, since the store takes the body over and it is gone when the test
  // looks. The variables must outlive the upload.
  TrackedBody(std::string bytes, bool* closed, size_t* read) : bytes_(std::move(bytes)), closed_(closed), read_(read) {}
  lib::Result<size_t> Read(char* buf, size_t n) override {
    // Once all bytes are handed out this is 0, which the store takes for the end of the stream.
    size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    *read_ += k;
    return k;
  }
  void Close() override { *closed_ = true; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool* closed_;
  size_t* read_;
};

class FaceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ur-face-store-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The ws directory does not exist yet, so each test also passes through the creation of the
    // missing parents.
    auto s = NewFaceStore({root_ + "/ws"});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = *s;
  }
  void TearDown() override { fs::remove_all(root_); }

  lib::Result<std::string> Upload(const std::string& name, std::string bytes, bool* closed = nullptr,
                                  size_t* read = nullptr) {
    // Take the report when the caller wants none; they live until the upload has returned.
    bool c = false;
    size_t r = 0;
    auto res = store_->Upload({}, name, std::make_unique<TrackedBody>(std::move(bytes), closed ? closed : &c,
                                                                      read ? read : &r));
    return res;
  }
  // Sorted because a directory is listed in no particular order.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(store_->BaseDir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Made before the store, whose logger it captures.
  testing_support::LogCapture logs_;
  std::string root_;
  FaceStorePtr store_;
};

TEST_F(FaceStoreTest, UploadAcceptsJpegAndPngOfSaneSizeOnly) {
  const std::string jpeg = VipsImageBytes(".jpg", 16, 16);
  // A valid JPEG padded with zeros to exactly 52428800 bytes. Its header reads as before, so this
  // case and the one with a further byte differ in size alone.
  std::string atLimit = jpeg + std::string(maxFaceImageBytes - jpeg.size(), '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // empty: stored
    const char* log;
  };
  const std::vector<Case> cases = {
      {"jpeg", jpeg, "", ""},
      {"png", VipsImageBytes(".png", 20, 10), "", ""},
      {"png 12000 square", PngHeaderOnly(12000, 12000), "", ""},
      {"png 12001 wide", PngHeaderOnly(12001, 1), "image dimensions are out of the allowed range",
       "rejected face image with out-of-range dimensions 12001x1"},
      {"png 12001 high", PngHeaderOnly(1, 12001), "image dimensions are out of the allowed range", ""},
      {"gif", Gif(), "unsupported image format: only JPEG and PNG are accepted",
       "rejected unsupported face image format \"gif\""},
      {"text", "hello, this is no photo\n", "uploaded file is not a valid image", "rejected non-image face upload"},
      {"empty", "", "uploaded file is not a valid image", ""},
      {"jpeg signature only", std::string("\xff\xd8\xff\xe0", 4) + std::string(9000, 'x'),
       "uploaded file is not a valid image", ""},
      {"exactly the limit", atLimit, "", ""},
      {"one byte over", atLimit + "!", "uploaded face image exceeds the maximum allowed size",
       "rejected face upload exceeding 52428800 bytes"},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    bool closed = false;
    size_t read = 0;
    const size_t size = c.bytes.size();
    auto got = Upload("photo", c.bytes, &closed, &read);
    EXPECT_TRUE(closed) << c.name;
    // An oversized stream is not drained: at most 52428801 bytes are taken from it.
    EXPECT_LE(read, static_cast<size_t>(maxFaceImageBytes) + 1) << c.name;
    if (*c.error == 0) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, store_->BaseDir() + "/photo") << c.name;
      // An equal size shows that the bytes gathered for the header check were written exactly once
      // and that the last partial buffer was flushed.
      EXPECT_EQ(fs::file_size(*got), size) << c.name;
      EXPECT_EQ(Entries(), std::vector<std::string>{"photo"}) << c.name;
      // Clears the directory, since the next case expects to find only its own outcome.
      fs::remove(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, got.error())) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      EXPECT_TRUE(Entries().empty()) << c.name << ": a failed upload leaves nothing";
      if (*c.log) {
        EXPECT_TRUE(logs_.Has(c.log)) << c.name;
      }
    }
  }
}

TEST_F(FaceStoreTest, UploadReplacesAndKeepsPhotosPrivate) {
  // Different formats and sizes, so the content read back tells which upload it came from.
  const std::string first = VipsImageBytes(".jpg", 8, 8), second = VipsImageBytes(".png", 9, 9);
  ASSERT_TRUE(Upload("abc", first).has_value());
  auto path = Upload("abc", second);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(Read(*path), second);
  // The mode comes from the temporary file and survives the rename.
  EXPECT_EQ(fs::status(*path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(store_->BaseDir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(store_->BaseDir(), root_ + "/ws/faces");

  for (const char* name : {"", ".", "..", "a/b", "../abc", ".upload-x"}) {
    auto got = Upload(name, first);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, got.error())) << name;
  }
  // The refused names left neither a photo nor a temporary file.
  EXPECT_EQ(Entries(), std::vector<std::string>{"abc"});
}

TEST_F(FaceStoreTest, PathsResolveOnlyInsideTheStore) {
  const std::string base = store_->BaseDir();
  struct Case {
    std::string path;
    std::string resolved;  // empty: refused
  };
  // The first four stay inside; a doubled slash is folded. Among the refused ones, base + "x/abc"
  // shares the store's text as a prefix but is a sibling directory, and base + "/../faces/abc"
  // would lead back inside but is refused for its "..".
  const std::vector<Case> cases = {
      {"abc", base + "/abc"},
      {"sub/abc", base + "/sub/abc"},
      {base + "/abc", base + "/abc"},
      {base + "//abc", base + "/abc"},
      {"", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"./abc", ""},
      {"a/..", ""},
      {"/etc/x", ""},
      {base, ""},
      {base + "/", ""},
      {base + "x/abc", ""},
      {base + "/../faces/abc", ""},
  };
  for (const auto& c : cases) {
    auto got = store_->ResolveInStore(c.path);
    if (c.resolved.empty()) {
      EXPECT_FALSE(got.has_value()) << c.path << " resolved to " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.resolved) << c.path;
    }
  }
}

TEST_F(FaceStoreTest, RemoveTakesOnlyPhotosOfTheStore) {
  const std::string jpeg = VipsImageBytes(".jpg", 8, 8);
  // Lies right beside the store directory, so "../x" would reach it if it were joined unchecked.
  std::ofstream(root_ + "/ws/x") << "outside";
  ASSERT_TRUE(Upload("a", jpeg).has_value());
  ASSERT_TRUE(Upload("b", jpeg).has_value());

  EXPECT_FALSE(store_->Remove({}, "../x").ok());
  // The percent-encoded form of "../x"; it is refused only because decoding comes before the
  // check.
  EXPECT_FALSE(store_->Remove({}, "%2e%2e/x").ok());
  EXPECT_FALSE(store_->Remove({}, root_ + "/ws/x").ok());
  EXPECT_FALSE(store_->Remove({}, "/etc/x").ok());
  EXPECT_TRUE(fs::exists(root_ + "/ws/x"));

  EXPECT_TRUE(store_->Remove({}, "a").ok());
  EXPECT_TRUE(store_->Remove({}, store_->BaseDir() + "/b").ok());
  EXPECT_TRUE(Entries().empty());
  // Cleared so that the message found below belongs to the second removal of "a".
  logs_.Clear();
  EXPECT_FALSE(store_->Remove({}, "a").ok());
  // The first half is the system's text for ENOENT, the second the store's own wording.
  EXPECT_TRUE(logs_.Has("No such file or directory when remove file"));
}

TEST_F(FaceStoreTest, CleanupExistAndLoad) {
  const std::string jpeg = VipsImageBytes(".jpg", 8, 8);
  ASSERT_TRUE(Upload("a", jpeg).has_value());
  ASSERT_TRUE(Upload("b", jpeg).has_value());
  // A directory inside the store: it does not count as a photo, and the cleanup leaves it in
  // place.
  fs::create_directory(store_->BaseDir() + "/sub");

  EXPECT_EQ(store_->Exist({}, "a").value(), true);
  EXPECT_EQ(store_->Exist({}, "sub").value(), false);
  EXPECT_EQ(store_->Exist({}, "none").value(), false);
  // A refused path is an error, kept apart from the false of a missing photo.
  EXPECT_FALSE(store_->Exist({}, "../ws").has_value());

  auto body = store_->Load({}, "a");
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  // The cap of 1 MiB is far above the size of this 8x8 image.
  auto bytes = lib::records::ReadAll(**body, 1 << 20);
  EXPECT_EQ(bytes.value(), jpeg);
  // Points at the existing photo by way of the parent directory and is still refused.
  EXPECT_FALSE(store_->Load({}, "../ws/faces/a").has_value());

  EXPECT_TRUE(store_->CleanupAllFaceFiles({}).ok());
  EXPECT_TRUE(logs_.Has("Successfully cleaned up 2 face files"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"sub"});
}

}  // namespace
}  // namespace service::face_service
