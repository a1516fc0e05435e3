/*
 * Runs the package's helpers against fixed tables, real image files, the installed package
 * database and captured log lines. The image tests share a chain of local functions: MakeImage
 * writes a picture into a fresh TempDir, CompressImage works on it, and Inspect, Slurp and Inode
 * read back its size, bytes and identity. A lib::Error converts to true when it holds an error, so
 * EXPECT_FALSE around such a call means that it must succeed. Tests of background threads poll for
 * an effect, because the launchers return nothing to join.
 */
#include "internal/pkg/helper/helper.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/pkg/helper/access_log.h"
#include "internal/pkg/helper/deb.h"
#include "internal/pkg/helper/image.h"
#include "internal/pkg/helper/threads.h"
#include "testing/log_capture.h"

namespace pkg::helper {
namespace {

namespace fs = std::filesystem;

TEST(HelperTest, Sha256) {
  EXPECT_EQ(Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input is hashed like any other and still gives 32 bytes, written as 64 hexadecimal
  // characters.
  EXPECT_EQ(Sha256("").size(), 64u);
}

std::string Unbase64(const std::string& s) {
  // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the input is large
  // enough.
  std::string out(s.size(), '\0');
  // EVP_DecodeBlock counts padding as decoded zero bytes, so n is a multiple of 3 and the loop
  // below trims the tail. That suits only text without trailing NUL bytes, such as an encoded
  // Argon2 hash.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // the decoder keeps the padding bytes
  return out;
}

TEST(HelperTest, Argon2VerifiesAndIsSalted) {
  auto a = Argon2("device-credential");
  auto b = Argon2("device-credential");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value());
  // The same text hashed twice must differ, since each call draws its own salt. Stored hashes
  // therefore cannot be compared as strings; they have to be verified.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size() % 4, 0u);  // padded base64
  std::string encoded = Unbase64(*a);
  // Salt and hash are 16 bytes each: 128 bits at 6 bits a character need 22 characters of unpadded
  // base64. The parameters are matched literally, so changing the cost settings breaks this line.
  EXPECT_TRUE(RE2::FullMatch(encoded, R"(\$argon2id\$v=19\$m=1024,t=1,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{22})"))
      << encoded;
  // 17 is the length of the text without its terminating NUL. The next check changes only the case
  // of the last letter, which must already fail.
  EXPECT_EQ(argon2id_verify(encoded.c_str(), "device-credential", 17), ARGON2_OK);
  EXPECT_NE(argon2id_verify(encoded.c_str(), "device-credentiaL", 17), ARGON2_OK);
}

TEST(HelperTest, Masks) {
  struct Case {
    std::string in, pii, uuid;
  };
  // The lengths 3, 4, 5, 8 and 9 sit on both sides of every threshold. MaskUUID shows both ends
  // from 4 characters on, so "abcd" appears twice in its result, while MaskPii adds the tail only
  // from 9.
  std::vector<Case> cases = {
      {"", "", ""},
      {"abc", "***", "***"},
      {"abcd", "***", "abcd***abcd"},
      {"abcde", "abcd***", "abcd***bcde"},
      {"abcdefgh", "abcd***", "abcd***efgh"},
      {"abcdefghi", "abcd***fghi", "abcd***fghi"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8f***950e", "0f8f***950e"},
      {"äöüßéèêë", "äöüß***", "äöüß***éèêë"},  // code points, never half a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPii(c.in), c.pii) << c.in;
    EXPECT_EQ(MaskUUID(c.in), c.uuid) << c.in;
  }
  // 4 + 3 + 4 characters: the masked length does not reveal the length of the original.
  EXPECT_EQ(MaskUUID("0f8fad5b-d9cb-469f-a165-70867728950e").size(), 11u);
}

TEST(HelperTest, ListsTextAndTime) {
  auto d = StringsDistinct({"b", "a", "b", "c", "a"});
  // The helper promises no order, so the result is sorted before it is compared.
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{"a", "b", "c"}));

  struct UA {
    std::string in, want;
  };
  // The first two rows are cut after a three-part version and after a build number. The others
  // hold neither form ("5.0" has two parts, "App/1234" is no build), so the whole text comes back.
  std::vector<UA> uas = {
      {"ZelvoAccess/1.2.3 (iPhone; iOS 17.1)", "ZelvoAccess/1.2.3"},
      {"Zelvo-Door/ios 17 build/4521 extra", "Zelvo-Door/ios 17 build/4521"},
      {"Mozilla/5.0 (X11) App/1234", "Mozilla/5.0 (X11) App/1234"},
      {"curl", "curl"},
      {"some agent/with text", "some agent/with text"},
      {"", ""},
  };
  for (const auto& u : uas) EXPECT_EQ(ExtractAppNameAndVersion(u.in), u.want) << u.in;

  EXPECT_TRUE(UnixToDateTime(0).IsZero());
  EXPECT_TRUE(UnixToDateTime(-5).IsZero());
  EXPECT_EQ(UnixToDateTime(1700000000).Unix(), 1700000000);
  EXPECT_EQ(UnixToDateTime(1700000000).String(), "2023-11-14T22:13:20.000Z");

  // The minute is random, so many draws are checked: the pattern admits 10 to 19 and would catch
  // the excluded upper bound 20.
  for (int i = 0; i < 50; ++i) {
    std::string cron = GetRandomCronEveryTime(2, 10, 20);
    EXPECT_TRUE(RE2::FullMatch(cron, R"(@every 2h1\dm)")) << cron;
  }
  // The range [5, 6) holds a single value, which makes the result predictable.
  EXPECT_EQ(GetRandomCronEveryTime(3, 5, 6), "@every 3h5m");
  EXPECT_EQ(GetRandomCronEveryTime(3, 5, 5), "@every 3h5m");  // no range: the least
}

TEST(HelperTest, GetPageParams) {
  struct Case {
    int64_t page, size, total, offset, rows;
  };
  // Columns are page, size, total, then the expected offset and rows. Page 3 of size 10 over 25
  // rows starts at 10*2 = 20 and has min(10, 25-20) = 5 rows. In the INT64_MAX rows the product
  // size*(page-1) may not fit 64 bits, and the offset must stop at INT64_MAX instead of wrapping
  // to a negative number.
  std::vector<Case> cases = {
      {1, 10, 25, 0, 10}, {2, 10, 25, 10, 10}, {3, 10, 25, 20, 5}, {1, 10, 5, 0, 5},
      {4, 10, 25, 30, 0},  // wholly past the end: no rows
      {9, 10, 25, 80, 0}, {3, 10, 30, 20, 10}, {0, 10, 25, 0, 10}, {1, 10, 0, 0, 0},
      {2, 20, 30, 20, 10}, {1, 20, 5, 0, 5}, {3, 20, 30, 40, 0},  // the listing's cases
      {0, 10, 5, 0, 5},                                          // page 0: the rows that exist
      {-1, 10, 25, 0, 0}, {2, -10, 25, 0, 0}, {-3, -10, 25, 0, 0},  // never a negative limit
      {INT64_MAX, INT64_MAX, 25, INT64_MAX, 0}, {INT64_MAX, 2, INT64_MAX, INT64_MAX, 0},
      {2, INT64_MAX, INT64_MAX, INT64_MAX, 0}, {1, INT64_MAX, INT64_MAX, 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = GetPageParams(c.page, c.size, c.total);
    EXPECT_EQ(r.offset, c.offset) << c.page << "/" << c.total;
    EXPECT_EQ(r.rows, c.rows) << c.page << "/" << c.total;
    // The page record reports the rows really available, not the requested size: page 3 above
    // gives {3, 5, 25}.
    EXPECT_EQ(r.page, (model::bo::http_bo::PageParams{c.page, c.rows, c.total}));
  }
}

TEST(HelperTest, GetPageWindow) {
  struct Case {
    // Unlike GetPageParams, the offset is not raised to 0. For page 3, size 10 and total 25, the
    // total does not reach 30, so the partial window (20, 25-20 = 5) results; for page 1 and total
    // 7 it is (0, 7). Page 0 with total 5 compares against 0*10 = 0, counts as a full page and
    // gives (-10, 10).
    int64_t page, size, total, offset, limit;
  } cases[] = {
      {1, 10, 25, 0, 10}, {3, 10, 25, 20, 5}, {4, 10, 25, 30, 0}, {1, 10, 7, 0, 7}, {3, 10, 20, 20, 0},
      {2, 10, 20, 10, 10}, {1, 10, 0, 0, 0},
      // Below page 1 the window is a whole page from a negative offset, which the fetch reads from the start.
      {0, 10, 5, -10, 10}, {-1, 10, 25, -20, 10},
      // No size: no rows.
      {1, 0, 5, 0, 0}, {2, 0, 5, 0, 0}, {2, -5, 5, 0, 0},
      {INT64_MAX, 2, INT64_MAX, INT64_MAX, 0}, {1, INT64_MAX, INT64_MAX, 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.page << "/" << c.size << "/" << c.total);
    auto w = GetPageWindow(c.page, c.size, c.total);
    EXPECT_EQ(w.offset, c.offset);
    EXPECT_EQ(w.limit, c.limit);
    EXPECT_EQ(w.page, (model::bo::http_bo::PageParams{c.page, c.limit, c.total}));
  }
}

// A target record with just one of the fields of PageParams, to show that UnmarshalAs matches by
// JSON key and that extra keys do no harm.
struct PageOnly {
  int64_t page = 0;
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where) {
    // Refusing anything but an object is what makes the conversion from a plain string fail in the
    // test below.
    if (!v.is_object()) return lib::records::TypeError(v, where, "PageOnly");
    // An absent key leaves page at its default and is not an error.
    if (const auto* p = v.Find("page")) return lib::records::Read(*p, page, {"PageOnly", "page"});
    return {};
  }
  void WriteJSON(lib::records::JsonWriter& w) const {
    w.BeginObject();
    w.Key("page");
    w.Int(page);
    w.EndObject();
  }
};

TEST(HelperTest, JsonHelpers) {
  model::bo::http_bo::PageParams p{2, 10, 25};
  EXPECT_EQ(MustMarshalJSONStr(p), R"({"page":2,"num":10,"total":25})");
  EXPECT_EQ(MustMarshalJSON(p).size(), MustMarshalJSONStr(p).size());
  // JSON has no notation for NaN, so writing fails and the helper throws.
  EXPECT_THROW(MustMarshalJSONStr(std::nan("")), std::runtime_error);

  PageOnly only;
  EXPECT_FALSE(UnmarshalAs(p, only));
  EXPECT_EQ(only.page, 2);
  // Starts with a value other than the default, so a target overwritten by a fresh record would
  // show up as 0.
  PageOnly kept{7};
  EXPECT_TRUE(UnmarshalAs(std::string("text"), kept));  // wrong JSON type
  EXPECT_EQ(kept.page, 7);
}

// ---- images

std::string TempDir(const std::string& name) {
  // The process id keeps test processes running at the same time apart; leftovers of an earlier
  // process with the same id are removed first.
  auto dir = fs::temp_directory_path() / ("helper-e-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// Writes a noise image (hard to compress) or a flat one.
void MakeImage(const std::string& path, int w, int h, bool noise) {
  // The ASSERT macros return from the enclosing function and so need it to be void. They leave
  // only MakeImage; the calling test goes on.
  ASSERT_EQ(vips_init("helper-test"), 0);
  VipsImage* img = nullptr;
  if (noise) {
    ASSERT_EQ(vips_gaussnoise(&img, w, h, "mean", 128.0, "sigma", 60.0, nullptr), 0);
  } else {
    ASSERT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  }
  VipsImage* u8 = nullptr;
  // The noise generator yields floating-point pixels, so they are converted to 8 bits, with values
  // outside 0 to 255 clipped, before being saved as JPEG or PNG.
  ASSERT_EQ(vips_cast_uchar(img, &u8, nullptr), 0);
  // The converted image holds its own reference to its source, so this one can be dropped before
  // the pixels are computed.
  g_object_unref(img);
  ASSERT_EQ(vips_image_write_to_file(u8, path.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(u8);
}

// Zero sizes and an empty loader mean that the file could not be opened as an image.
struct ImageInfo {
  int width = 0, height = 0;
  std::string loader;
};
std::string Slurp(const std::string& path);

// Reads the file's bytes afresh (the image library caches opened files by name).
ImageInfo Inspect(const std::string& path) {
  ImageInfo info;
  std::string bytes = Slurp(path);
  // The image reads from this buffer without copying it, so bytes has to outlive img; the unref
  // below comes before bytes goes out of scope.
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) return info;
  info.width = vips_image_get_width(img);
  info.height = vips_image_get_height(img);
  const char* loader = nullptr;
  // The loader name belongs to the image and is copied before the image is released.
  if (vips_image_get_string(img, "vips-loader", &loader) == 0 && loader) info.loader = loader;
  g_object_unref(img);
  return info;
}

// Tells a replaced file from an untouched one: renaming another file over the path changes the
// inode, writing in place keeps it.
ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The image library runs its own worker threads in uninstrumented code, which
// ThreadSanitizer reports falsely; the address-sanitizer build covers these.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "image library threads are not instrumented"
#else
// Expands to an expression without effect, so that the call with its semicolon stays a valid
// statement. GTEST_SKIP returns from the current function, so the macro belongs directly in the
// test body.
#define SKIP_UNDER_TSAN() (void)0
#endif

TEST(CompressImageTest, ShrinksThroughATemporaryFile) {
  SKIP_UNDER_TSAN();
  std::string dir = TempDir("img");
  std::string path = dir + "/face.jpg";
  // Noise keeps the shrunken JPEG above the 5120 bytes below which CompressImage would leave the
  // file alone.
  MakeImage(path, 1600, 1200, true);
  ino_t before = Inode(path);
  ASSERT_FALSE(CompressImage(path, 90, 1080, 0));
  auto info = Inspect(path);
  EXPECT_EQ(info.width, 1080);
  // The aspect ratio is kept: 1200 * 1080 / 1600 = 810.
  EXPECT_EQ(info.height, 810);
  EXPECT_EQ(info.loader, "jpegload_buffer");
  EXPECT_NE(Inode(path), before);  // renamed over, not written in place
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Both limits: scaled and cut to exactly that size.
  MakeImage(path, 1600, 1200, true);
  // Filling 300x400 from 1600x1200 takes the larger scale, 400/1200, which gives about 533x400;
  // the width is then cut to 300 around the centre.
  ASSERT_FALSE(CompressImage(path, 80, 300, 400));
  info = Inspect(path);
  EXPECT_EQ(info.width, 300);
  EXPECT_EQ(info.height, 400);

  // Height only, and a PNG stays a PNG.
  std::string png = dir + "/face.png";
  MakeImage(png, 900, 600, true);
  ASSERT_FALSE(CompressImage(png, 90, 0, 300));
  info = Inspect(png);
  EXPECT_EQ(info.height, 300);
  // Height 600 to 300 halves the picture, so the width goes from 900 to 450.
  EXPECT_EQ(info.width, 450);
  EXPECT_EQ(info.loader, "pngload_buffer");
  fs::remove_all(dir);
}

TEST(CompressImageTest, LeavesFilesAlone) {
  SKIP_UNDER_TSAN();
  std::string dir = TempDir("img2");
  // Never enlarged: a small image stays its size.
  std::string small = dir + "/small.jpg";
  MakeImage(small, 400, 300, true);
  ASSERT_FALSE(CompressImage(small, 90, 1080, 0));
  EXPECT_EQ(Inspect(small).width, 400);

  // A result under 5120 bytes leaves the file as it was.
  std::string flat = dir + "/flat.jpg";
  // A uniformly black picture compresses to very little, so the result 200 pixels wide falls below
  // the rewrite threshold.
  MakeImage(flat, 2000, 1500, false);
  std::string bytes = Slurp(flat);
  ino_t before = Inode(flat);
  ASSERT_FALSE(CompressImage(flat, 90, 200, 0));
  // Compared inside EXPECT_TRUE so that a failure does not print both files' binary contents.
  EXPECT_TRUE(Slurp(flat) == bytes);
  EXPECT_EQ(Inode(flat), before);
  EXPECT_EQ(Inspect(flat).width, 2000);

  // No limits: nothing to do.
  ASSERT_FALSE(CompressImage(flat, 90, 0, 0));
  EXPECT_TRUE(Slurp(flat) == bytes);

  EXPECT_TRUE(CompressImage(dir + "/missing.jpg", 90, 1080, 0));
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it.
  std::ofstream(dir + "/junk.jpg") << "not an image";
  EXPECT_TRUE(CompressImage(dir + "/junk.jpg", 90, 1080, 0));
  fs::remove_all(dir);
}

// ---- system

TEST(DebPackageTest, Versions) {
  // Needs a Debian-based system, where dpkg is itself an installed package.
  std::string dpkg = GetDebPackageVersion("dpkg");
  EXPECT_TRUE(RE2::FullMatch(dpkg, R"(\d[0-9A-Za-z.+~-]*)")) << dpkg;
  // bsdutils (essential) carries an epoch, which is kept whole.
  std::string epoch = GetDebPackageVersion("bsdutils");
  EXPECT_TRUE(RE2::FullMatch(epoch, R"(\d+:[0-9A-Za-z.+~-]+)")) << epoch;
  EXPECT_EQ(GetDebPackageVersion("ur-no-such-package"), "");
  // Not package names: refused before anything runs.
  for (const char* bad : {"", "a", "Dpkg", "dpkg;id", "dpkg bsdutils", "-dpkg", "dpkg*", "../dpkg", "--help"})
    EXPECT_EQ(GetDebPackageVersion(bad), "") << bad;
}

TEST(ThreadsTest, GoWithSentryLogsPanics) {
  testing_support::LogCapture capture;
  GoWithSentry("t-sentry", [] { throw std::runtime_error("nil map"); });
  // Waits up to about ten seconds in steps of a millisecond and stops as soon as the line appears.
  for (int i = 0; i < 10000 && !capture.Has("panic in t-sentry: nil map"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto lines = capture.Lines();
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const auto& l) { return l.message.find("panic in t-sentry: nil map") == 0; });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(it->logger, "app/default");
  EXPECT_EQ(it->level, lib::log::Level::kWarning);
  // Longer than the heading plus its newline, so some stack text must follow.
  EXPECT_GT(it->message.size(), std::string("panic in t-sentry: nil map\n").size());  // with a stack
}

TEST(ThreadsTest, SafeGoroutineRunsAndDrops) {
  testing_support::LogCapture capture;
  // Written by the new thread and read here, hence atomic; it must stay alive until that thread
  // has stored to it, which the loop below waits for.
  std::atomic<bool> ran{false};
  SafeGoroutine([&] { ran = true; });
  SafeGoroutine([] { throw std::runtime_error("dropped"); });
  for (int i = 0; i < 10000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
  // The absence of a message has no event to wait for, so the throwing thread gets a short time to
  // finish first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(capture.Has("dropped"));
}

TEST(AccessLogWriterTest, Levels) {
  testing_support::LogCapture capture;
  auto w = NewAccessLogWriter(lib::log::NewForSubModule("http/access"), lib::log::Level::kDebug);
  // The returned count covers all 19 bytes, including the newline that the logged message drops.
  EXPECT_EQ(w.Write("GET /api 200 100%d\n"), 19u);
  EXPECT_EQ(w.Write(""), 0u);
  auto warn = NewAccessLogWriter(lib::log::NewForSubModule("http/access"), lib::log::Level::kError);
  warn.Write("POST /x 500\n");
  auto lines = capture.Lines();
  // Three writes but two lines: the empty one logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "GET /api 200 100%d");  // plain text, no formatting
  // The writer maps its level: one made for debug logs at info, and one made for error logs at
  // warning.
  EXPECT_EQ(lines[0].level, lib::log::Level::kInfo);
  EXPECT_EQ(lines[1].message, "POST /x 500");
  EXPECT_EQ(lines[1].level, lib::log::Level::kWarning);
}

}  // namespace
}  // namespace pkg::helper
