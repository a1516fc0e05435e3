/*
 * Runs the system service against a throwaway directory tree, with shell scripts in place of the
 * platform's own, and checks what it returns, writes, leaves behind and logs. The fixture builds
 * the tree and the options, and each test then alters files or options and makes a service through
 * one helper. Options are handed over when a service is made, so a change to them reaches only
 * services made later, while a change to a file can also reach one that already exists. The
 * scripts leave their arguments and input next to themselves, which is how a test learns whether a
 * script ran and with what. The last test answers the directory's call from a fake HTTP server
 * instead.
 */
#include "internal/service/system_service/system_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/build/build.h"
#include "internal/pkg/error/error.h"
#include "internal/service/system_service/raw_tar_for_test.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "testing/fake_tovel_http.h"
#include "testing/log_capture.h"

namespace service::system_service {
namespace {

namespace fs = std::filesystem;
using spec::models::DorvikApp;

// The platform's scripts, played by the test: backup.sh records its
// arguments, then fails when backup.fail exists, else copies the archive
// named in backup.source to its first argument; restore.sh records its
// arguments and a copy of what it was given, then fails when restore.fail
// exists.
constexpr char kBackupScript[] = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/backup.args"
if [ -e "$here/backup.fail" ]; then echo "no space left" >&2; exit 1; fi
cp "$(cat "$here/backup.source")" "$1"
)sh";
// The received file is kept beside the script because the service deletes its own copy once the
// script has ended; without it there would be nothing left to compare. It is written before the
// failure check, so a failing run leaves it too.
constexpr char kRestoreScript[] = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/restore.args"
cp "$1" "$here/restore.received"
if [ -e "$here/restore.fail" ]; then echo "database busy" >&2; exit 1; fi
exit 0
)sh";

// Gives each test a complete working setup, so that a test only has to break or change the one
// thing it is about.
class SystemServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's trees.
    root_ = fs::temp_directory_path() / ("ur-system-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a tree under the same name, and its files
    // would blend into this one.
    fs::remove_all(root_);
    for (const char* d : {"static/swai", "static/configs", "static/scripts/wrapper", "workspace", "data/tmp",
                          "log/sub", "backups"})
      fs::create_directories(root_ / d);
    // Write does not create folders, so the directories above have to exist before the first file
    // is written.
    Write("static/configs/features.yaml", "- faceId\n- keyvane\n");
    Write("static/swai/VERSION", "1.2.3\n");
    Write("static/scripts/wrapper/backup.sh", kBackupScript);
    Write("static/scripts/wrapper/restore.sh", kRestoreScript);
    // Files made by a stream have no execute bit, and with the empty launcher the script is
    // started directly, so it needs one.
    fs::permissions(Path("static/scripts/wrapper/backup.sh"), fs::perms::owner_all);
    fs::permissions(Path("static/scripts/wrapper/restore.sh"), fs::perms::owner_all);
    options_.staticDir = Path("static");
    options_.workspaceDir = Path("workspace");
    options_.dataDir = Path("data");
    options_.logDir = Path("log");
    // The default launcher goes through sudo, which would make the tests depend on the rights of
    // the machine they run on.
    options_.launcher = {};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  // Replaces the whole content. The stream is a temporary, so the file is flushed and closed by
  // the end of the statement and the service can read it at once. A failed open is silent: the
  // parent folder must exist.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  // A missing file reads as an empty string, so a comparison with expected text fails rather than
  // throws.
  std::string Read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Passes the options as they are at this moment and no keyvane service. The tovel client may
  // stay null for tests that never ask the directory.
  SystemServicePtr Service(std::shared_ptr<tovel_rpc_service::ITovelAPI> tovel = nullptr) {
    return NewSystemService(nullptr, std::move(tovel), options_);
  }
  // The expectation records a failure but does not stop the test, so an empty default application
  // is returned when there is none to dereference.
  DorvikApp OnlyApp(const spec::models::DorvikManifest& m) {
    EXPECT_TRUE(m.Apps && m.Apps->size() == 1 && (*m.Apps)[0]);
    return m.Apps && !m.Apps->empty() && (*m.Apps)[0] ? *(*m.Apps)[0] : DorvikApp{};
  }
  // Restore folders left under the data directory's tmp.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "data/tmp")) out.push_back(e.path().filename().string());
    return out;
  }

  // Made first: the service's logger is made with it.
  testing_support::LogCapture logs_;
  lib::Context ctx_;
  fs::path root_;
  SystemServiceOptions options_;
};

TEST_F(SystemServiceTest, ManifestFromTheStaticTree) {
  // Each name probes one rule of the prefetch list: "theindex.js" contains "index" without being
  // the index script and is left out, and "style.css" is no script.
  for (const char* js : {"main.a1.js", "index.1.2.3.js", "vendor.js", "theindex.js", "style.css"}) Write("static/swai/" + std::string(js), "x");
  fs::create_directories(root_ / "static/swai/static/media");
  // The two sizes sit on either side of the limit: 102400 bytes is listed for prefetch, one byte
  // less is not.
  Write("static/swai/static/media/big.png", std::string(102400, 'x'));
  Write("static/swai/static/media/small.png", std::string(102399, 'x'));
  options_.cdnPrefetch = true;
  options_.uiCdnFormat = "https://cdn.test/ui/%s/";
  auto m = Service()->GetManifest(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  const DorvikApp app = OnlyApp(*m);
  EXPECT_EQ(app.Name, "users");
  EXPECT_EQ(app.Type, "app");
  EXPECT_EQ(app.Port, 9080);
  EXPECT_TRUE(app.IsConfigured && app.IsInstalled && app.IsRunning && app.RequireAuth && app.SkipConnectionBlocker &&
              app.SkipLoader);
  EXPECT_EQ(app.SwaiVersion, 2);
  EXPECT_EQ(app.UIIcon, "icon.png");
  EXPECT_EQ(app.UIDir, Path("static/swai"));
  EXPECT_EQ(app.Flags, std::vector<std::string>{"skipConnectionBlocker"});
  EXPECT_EQ(app.Features, (std::vector<std::string>{"faceId", "keyvane"}));
  // Scripts without "index" in name order, the large media, the index name last.
  EXPECT_EQ(app.Prefetch,
            (std::vector<std::string>{"main.a1.js", "vendor.js", "static/media/big.png", "index.1.2.3.js"}));
  // The version is read from "1.2.3\n", so the line end has to be trimmed before it goes into the
  // index name and the address.
  EXPECT_EQ(app.UIIndex, "index.1.2.3.js");
  EXPECT_EQ(app.UIVersion, "1.2.3");
  EXPECT_EQ(app.UICdn, "https://cdn.test/ui/1.2.3/");
  EXPECT_EQ(app.Version, build::VersionName);

  // A URL file wins over the format; without media prefetch the media are left out.
  Write("static/swai/URL", "https://mirror.test/ui/\n");
  options_.cdnPrefetch = false;
  // A new service is needed here, since the earlier one was made with media prefetch on.
  m = Service()->GetManifest(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(OnlyApp(*m).UICdn, "https://mirror.test/ui/");
  EXPECT_EQ(OnlyApp(*m).Prefetch, (std::vector<std::string>{"main.a1.js", "vendor.js", "index.1.2.3.js"}));
}

TEST_F(SystemServiceTest, ManifestDegradesWithoutVersionOrAddress) {
  fs::remove(Path("static/swai/VERSION"));
  Write("static/swai/URL", "https://mirror.test/ui/");
  options_.uiCdnFormat = "https://cdn.test/ui/%s/";
  auto m = Service()->GetManifest(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  DorvikApp app = OnlyApp(*m);
  EXPECT_EQ(app.UIVersion, "");
  EXPECT_EQ(app.UIIndex, "");
  // Even the URL file gives no address while the version is unknown.
  EXPECT_EQ(app.UICdn, "");
  // The index name is appended to the list even when it is empty, so a UI folder without scripts
  // gives one empty entry and not an empty list.
  EXPECT_EQ(app.Prefetch, std::vector<std::string>{""});
  EXPECT_TRUE(logs_.Has("Read VERSION file failed:open " + Path("static/swai/VERSION")));

  // With a version but neither a URL file nor a format, no address is named at all.
  Write("static/swai/VERSION", "2.0.0");
  fs::remove(Path("static/swai/URL"));
  options_.uiCdnFormat.clear();
  m = Service()->GetManifest(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  app = OnlyApp(*m);
  // The name is derived from the version alone: no index.2.0.0.js exists in the folder.
  EXPECT_EQ(app.UIIndex, "index.2.0.0.js");
  // An empty address could still be written as an empty string; the JSON text shows that the key
  // itself is dropped.
  auto json = m->MarshalBinary();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("uiCdn"), std::string::npos) << *json;
}

TEST_F(SystemServiceTest, FeaturesAreReadOnce) {
  // Made while the feature file is still good. The failure below therefore shows that the list is
  // read by GetManifest and not when the service is made.
  auto svc = Service();
  Write("static/configs/features.yaml", "a: [");
  auto m = svc->GetManifest(ctx_);
  ASSERT_FALSE(m);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_USER_RADIDI_ERROR, m.error()));
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is the YAML parser's own wording.
  EXPECT_EQ(m.error().Text().rfind("get feature failed: Unmarshal features file failed: yaml: ", 0), 0u)
      << m.error().Text();
  // A failed read is not kept; the first good one is, for good.
  Write("static/configs/features.yaml", "- one\n");
  m = svc->GetManifest(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(OnlyApp(*m).Features, std::vector<std::string>{"one"});
  Write("static/configs/features.yaml", "- two\n");
  m = svc->GetManifest(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(OnlyApp(*m).Features, std::vector<std::string>{"one"});
}

TEST_F(SystemServiceTest, ManifestOverlay) {
  // Lower-case field names apply, the JSON spelling does not; the list is replaced whole.
  Write("workspace/dorvik.yaml",
        "apps:\n"
        "  - name: users\n"
        "    port: 9999\n"
        "    swaiVersion: 7\n"
        "    isrunning: true\n"
        "    features: [x]\n"
        "    info: {a: 1, b: [true, text]}\n");
  auto m = Service()->GetManifest(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  const DorvikApp app = OnlyApp(*m);
  EXPECT_EQ(app.Name, "users");
  EXPECT_EQ(app.Port, 9999);
  // Neither the 7 of the override nor the 2 of the built manifest: the key "swaiVersion" is not
  // recognised, and the built application is gone with the replaced list, which leaves zero.
  EXPECT_EQ(app.SwaiVersion, 0);
  EXPECT_TRUE(app.IsRunning);
  EXPECT_FALSE(app.RequireAuth);
  EXPECT_EQ(app.Features, std::vector<std::string>{"x"});
  // A field the override does not name is absent, which differs from a present but empty list.
  EXPECT_FALSE(app.Prefetch.has_value());
  ASSERT_TRUE(app.Info);
  EXPECT_EQ(app.Info->Dump(), R"({"a":1,"b":[true,"text"]})");

  // An override without "apps" leaves the built manifest as it is.
  Write("workspace/dorvik.yaml", "other: 1\n");
  m = Service()->GetManifest(ctx_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(OnlyApp(*m).Port, 9080);
}

TEST_F(SystemServiceTest, ManifestFaults) {
  struct Case {
    std::string file, content, prefix;
  };
  // The feature file case has to stay last. The loop deletes each case's file, so a workspace case
  // placed after it would run without a feature list.
  const std::vector<Case> cases = {
      {"workspace/dorvik.yaml", "apps: [", "unmarshal failed: yaml: "},
      {"workspace/dorvik.yaml", "apps:\n  - port: nine\n", "unmarshal failed: yaml: line 2: cannot decode an integer"},
      {"workspace/dorvik.yaml", "apps: {name: users}\n", "unmarshal failed: yaml: line 1: cannot decode a list"},
      {"workspace/dorvik.yaml", "- apps\n", "unmarshal failed: yaml: line 1: cannot decode a manifest"},
      {"static/configs/features.yaml", "{a: 1}", "get feature failed: Unmarshal features file failed: yaml: "},
  };
  for (const auto& c : cases) {
    Write(c.file, c.content);
    auto m = Service()->GetManifest(ctx_);
    ASSERT_FALSE(m) << c.content;
    EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_USER_RADIDI_ERROR, m.error())) << c.content;
    EXPECT_EQ(m.error().Text().rfind(c.prefix, 0), 0u) << c.content << ": " << m.error().Text();
    // Removes the fault before the next case. After the last case this also leaves the tree
    // without a feature file, which the check below the loop relies on.
    fs::remove(Path(c.file));
  }
  // No feature file at all.
  auto m = Service()->GetManifest(ctx_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text().rfind("get feature failed: Read features file failed: open ", 0), 0u) << m.error().Text();
}

TEST_F(SystemServiceTest, Backup) {
  const std::string archive = Path("backups/") + kBackupFileName;
  Write("complete.tgz", raw_tar::Gzip(raw_tar::Tar(raw_tar::Complete())));
  Write("static/scripts/wrapper/backup.source", Path("complete.tgz"));
  auto svc = Service();
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here; a Result is
  // the other way round and tests true when it holds a value.
  ASSERT_FALSE(svc->Backup(ctx_, archive));
  EXPECT_EQ(Read("static/scripts/wrapper/backup.args"), archive + "\nbackup\n");
  EXPECT_FALSE(svc->CheckBackupFile(ctx_, archive));

  // A failing script is the call's failure, and the archive of the earlier
  // export is gone, so no check can pass it off as the new one.
  Write("static/scripts/wrapper/backup.fail", "");
  // Only the exit status reaches the caller. What the script printed to its error output appears
  // in the log line checked below.
  EXPECT_EQ(svc->Backup(ctx_, archive).Text(), "backup failed: exit status 1");
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(svc->CheckBackupFile(ctx_, archive).Text(), "file " + archive + " does not exist");
  EXPECT_TRUE(logs_.Has("do_command: " + Path("static/scripts/wrapper/backup.sh") + " [" + archive +
                       " backup] failed, exit status 1 out: no space left\n"))
      << testing::PrintToString(logs_.Messages());

  // An unsafe path reaches no script.
  fs::remove(Path("static/scripts/wrapper/backup.args"));
  // The blank in the file name is what makes this path unsafe. The argument record of the earlier
  // runs was deleted first, so its absence afterwards proves that no script started.
  EXPECT_EQ(svc->Backup(ctx_, Path("backups") + "/a b.zip").Text(), "invalid path");
  EXPECT_FALSE(fs::exists(Path("static/scripts/wrapper/backup.args")));
}

TEST_F(SystemServiceTest, CheckBackupFileOpensOnlyRegularFiles) {
  auto svc = Service();
  const std::string real = Path("backups/real.zip");
  Write("backups/real.zip", raw_tar::Gzip(raw_tar::Tar(raw_tar::Complete())));
  EXPECT_FALSE(svc->CheckBackupFile(ctx_, real));
  // A link to a valid archive, and a folder that is a link, are refused.
  fs::create_symlink(real, Path("backups/link.zip"));
  EXPECT_EQ(svc->CheckBackupFile(ctx_, Path("backups/link.zip")).Text(), "invalid path");
  fs::create_directory_symlink(Path("backups"), Path("linked-dir"));
  // Here the last component is a regular file and only the folder above it is a link.
  EXPECT_EQ(svc->CheckBackupFile(ctx_, Path("linked-dir/real.zip")).Text(), "invalid path");
  // A pipe is not opened for reading, which would wait for a writer.
  ASSERT_EQ(::mkfifo(Path("backups/pipe.zip").c_str(), 0600), 0);
  // The pipe passes the path check and is refused at opening, hence a different text from "invalid
  // path".
  EXPECT_EQ(svc->CheckBackupFile(ctx_, Path("backups/pipe.zip")).Text(),
            "open " + Path("backups/pipe.zip") + ": not a regular file");
  // With a base folder, an archive outside it is refused.
  options_.backupBaseDir = Path("workspace");
  EXPECT_EQ(Service()->CheckBackupFile(ctx_, real).Text(), "invalid path");
}

TEST_F(SystemServiceTest, RestoreRunsOnAPrivateCopy) {
  const std::string archive = Path("backups/") + kBackupFileName;
  const std::string good = raw_tar::Gzip(raw_tar::Tar(raw_tar::Complete()));
  Write("backups/" + std::string(kBackupFileName), good);
  auto svc = Service();
  ASSERT_FALSE(svc->Restore(ctx_, archive));
  const std::string args = Read("static/scripts/wrapper/restore.args");
  ASSERT_FALSE(args.empty());
  // The script ends each argument with a newline; cutting the last one off leaves the bare path of
  // the single argument.
  const std::string given = args.substr(0, args.size() - 1);
  EXPECT_NE(given, archive);
  EXPECT_EQ(given.rfind(Path("data/tmp/restore-"), 0), 0u) << given;
  EXPECT_EQ(Read("static/scripts/wrapper/restore.received"), good);
  EXPECT_FALSE(fs::exists(given));
  EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());

  // Checked, then swapped for another file before the restore: the copy's
  // check refuses it and no script runs.
  ASSERT_FALSE(svc->CheckBackupFile(ctx_, archive));
  // Type '2' is tar's symbolic link entry, here under a name inside the backup and pointing
  // outside it.
  Write("backups/" + std::string(kBackupFileName),
        raw_tar::Gzip(raw_tar::Tar({{"backup/ws/zelvo-user-radidi.vlt", '2', "", "/etc/shadow"}})));
  // Left over from the successful restore above; it must go for the later existence check to mean
  // anything.
  fs::remove(Path("static/scripts/wrapper/restore.args"));
  EXPECT_EQ(svc->Restore(ctx_, archive).Text(),
            R"(backup archive has unsupported entry type '2' for "backup/ws/zelvo-user-radidi.vlt")");
  EXPECT_FALSE(fs::exists(Path("static/scripts/wrapper/restore.args")));
  EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());

  // A failing script is the call's failure; the copy goes all the same.
  Write("backups/" + std::string(kBackupFileName), good);
  Write("static/scripts/wrapper/restore.fail", "");
  EXPECT_EQ(svc->Restore(ctx_, archive).Text(), "restore failed: exit status 1");
  EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());

  EXPECT_EQ(svc->Restore(ctx_, Path("backups/none.zip")).Text(), Path("backups/none.zip") + " not exist");
}

// Changes the umask, so it runs in a process of its own.
class RestoreStatusTest : public SystemServiceTest {};

TEST_F(RestoreStatusTest, WrittenWholeWithItsModeAndNeverThroughALink) {
  auto svc = Service();
  const std::string file = Path("data/tmp/.restore_status");
  // With no mask at all, a file created 0666 would show as such.
  const mode_t old = ::umask(0);
  lib::Error err = svc->SetRestoreStatus(ctx_, "IN_PROGRESS");
  ::umask(old);
  // Checked only after the old mask is back, because a failing ASSERT leaves the function at once
  // and would keep the zero mask for the rest of the process.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Read("data/tmp/.restore_status"), "IN_PROGRESS");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 07777 cuts off the file type bits but keeps the set-id and sticky bits, so those must be clear
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_FALSE(svc->SetRestoreStatus(ctx_, "FAILED:disk full"));
  EXPECT_EQ(Read("data/tmp/.restore_status"), "FAILED:disk full");
  // The status file is alone in the folder, so replacing it left no temporary file behind.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{".restore_status"});

  // A link planted there is refused, and what it points at stays as it was.
  fs::remove(file);
  Write("target", "untouched");
  fs::create_symlink(Path("target"), file);
  EXPECT_EQ(svc->SetRestoreStatus(ctx_, "IN_PROGRESS").Text(), file + " is a symbolic link");
  EXPECT_EQ(Read("target"), "untouched");
  EXPECT_TRUE(logs_.Has("set restore status failed " + file + " is a symbolic link"));
}

TEST_F(SystemServiceTest, SupportDumpCopiesTheLogs) {
  Write("log/service.log", "user@example.test logged in");
  Write("log/sub/old.log", "older");
  auto svc = Service();
  const std::string dir = Path("dump/2026");
  ASSERT_FALSE(svc->DumpSupportFiles(ctx_, dir));
  EXPECT_EQ(Read("dump/2026/service.log"), "user@example.test logged in");
  EXPECT_EQ(Read("dump/2026/sub/old.log"), "older");
  // Reduces the mode to the nine permission bits, to compare with 0640 for files and 0750 for
  // folders as built below.
  auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  using P = fs::perms;
  const P file = P::owner_read | P::owner_write | P::group_read;
  const P folder = P::owner_all | P::group_read | P::group_exec;
  EXPECT_EQ(mode(dir + "/service.log"), file);
  EXPECT_EQ(mode(dir + "/sub/old.log"), file);
  EXPECT_EQ(mode(dir), folder);
  EXPECT_EQ(mode(dir + "/sub"), folder);

  options_.logDir = Path("no-logs");
  // A failure is expected: the log directory does not exist. The new service is needed to pick up
  // the changed option.
  EXPECT_TRUE(Service()->DumpSupportFiles(ctx_, Path("dump/other")));
  // The first service still has a valid log directory, so only the relative target can cause this
  // error.
  EXPECT_EQ(svc->DumpSupportFiles(ctx_, "relative/dir").Text(), "invalid path");
}

TEST_F(SystemServiceTest, DirectoryManagesBackups) {
  using model::bo::tovel_bo::App;
  using model::bo::tovel_bo::DorvikManifest;
  testing_support::FakeTovelStore store;
  testing_support::FakeTovelHttp http(store);
  tovel_rpc_service::TovelAPIOptions o;
  o.baseURL = http.Base();
  auto svc = Service(tovel_rpc_service::NewTovelAPI(std::move(o)));
  struct Case {
    const char* what;
    std::vector<App> apps;
    bool want;
  };
  // Carries the feature under another application's name, so a search that ignored the name would
  // wrongly answer true.
  App other{.Name = "access", .Features = {"supportZelvoUserRadidiBackupRestore"}};
  const std::vector<Case> cases = {
      {"feature present", {other, App{.Name = "users", .Features = {"x", "supportZelvoUserRadidiBackupRestore"}}}, true},
      {"feature absent", {App{.Name = "users", .Features = {"x"}}}, false},
      // Only the first "users" application counts.
      {"first users app",
       {App{.Name = "users"}, App{.Name = "users", .Features = {"supportZelvoUserRadidiBackupRestore"}}},
       false},
      {"no users app", {other}, false},
  };
  for (const auto& c : cases) {
    {
      // The inner braces release the lock before the call below, which has the fake server answer
      // from this store.
      std::lock_guard lock(store.mu);
      // The using declaration above makes this the directory's manifest type, not the one
      // GetManifest returns.
      store.manifest = DorvikManifest{c.apps};
    }
    auto got = svc->TovelGoSupportManageUserRadidi(ctx_);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // This scripted reply takes the place of the stored manifest and shows that a failed call comes
  // back as an error, not as false.
  http.Script("GET", "/api/dorvik/manifest", testing_support::PeerReply::Text(500, "down"));
  auto got = svc->TovelGoSupportManageUserRadidi(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "WrongStatusCode: 500");
  EXPECT_TRUE(logs_.Has("get tovel manifest failed WrongStatusCode: 500"));
}

}  // namespace
}  // namespace service::system_service
