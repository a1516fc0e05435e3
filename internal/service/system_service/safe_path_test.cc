#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/pkg/error/error.h"
#include "internal/service/system_service/system_service.h"

namespace service::system_service {
namespace {

namespace fs = std::filesystem;

TEST(ValidateSafePath, Rule) {
  const fs::path root = fs::temp_directory_path() / ("ur-safe-path-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "base" / "in");
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside", root / "base" / "out-link");
  fs::create_symlink(root / "base" / "in", root / "in-link");
  const std::string r = root.string(), base = (root / "base").string();

  struct Case {
    std::string path, base;
    bool safe;
  };
  std::vector<Case> cases = {
      {"/", "", true},
      {"/a/b", "", true},
      {"/a/b/", "", true},
      {"", "", false},
      {"a/b", "", false},
      {"//a", "", false},
      {"/a//b", "", false},
      {"/a/b//", "", false},
      {"/a/./b", "", false},
      {"/a/../b", "", false},
      {"/a/.", "", false},
      {std::string("/a\0b", 4), "", false},
      // Inside the base, also below folders that do not exist yet.
      {base + "/in", base, true},
      {base + "/in/new/deeper", base, true},
      {base, base, true},
      {base + "/", base + "/", true},
      {r + "/outside", base, false},
      {"/etc", base, false},
      {r + "/basement", base, false},
      // A link inside the base that leads out of it.
      {base + "/out-link/x", base, false},
      // The given folder itself a link, with or without a base.
      {base + "/out-link", "", false},
      {r + "/in-link", "", false},
      // A base that is not absolute refuses everything.
      {base + "/in", "relative/base", false},
  };
  for (char c : std::string(";|&$<>`\"'\\(){}[]*?!\n\r\t ")) cases.push_back({std::string("/a") + c + "b", "", false});
  ASSERT_EQ(cases.size(), 23u + 23u);
  for (const auto& c : cases) {
    const lib::Error err = ValidateSafePath(c.path, c.base);
    EXPECT_EQ(!err, c.safe) << "\"" << c.path << "\" in \"" << c.base << "\"";
    if (err) {
      EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, err)) << c.path;
      EXPECT_EQ(err.Text(), "invalid path");
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace service::system_service
