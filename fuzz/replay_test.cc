// Replays every file of fuzz/corpus/<driver>/ through its driver under the
// sanitizers: a corpus file that crashes, trips a sanitizer or fails a
// driver's check ends the process, and so fails the entry. The file
// corpus/pending names inputs (one "driver/file" a line) whose mend is not in
// yet; they are skipped and the skip is shown.
//
// `fuzz_test --run DRIVER FILE...` runs the named files through one driver
// (scripts/fuzz replays crashes this way).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wrapper/prop/prop.h"

#define UR_FUZZ_DRIVER(name) extern "C" int ur_fuzz_##name(const uint8_t*, size_t);
#include "drivers.inc"
#undef UR_FUZZ_DRIVER

namespace {

namespace fs = std::filesystem;
using Driver = int (*)(const uint8_t*, size_t);

const std::map<std::string, Driver>& Drivers() {
#define UR_FUZZ_DRIVER(name) {#name, ur_fuzz_##name},
  static const std::map<std::string, Driver> drivers = {
#include "drivers.inc"
  };
#undef UR_FUZZ_DRIVER
  return drivers;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> Pending() {
  std::set<std::string> out;
  std::istringstream in(ReadFile(fs::path(UR_FUZZ_CORPUS) / "pending"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.insert(line);
  return out;
}

void RunInput(Driver d, const std::string& bytes) {
  d(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, EveryCorpusFile) {
  const std::string name = GetParam();
  const fs::path dir = fs::path(UR_FUZZ_CORPUS) / name;
  ASSERT_TRUE(fs::is_directory(dir)) << "every driver has a corpus: " << dir;
  const auto pending = Pending();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << dir;
  size_t ran = 0;
  for (const auto& f : files) {
    if (pending.count(name + "/" + f.filename().string())) {
      std::printf("skipped, pending its mend: %s/%s\n", name.c_str(), f.filename().c_str());
      continue;
    }
    SCOPED_TRACE(f.string());
    // Named first, so that a crash's output names its input.
    std::fprintf(stderr, "replay %s\n", f.c_str());
    RunInput(Drivers().at(name), ReadFile(f));
    ++ran;
  }
  std::printf("%s: %zu inputs replayed\n", name.c_str(), ran);
}

std::vector<std::string> DriverNames() {
  std::vector<std::string> out;
  for (const auto& [name, d] : Drivers()) out.push_back(name);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Replay, ::testing::ValuesIn(DriverNames()),
                         [](const auto& info) { return info.param; });

// The self-referential alias, the first crash found: a clear error.
TEST(PropsCorpus, SelfReferentialAliasIsRefused) {
  if (Pending().count("prop/yaml-self-alias")) GTEST_SKIP() << "pending its mend";
  const std::string text = ReadFile(fs::path(UR_FUZZ_CORPUS) / "prop" / "yaml-self-alias");
  ASSERT_EQ(text, "a: &a [*a]\n");
  const fs::path file = fs::temp_directory_path() / ("fuzz_alias_" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(file, std::ios::binary) << text;
  wrapper::prop::PropsImpl props;
  lib::Error err = props.InitFrom(file.string());
  fs::remove(file);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) {
    auto d = Drivers().find(argv[2]);
    if (d == Drivers().end()) {
      std::fprintf(stderr, "no driver %s\n", argv[2]);
      return 2;
    }
    for (int i = 3; i < argc; ++i) {
      std::fprintf(stderr, "replay %s\n", argv[i]);
      RunInput(d->second, ReadFile(argv[i]));
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
