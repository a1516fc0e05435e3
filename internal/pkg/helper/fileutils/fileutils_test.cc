/*
 * Exercises the copies and the existence test on real files below the system's temp directory.
 * Each test builds its own TempTree, calls the functions under test and reads contents, modes or
 * captured output back. An error converts to true, so ASSERT_FALSE on a copy means it succeeded.
 */
#include "internal/pkg/helper/fileutils/fileutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pkg::helper::fileutils {
namespace {

namespace fs = std::filesystem;

// The root name depends only on the process id, so two trees must not be alive at once in one
// process: the second constructor would wipe the first one's files.
struct TempTree {
  std::string root;
  TempTree() {
    root = (fs::temp_directory_path() / ("helper-e-fu-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~TempTree() {
    std::error_code ec;
    // A test may leave files without permissions; they are given back so that removal works. Error
    // codes are used since an exception leaving a destructor would end the process.
    fs::permissions(root, fs::perms::all, ec);
    for (auto& e : fs::recursive_directory_iterator(root, ec)) fs::permissions(e.path(), fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  std::string Write(const std::string& rel, const std::string& content) {
    std::string p = root + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << content;
    return p;
  }
};

std::string Read(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileUtilsTest, CopyFile) {
  TempTree t;
  std::string src = t.Write("a.txt", "hello");
  // Longer than the source, so leftover bytes would show if the old content were not cut.
  std::string dst = t.Write("b.txt", "a much longer old content");
  ASSERT_FALSE(CopyFile(src, dst, 0600));
  EXPECT_EQ(Read(dst), "hello");  // emptied first
  EXPECT_EQ(Mode(dst), 0600u);
  EXPECT_TRUE(CopyFile(t.root + "/missing", t.root + "/c.txt", 0644));
  // The source is opened first, so a missing one does not create the target.
  EXPECT_FALSE(fs::exists(t.root + "/c.txt"));
  EXPECT_TRUE(CopyFile(src, t.root + "/no/such/dir/c.txt", 0644));
}

TEST(FileUtilsTest, CopyDirReportsFailedEntries) {
  TempTree t;
  t.Write("src/one.txt", "1");
  t.Write("src/sub/two.txt", "2");
  std::string locked = t.Write("src/locked.txt", "secret");
  ::chmod(locked.c_str(), 0);
  // Root reads the file despite mode 0, and then no failure can be expected.
  bool can_read_anyway = ::access(locked.c_str(), R_OK) == 0;  // running as root
  testing::internal::CaptureStdout();
  lib::Error err = CopyDir(t.root + "/src", t.root + "/dst/deep", 0750);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Read(t.root + "/dst/deep/one.txt"), "1");
  EXPECT_EQ(Read(t.root + "/dst/deep/sub/two.txt"), "2");
  // The three-argument overload gives files the folder mode too.
  EXPECT_EQ(Mode(t.root + "/dst/deep/one.txt"), 0750u);
  if (!can_read_anyway) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("locked.txt"), std::string::npos);
    EXPECT_NE(out.find("locked.txt"), std::string::npos);
  } else {
    EXPECT_FALSE(err);
  }
  EXPECT_TRUE(CopyDir(t.root + "/nothing-here", t.root + "/dst2", 0750));
}

TEST(FileUtilsTest, CopyDirEntryFailureIsReturned) {
  // Independent of the user: an entry whose destination is a directory cannot be written.
  TempTree t;
  t.Write("src/a.txt", "a");
  t.Write("src/b.txt", "b");
  // Opening a directory for writing fails, and a.txt sorts before b.txt, so the copy of b.txt
  // shows that the loop continued.
  fs::create_directories(t.root + "/dst/a.txt");
  testing::internal::CaptureStdout();
  lib::Error err = CopyDir(t.root + "/src", t.root + "/dst", 0755);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(out.find("a.txt"), std::string::npos);
  EXPECT_EQ(Read(t.root + "/dst/b.txt"), "b");  // the copy went on
}

TEST(FileUtilsTest, FileExists) {
  TempTree t;
  std::string f = t.Write("f", "x");
  auto r = FileExists(f);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  r = FileExists(t.root);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);  // a directory
  r = FileExists(t.root + "/missing");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  r = FileExists(f + "/below-a-file");
  EXPECT_FALSE(r.has_value());  // ENOTDIR: status cannot be read
}

}  // namespace
}  // namespace pkg::helper::fileutils
