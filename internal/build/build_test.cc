#include "internal/build/build.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace build {
namespace {

std::string Git(const std::string& args) {
  const char* src = std::getenv("UR_SOURCE_DIR");
  if (!src) return {};
  std::string cmd = "git -C '" + std::string(src) + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The values are those of the revision this binary was built from, also
// after a commit followed by a plain rebuild.
TEST(BuildTest, ValuesAreStampedFromTheBuiltRevision) {
  std::string head = Git("rev-parse HEAD");
  if (head.empty()) GTEST_SKIP() << "no git checkout";
  EXPECT_EQ(std::string(Commit), head);
  EXPECT_EQ(std::string(VersionCode), Git("rev-list --count HEAD"));
  EXPECT_TRUE(std::string(VersionName).ends_with(std::string("+") + VersionCode)) << VersionName;
  EXPECT_TRUE(std::regex_match(BuildTime, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << BuildTime;
}

}  // namespace
}  // namespace build
