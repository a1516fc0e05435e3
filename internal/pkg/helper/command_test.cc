#include "internal/pkg/helper/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pkg::helper {
namespace {

namespace fs = std::filesystem;

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ur-command-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  fs::path dir_;
};

TEST_F(RunCommandTest, Outcomes) {
  struct Case {
    std::string name, body;
    std::vector<std::string> extra;
    std::string output, err;
  };
  const std::vector<Case> cases = {
      // Arguments reach the program as they are: no shell reads them.
      {"args", R"(printf '%s|' "$@")", {"a b", "$(id)", "; exit 3"}, "a b|$(id)|; exit 3|", ""},
      // Standard input is /dev/null: a reader sees its end at once.
      {"stdin", "cat; echo done", {}, "done\n", ""},
      {"both streams", "echo out; echo err >&2; exit 4", {}, "out\nerr\n", "exit status 4"},
      {"signal", "kill -9 $$", {}, "", "killed by signal 9"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Script("s", c.body)};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto run = RunCommand(argv);
    EXPECT_EQ(run.output, c.output) << c.name;
    EXPECT_EQ(run.err.Text(), c.err) << c.name;
  }
}

TEST_F(RunCommandTest, StderrCanBeDropped) {
  auto run = RunCommand({Script("s", "echo out; echo err >&2")}, CommandOptions{.combine_stderr = false});
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.output, "out\n");
}

TEST_F(RunCommandTest, GroupAndSessionAndDescriptors) {
  // The shell's own process group and session, from its stat line.
  const std::string ids = Script("s", "read -r pid comm st ppid pgrp sid rest < /proc/$$/stat; echo $$ $pgrp $sid");
  const std::string self = std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0));
  struct Case {
    ProcessGroup group;
    bool ownGroup, ownSession;
  };
  for (const Case c : {Case{ProcessGroup::kOwn, true, false}, Case{ProcessGroup::kNewSession, true, true},
                       Case{ProcessGroup::kInherit, false, false}}) {
    auto run = RunCommand({ids}, CommandOptions{.group = c.group});
    ASSERT_FALSE(run.err) << run.err.Text();
    std::istringstream in(run.output);
    pid_t pid = 0, pgrp = 0, sid = 0;
    in >> pid >> pgrp >> sid;
    EXPECT_EQ(pgrp == pid, c.ownGroup) << static_cast<int>(c.group) << ": " << run.output;
    EXPECT_EQ(sid == pid, c.ownSession) << static_cast<int>(c.group) << ": " << run.output;
    if (c.group == ProcessGroup::kInherit) {
      EXPECT_EQ(std::to_string(pgrp) + " " + std::to_string(sid), self);
    }
  }
  // A descriptor the service opened without close-on-exec does not reach the program.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto run = RunCommand({Script("fd", "readlink /proc/$$/fd/" + std::to_string(fd) + "; echo end")});
  ::close(fd);
  EXPECT_EQ(run.output, "end\n");
}

TEST_F(RunCommandTest, MissingOrNotRunnable) {
  auto missing = RunCommand({(dir_ / "none").string()});
  EXPECT_TRUE(lib::Is(missing.err, ErrNotExist())) << missing.err.Text();
  EXPECT_EQ(missing.pid, -1);

  std::string plain = (dir_ / "plain").string();
  std::ofstream(plain) << "data";
  auto denied = RunCommand({plain});
  EXPECT_TRUE(denied.err);
  EXPECT_FALSE(lib::Is(denied.err, ErrNotExist()));
  EXPECT_NE(denied.err.Text().find("start " + plain), std::string::npos) << denied.err.Text();

  EXPECT_TRUE(RunCommand({}).err);
}

TEST_F(RunCommandTest, OutputIsCappedAndTheProgramStillEnds) {
  // 200 KiB through a 1 KiB cap: the rest is drained, so the writer never blocks.
  auto run = RunCommand({Script("s", "head -c 204800 /dev/zero; echo tail >&2")},
                        CommandOptions{.max_output = 1024});
  EXPECT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.output, std::string(1024, '\0'));
}

TEST_F(RunCommandTest, HangingProgramIsKilledAndReaped) {
  std::string pidfile = (dir_ / "grandchild").string();
  auto started = std::chrono::steady_clock::now();
  auto run = RunCommand({Script("s", "echo begun; sleep 30 & echo $! > " + pidfile + "; wait")},
                        // Long enough for a loaded machine to start the child first.
                        CommandOptions{.timeout = std::chrono::seconds(2)});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.err.Text(), "killed after 2s: time limit");
  EXPECT_EQ(run.output, "begun\n");
  EXPECT_LT(took, std::chrono::seconds(5));
  // Reaped: no zombie is left under that id.
  ASSERT_GT(run.pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(run.pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The group went too: the program's own child no longer runs (it may
  // linger as a zombie until its new parent reaps it).
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  auto state = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, st;
    stat >> pid >> comm >> st;
    return st;  // "" once it is gone altogether
  };
  // The kill is delivered asynchronously; give it a moment.
  for (int i = 0; i < 200 && state() != "" && state() != "Z"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(state() == "" || state() == "Z") << state();
}

}  // namespace
}  // namespace pkg::helper
