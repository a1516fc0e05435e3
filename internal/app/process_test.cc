// Whole-process tests of the entry point, on the service binary and on a
// stand-in assembly with scripted parts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/app/process.h"
#include "internal/server/http/testutil.h"
#include "testing/http_peer.h"
#include "testing/postgres.h"
#include "testing/process.h"

namespace app {
namespace {

using testing_support::BuiltProgram;
using testing_support::ChildProcess;

size_t Pos(const std::string& hay, const std::string& needle) {
  auto p = hay.find(needle);
  EXPECT_NE(p, std::string::npos) << needle << "\n--- in ---\n" << hay;
  return p;
}

// A TCP port on loopback that nothing listens on.
std::string ClosedPort() { return std::to_string(testing_support::ClosedLoopbackPort()); }

// A properties file for the real service: the test database and directories
// of the test's own, an HTTP port (unbound in test mode); extra is appended
// as it is.
std::string WriteProps(const testing_support::PgParams& p, const std::filesystem::path& dir,
                       const std::string& extra = "", const std::string& name = "app.yaml",
                       const std::string& port = "", const std::string& http_port = ClosedPort()) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const char* src = std::getenv("UR_SOURCE_DIR");
  std::string props = (dir / name).string();
  std::ofstream(props) << "path:\n  data: " << (dir / "data").string() << "\n  workspace: "
                       << (dir / "ws").string() << "\n  log: " << (dir / "log").string()
                       << "\n  static: " << (src ? std::string(src) : std::string(".")) << "/static\n"
                       << "db:\n  host: " << p.host << "\n  port: " << (port.empty() ? p.port : port)
                       << "\n  username: " << p.user << "\n  name: " << p.dbname << "\n  encrypted: true\n"
                       << "app:\n  name: user_radidi\n"
                       << "port:\n  http: " << http_port << "\n"
                       << extra;
  return props;
}

std::filesystem::path FreshDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("ur-proc-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits (in short steps, at most 60 s: a start on a loaded machine took over
// 20 s) until the file holds the text.
bool WaitForFile(const std::filesystem::path& path, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The next datagram, or nothing within the time.
  std::optional<std::string> Next(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The service's environment in the tests; ASan leaves fatal signals to the
// service's own handlers.
std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) {
  more.emplace("USER_RADIDI_TESTING", "true");
  more.emplace("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0");
  return more;
}

TEST(ProcessTest, ServiceStartsStopsOnSigtermAndRemembersTheCleanExit) {
  UR_REQUIRE_DATABASE(params);
  auto dir = std::filesystem::temp_directory_path() / ("ur-proc-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::string props = WriteProps(params, dir);
  for (int run = 0; run < 2; ++run) {
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props, "-procs", "1"}, {{"USER_RADIDI_TESTING", "true"}});
    ASSERT_TRUE(p.WaitForOutput("========== APP STARTED ==========")) << p.Stdout() << p.Stderr();
    p.Signal(SIGTERM);
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << p.Stdout();
    std::string out = p.Stdout();
    EXPECT_LT(Pos(out, "APP SHUTTING DOWN (signal:terminated)"), Pos(out, "========== APP STOPPED =========="));
    Pos(out, "stopping app(middlewares)...done");
    Pos(out, "VERSION: ");
    Pos(out, run == 0 ? "crash_reporter: first boot detected" : "crash_reporter: previous shutdown was clean");
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "tmp" / ".clean_exit"));
    EXPECT_TRUE(std::filesystem::exists(dir / "ws" / "user_radidi.vlt")) << "the vault is kept in the workspace";
  }
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, FirstBootNotifiesTheServiceManagerAndWarnsAboutItsSettings) {
  UR_REQUIRE_DATABASE(params);
  namespace fs = std::filesystem;
  auto dir = FreshDir("notify");
  NotifySocket notify(dir / "notify.sock");
  std::string props = WriteProps(params, dir, "pavix:\n  provision:\n    dump: true\ncleanup:\n  enabeld: true\n");
  ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props, "-procs", "1"}, Env({{"NOTIFY_SOCKET", notify.path()}}));
  ASSERT_TRUE(p.WaitForOutput("========== APP STARTED ==========")) << p.Stdout() << p.Stderr();
  EXPECT_EQ(notify.Next(std::chrono::seconds(5)), std::optional<std::string>("READY=1\n"));
  auto status = notify.Next(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("STATUS={\"controllerStatus\":\"\",\"info\":{},\"isConfigured\":true,\"version\":\"", 0), 0u)
      << *status;
  ASSERT_TRUE(WaitForFile(dir / "ws" / "started", "1"));
  EXPECT_TRUE(fs::exists(dir / "data" / "tmp" / ".first_boot_done"));
  std::string out = p.Stdout();
  Pos(out, "crash_reporter: first boot detected");
  Pos(out, "provisioning dumps are on");
  Pos(out, "properties: unknown keys, not read by the service: cleanup.enabeld");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), std::optional<int>(0));
  fs::remove_all(dir);
}

// With the listener on (no test mode) the built binary serves the API on
// loopback once it has told the service manager that it is ready.
// The built binary with its HTTP listener on loopback (no test mode).
struct ListeningService {
  ListeningService(const testing_support::PgParams& params, const std::string& name)
      : dir(FreshDir(name)),
        notify(dir / "notify.sock"),
        port(ClosedPort()),
        p(BuiltProgram("user_radidi"),
          {"-prop", WriteProps(params, dir, "http:\n  listen: 127.0.0.1\n", "app.yaml", "", port), "-procs", "1"},
          {{"USER_RADIDI_TESTING", "false"},
           {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0"},
           {"NOTIFY_SOCKET", notify.path()}}) {}
  std::filesystem::path dir;
  NotifySocket notify;
  std::string port;
  ChildProcess p;
};

TEST(ProcessTest, ServesTheAPIAfterReady) {
  UR_REQUIRE_DATABASE(params);
  namespace fs = std::filesystem;
  ListeningService service(params, "http");
  const auto& dir = service.dir;
  const std::string& port = service.port;
  ChildProcess& p = service.p;
  ASSERT_EQ(service.notify.Next(std::chrono::seconds(60)), std::optional<std::string>("READY=1\n"))
      << p.Stdout() << p.Stderr();
  std::optional<server::http::testutil::RawResponse> res;
  // The socket is bound before the parts run; the answer comes once the server's part has started.
  for (int i = 0; i < 100 && !res; ++i) {
    res = server::http::testutil::Do(std::stoi(port), server::http::testutil::Get("/api/v1/check"));
    if (!res) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(res) << p.Stdout() << p.Stderr();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Get("Content-Type"), "application/json");
  EXPECT_EQ(res->body, "{\"code\":\"CODE_SUCCESS\"}\n");
  // The operations bind their requests from the embedded document: a missing
  // body is refused, a well-formed request reaches the card service.
  const std::string assign = "POST /api/v1/user_radidi/nfc/t1/assign HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  res = server::http::testutil::Do(std::stoi(port), assign + "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, R"({"code":602,"message":"assignNfcRequest in body is required"})");
  const std::string body = R"({"user_id":"u1","user_type":"USER"})";
  res = server::http::testutil::Do(std::stoi(port), assign + "Content-Type: application/json\r\nContent-Length: " +
                                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"code":"CODE_NOT_EXIST","msg":"record not found"})");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), std::optional<int>(0));
  fs::remove_all(dir);
}

// The health part runs a collection as it starts: the health operation
// answers the three checks, and the stop signal stops the checker.
TEST(ProcessTest, AnswersItsHealthAndStopsTheChecker) {
  UR_REQUIRE_DATABASE(params);
  namespace fs = std::filesystem;
  ListeningService service(params, "health");
  const auto& dir = service.dir;
  const std::string& port = service.port;
  ChildProcess& p = service.p;
  ASSERT_EQ(service.notify.Next(std::chrono::seconds(60)), std::optional<std::string>("READY=1\n"))
      << p.Stdout() << p.Stderr();
  std::string body;
  // Until the first collection has filed all three results.
  for (int i = 0; i < 600; ++i) {
    auto res = server::http::testutil::Do(std::stoi(port), server::http::testutil::Get("/api/v1/health"));
    if (res && res->status == 200) body = res->body;
    if (body.find("\"total_checks\":3") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const char* check : {R"("database":{)", R"("system":{)", R"("http_latency":{)", R"("total_checks":3)"})
    EXPECT_NE(body.find(check), std::string::npos) << check << " in " << body;
  EXPECT_NE(body.find(R"("name":"database","status":"healthy")"), std::string::npos) << body;
  // Its own GET counts in the latency checker's figures by the next collection;
  // the history holds the first one's points already.
  auto history = server::http::testutil::Do(std::stoi(port), server::http::testutil::Get("/api/v1/health/history"));
  ASSERT_TRUE(history);
  EXPECT_NE(history->body.find(R"("interval_seconds":10)"), std::string::npos) << history->body;
  EXPECT_NE(history->body.find(R"("http_latency":[{)"), std::string::npos) << history->body;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), std::optional<int>(0)) << p.Stdout() << p.Stderr();
  // The lines go to standard output or to the log files, as the logger configuration says.
  std::string out = p.Stdout();
  for (const auto& f : fs::recursive_directory_iterator(dir / "log"))
    if (f.is_regular_file()) out += ReadFile(f.path());
  EXPECT_LT(Pos(out, "Starting health checker service"), Pos(out, "Stopping health checker service"));
  fs::remove_all(dir);
}

// Threads of the process whose name (as the kernel keeps it, at most 15
// bytes) is the text.
int ThreadsNamed(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// The notification hub runs its one loop, idle, from the start and ends it
// when the service stops.
TEST(ProcessTest, TheNotificationLoopRunsIdleUntilTheServiceStops) {
  UR_REQUIRE_DATABASE(params);
  auto dir = FreshDir("notification");
  std::string props = WriteProps(params, dir);
  ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props, "-procs", "1"}, Env());
  ASSERT_TRUE(p.WaitForOutput("========== APP STARTED ==========")) << p.Stdout() << p.Stderr();
  EXPECT_EQ(ThreadsNamed(p.pid(), "notification-lo"), 1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), std::optional<int>(0)) << p.Stdout() << p.Stderr();
  const std::string out = p.Stdout();
  EXPECT_LT(Pos(out, "========== APP STOPPED =========="), Pos(out, "Notification service closed/loop ended"));
  EXPECT_EQ(out.find("panic"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

// A crash, a restart that fails (database unreachable), then a good start:
// the good start finds the crash's panic and reports it, once.
TEST(ProcessTest, ACrashIsReportedByTheNextStartThatGetsThatFar) {
  UR_REQUIRE_DATABASE(params);
  namespace fs = std::filesystem;
  auto dir = FreshDir("crash");
  const std::string redirect = "log:\n  redirect_std_output: true\n";
  // The door-access application that receives the report.
  testing_support::HttpPeer access;
  access.Route("POST", "/api/v2/analytics/collect_error",
               [](const testing_support::PeerRequest&) { return testing_support::PeerReply::Json(200, R"({"code":1})"); });
  std::string props = WriteProps(params, dir, redirect + "access:\n  api: " + access.Base() + "\n");
  std::string unreachable = WriteProps(params, dir, redirect, "down.yaml", ClosedPort());
  const fs::path std_log = dir / "log" / "std.log", tmp = dir / "data" / "tmp";
  {
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props}, Env());
    ASSERT_TRUE(WaitForFile(std_log, "========== APP STARTED ==========")) << ReadFile(std_log) << p.Stderr();
    p.Signal(SIGSEGV);
    EXPECT_EQ(p.Wait(), std::optional<int>(128 + SIGSEGV));
  }
  Pos(ReadFile(dir / "log" / "std.err.log"), "panic: fatal signal: SIGSEGV");
  {
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", unreachable}, Env());
    EXPECT_EQ(p.Wait(), std::optional<int>(1));
    // Standard output went to std.log; the failure still reaches the caller, as one line.
    std::string err = p.Stderr();
    ASSERT_EQ(err.rfind("run Zelvo User Radidi failed ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_FALSE(fs::exists(tmp / ".clean_exit"));
  }
  for (int run = 0; run < 2; ++run) {
    std::string before = ReadFile(std_log);
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props}, Env());
    for (int i = 0; i < 2000 && ReadFile(std_log).substr(before.size()).find("APP STARTED") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string log = ReadFile(std_log).substr(before.size());
    Pos(log, "APP STARTED");
    if (run == 0) {
      Pos(log, "crash_reporter: reporting crash: panic: fatal signal: SIGSEGV");
      // The change capture's setup poller asks the same application too.
      auto reports = [&] {
        std::vector<testing_support::PeerRequest> out;
        for (auto& r : access.Requests())
          if (r.target == "/api/v2/analytics/collect_error") out.push_back(r);
        return out;
      };
      for (int i = 0; i < 2000 && reports().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(reports().size(), 1u);
      const std::string body = reports()[0].body;
      Pos(body, R"([{"event":"userRadidi.Crash","error_type":"service_crash","error_log":"panic: fatal signal: SIGSEGV)");
    } else {
      Pos(log, "crash_reporter: previous crash detected");
      Pos(log, "was reported before, skipping report");
    }
    // Killed: no clean exit, so the next start looks again.
    p.Signal(SIGKILL);
    p.Wait();
  }
  fs::remove_all(dir);
}

// A stop signal during the start ends it: no "READY=1", exit status 0, and
// the next start is not taken for one after a crash.
TEST(ProcessTest, StopSignalDuringTheStartCancelsIt) {
  UR_REQUIRE_DATABASE(params);
  namespace fs = std::filesystem;
  // The start's key check waits on this lock until the signal comes.
  PGconn* holder = PQconnectdb(params.ConnInfo().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(holder, sql);
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(holder);
    PQclear(r);
  };
  auto dir = FreshDir("stop");
  NotifySocket notify(dir / "notify.sock");
  std::string props = WriteProps(params, dir);
  // A first start sets the database up.
  {
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props}, Env());
    ASSERT_TRUE(p.WaitForOutput("========== APP STARTED ==========")) << p.Stdout();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), std::optional<int>(0));
  }
  exec("BEGIN");
  exec("LOCK TABLE ur_column_key_check IN ACCESS EXCLUSIVE MODE");
  // At several points of the start: right after the logger starts, in the
  // vault, and while waiting on the lock.
  for (const char* at : {"crash_reporter: previous shutdown was clean", "init vault succeed", "init database engine"}) {
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props}, Env({{"NOTIFY_SOCKET", notify.path()}}));
    ASSERT_TRUE(p.WaitForOutput(at)) << p.Stdout();
    p.Signal(SIGTERM);
    auto status = p.Wait(std::chrono::seconds(5));
    ASSERT_TRUE(status) << at << "\n" << p.Stdout();
    EXPECT_EQ(*status, 0) << at << "\n" << p.Stdout();
    Pos(p.Stdout(), "Zelvo User Radidi stopped during start (signal:terminated)");
    EXPECT_EQ(p.Stdout().find("APP STARTED"), std::string::npos) << at;
    EXPECT_EQ(notify.Next(std::chrono::milliseconds(50)), std::nullopt) << at;
    EXPECT_TRUE(fs::exists(dir / "data" / "tmp" / ".clean_exit")) << at;
  }
  exec("ROLLBACK");
  PQfinish(holder);
  fs::remove_all(dir);
}

// A small properties file with the directories under dir and extra appended.
std::string WriteSmallProps(const std::filesystem::path& dir, const std::string& extra) {
  std::string props = (dir / "app.yaml").string();
  std::ofstream(props) << "path:\n  data: " << (dir / "data").string() << "\n  workspace: " << (dir / "ws").string()
                       << "\n  log: " << (dir / "log").string() << "\n"
                       << extra;
  return props;
}

// Values that would run the service wrongly (unencrypted, on a list, in the
// current directory) or that cannot be read end the start with one line
// naming the key, before anything is made in the workspace. A typo is named
// on standard error whatever else happens.
TEST(ProcessTest, PropertiesThatWouldRunTheServiceWronglyEndTheStart) {
  namespace fs = std::filesystem;
  auto dir = FreshDir("props");
  // 64 KiB of text aliased 20 times: within the count of values, far beyond 16 times the file.
  std::string aliased = "big: &big " + std::string(64 << 10, 'x') + "\n";
  for (int i = 0; i < 20; ++i) aliased += "copy" + std::to_string(i) + ": *big\n";
  struct Case {
    std::string extra, want;
    bool readable = true;  // the file reads, so its keys are checked
  };
  const std::vector<Case> cases = {
      {"db.encrypted: maybe\n", "db.encrypted=\"maybe\" (not a boolean)"},
      {"db.port: [1, 2]\n", "db.port (a list where a text is read)"},
      {"path.workspace: ws\n", "path.workspace is not an absolute path in "},
      {"path.data: data\n", "path.data is not an absolute path in "},
      {"nexil.agent.address: 10.0.0.5:6080\n", "nexil.agent.address must be a loopback address with a port"},
      {"a: &a [*a]\n", "an alias refers to the node that holds it", false},
      {aliased, "the values take more than ", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "ws");
    std::string props = WriteSmallProps(dir, "db.encrypt: true\n" + c.extra);
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props}, Env());
    auto status = p.Wait();
    ASSERT_TRUE(status) << c.want;
    EXPECT_EQ(*status, 1) << c.want << "\n" << p.Stderr();
    std::string out = p.Stdout();
    EXPECT_EQ(out.rfind("run Zelvo User Radidi failed ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    Pos(out, c.want);
    EXPECT_EQ(p.Stderr(), c.readable ? "warning: properties in " + props +
                                           ": unknown keys, not read by the service: db.encrypt\n"
                                     : "")
        << c.want;
    EXPECT_FALSE(fs::exists(dir / "ws")) << c.want;
  }
  fs::remove_all(dir);
}

// One instance per workspace: a second start fails with one line and leaves
// the running one alone; the lock goes with the process that held it.
TEST(ProcessTest, ASecondStartOnTheSameWorkspaceFails) {
  UR_REQUIRE_DATABASE(params);
  namespace fs = std::filesystem;
  auto dir = FreshDir("twice");
  std::string props = WriteProps(params, dir);
  ChildProcess first(BuiltProgram("user_radidi"), {"-prop", props, "-procs", "1"}, Env());
  ASSERT_TRUE(first.WaitForOutput("========== APP STARTED ==========")) << first.Stdout() << first.Stderr();
  {
    // Through another file naming the same workspace.
    std::string other = WriteProps(params, dir, "", "other.yaml");
    ChildProcess second(BuiltProgram("user_radidi"), {"-prop", other}, Env());
    EXPECT_EQ(second.Wait(), std::optional<int>(1));
    std::string out = second.Stdout();
    EXPECT_EQ(out, "run Zelvo User Radidi failed workspace " + (dir / "ws").string() +
                       " is in use by another instance (process " + std::to_string(first.pid()) + ")\n");
  }
  // The first instance still runs, and its markers are as it left them.
  EXPECT_FALSE(first.Wait(std::chrono::milliseconds(50)));
  EXPECT_TRUE(fs::exists(dir / "data" / "tmp" / ".first_boot_done"));
  first.Signal(SIGKILL);
  first.Wait();
  ChildProcess third(BuiltProgram("user_radidi"), {"-prop", props, "-procs", "1"}, Env());
  ASSERT_TRUE(third.WaitForOutput("========== APP STARTED ==========")) << third.Stdout() << third.Stderr();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(), std::optional<int>(0));
  fs::remove_all(dir);
}

std::string ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

// The folders the start makes get their modes whatever the umask, and the
// "started" marker replaces a symbolic link in its place instead of writing
// through it.
TEST(ProcessTest, FoldersGetTheirModesWhateverTheUmaskAndTheMarkerFollowsNoLink) {
  UR_REQUIRE_DATABASE(params);
  namespace fs = std::filesystem;
  auto dir = FreshDir("umask");
  std::string props = WriteProps(params, dir);
  const fs::path outside = dir / "outside";
  std::ofstream(outside) << "keep";
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    if (mask != 0) {
      // Made again under the other mask; the workspace (with the vault that
      // belongs to the database) stays, and a link takes the marker's place.
      fs::remove_all(dir / "data");
      fs::remove_all(dir / "log");
      fs::remove(dir / "ws" / "started");
      fs::create_symlink(outside, dir / "ws" / "started");
    }
    mode_t old = ::umask(mask);
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props, "-procs", "1"}, Env());
    ::umask(old);
    ASSERT_TRUE(p.WaitForOutput("========== APP STARTED ==========")) << p.Stdout() << p.Stderr();
    for (int i = 0; i < 2000 && (fs::is_symlink(dir / "ws" / "started") || !fs::exists(dir / "ws" / "started")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::is_symlink(dir / "ws" / "started")) << mask;
    EXPECT_EQ(ReadFile(dir / "ws" / "started"), "1") << mask;
    EXPECT_EQ(ReadFile(outside), "keep") << mask;
    EXPECT_EQ(ModeOf(dir / "ws" / "started"), "0644") << mask;
    EXPECT_EQ(ModeOf(dir / "ws"), "0700") << mask;
    EXPECT_EQ(ModeOf(dir / "data"), "0755") << mask;
    EXPECT_EQ(ModeOf(dir / "data" / "tmp"), "0755") << mask;
    EXPECT_EQ(ModeOf(dir / "log"), "0750") << mask;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), std::optional<int>(0));
  }
  fs::remove_all(dir);
}

// The stop signals are blocked before the libraries' constructors run: a
// SIGTERM before main (raised by a preloaded library's constructor) or just
// after the block ends the start with status 0, not by the signal.
TEST(ProcessTest, SigtermInTheFirstMillisecondsEndsWithStatusZero) {
  namespace fs = std::filesystem;
  auto dir = FreshDir("early");
  std::string props = WriteSmallProps(dir, "");
  auto env = Env({{"LD_PRELOAD", BuiltProgram("libur_early_sigterm.so")}});
  // The sanitizer's runtime need not come first among the libraries for this.
  env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
  {
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", props}, env);
    EXPECT_EQ(p.Wait(), std::optional<int>(0)) << p.Stdout() << p.Stderr();
    EXPECT_EQ(p.Stdout(), "Zelvo User Radidi stopped during start (signal:terminated)\n");
  }
  {
    // A properties file that fails at once: the signal still decides.
    ChildProcess p(BuiltProgram("user_radidi"), {"-prop", (dir / "missing.yaml").string()}, Env());
    // SIGTERM as soon as the program has blocked it.
    const std::string proc = "/proc/" + std::to_string(p.pid());
    const auto program = fs::canonical(BuiltProgram("user_radidi"));
    bool blocked = false;
    for (int i = 0; i < 200000 && !blocked; ++i) {
      std::error_code ec;
      if (fs::read_symlink(proc + "/exe", ec) != program) continue;
      std::string text = ReadFile(proc + "/status");
      auto at = text.find("SigBlk:\t");
      blocked = at != std::string::npos && (std::stoull(text.substr(at + 8, 16), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    ASSERT_TRUE(blocked);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), std::optional<int>(0)) << p.Stdout() << p.Stderr();
    EXPECT_EQ(p.Stdout(), "Zelvo User Radidi stopped during start (signal:terminated)\n");
  }
  EXPECT_FALSE(fs::exists(dir / "ws"));
  fs::remove_all(dir);
}

TEST(ProcessTest, StackOverflowLeavesAPanicLine) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer takes stack overflows itself";
#endif
  for (const char* behaviour : {"a:overflow", "a:overflow_thread"}) {
    ChildProcess p(BuiltProgram("app_probe"), {}, {{"UR_PROBE_PARTS", behaviour}, {"ASAN_OPTIONS", "handle_segv=0"}});
    auto status = p.Wait();
    ASSERT_TRUE(status) << behaviour;
    EXPECT_EQ(*status, 128 + SIGSEGV) << behaviour;
    EXPECT_EQ(p.Stderr().rfind("panic: fatal signal: SIGSEGV\n", 0), 0u) << behaviour << "\n" << p.Stderr();
  }
}

TEST(ProcessTest, PartsStopInStartOrderAndSecondSignalIsIgnored) {
  ChildProcess p(BuiltProgram("app_probe"), {}, {{"UR_PROBE_PARTS", "a,b,c"}});
  ASSERT_TRUE(p.WaitForOutput("========== APP STARTED =========="));
  p.Signal(SIGTERM);
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string out = p.Stdout();
  EXPECT_LT(Pos(out, "probe a stop"), Pos(out, "probe b stop"));
  EXPECT_LT(Pos(out, "probe b stop"), Pos(out, "probe c stop"));
  EXPECT_EQ(out.find("UserRadidiApp shutting down..."), out.rfind("UserRadidiApp shutting down..."));
}

TEST(ProcessTest, SigtermDuringStartStopsOnlyStartedParts) {
  ChildProcess p(BuiltProgram("app_probe"), {}, {{"UR_PROBE_PARTS", "a,b:slow,c"}});
  ASSERT_TRUE(p.WaitForOutput("probe b run"));
  p.Signal(SIGTERM);
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string out = p.Stdout();
  Pos(out, "probe a stop");
  Pos(out, "probe b stop");
  // The shutdown finished before the process ended, and c never started.
  Pos(out, "stopping app(middlewares)...done");
  EXPECT_EQ(out.find("probe c run"), std::string::npos) << out;
  EXPECT_EQ(out.find("APP STARTED"), std::string::npos) << out;
}

TEST(ProcessTest, FailuresEndWithStatusOneAndTheFailureLine) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string parts;
    std::string line;
  };
  auto dir = FreshDir("failures");
  const std::string no_ws = (dir / "no_ws.yaml").string();
  std::ofstream(no_ws) << "path:\n  data: " << dir.string() << "\n";
  std::vector<Case> cases = {
      {"user_radidi", {"-prop", no_ws}, "",
       "run Zelvo User Radidi failed path.workspace is empty in " + no_ws + ": the vault and the run markers need it"},
      {"user_radidi", {"-bogus"}, "", "run Zelvo User Radidi failed flag provided but not defined: -bogus"},
      {"user_radidi", {"-prop", "/nonexistent/app.yaml"}, "", "run Zelvo User Radidi failed init from"},
      {"user_radidi", {"-prop", "/dev/zero"}, "", "run Zelvo User Radidi failed init from /dev/zero failed: read /dev/zero: not a regular file"},
      {"app_probe", {}, "a,b:fail,c", "run Zelvo User Radidi failed b failed on purpose"},
  };
  for (const auto& c : cases) {
    ChildProcess p(BuiltProgram(c.program), c.args, {{"UR_PROBE_PARTS", c.parts}});
    auto status = p.Wait();
    ASSERT_TRUE(status) << c.line;
    EXPECT_EQ(*status, 1) << c.line;
    std::string out = p.Stdout();
    Pos(out, c.line);
    EXPECT_EQ(out.find("probe c run"), std::string::npos);
  }
}

TEST(ProcessTest, UncaughtExceptionWritesPanicBlock) {
  ChildProcess p(BuiltProgram("app_probe"), {}, {{"UR_PROBE_PARTS", "a:terminate"}});
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGABRT);
  std::string err = p.Stderr();
  ASSERT_EQ(err.rfind("panic: probe crash\n", 0), 0u) << err;
  size_t lines = 0;
  for (size_t pos = err.find('\n'); pos != std::string::npos && pos + 1 < err.size(); pos = err.find('\n', pos + 1)) {
    ++lines;
    EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(err[pos + 1]))) << err.substr(pos + 1, 40);
  }
  EXPECT_GT(lines, 2u);
}

TEST(ProcessTest, ProcessorLimit) {
  int all = AvailableProcs();
  ASSERT_GE(all, 1);
  // In a child, so the test process keeps its processors.
  pid_t pid = fork();
  if (pid == 0) {
    LimitProcs(0);
    LimitProcs(-3);
    if (AvailableProcs() != all) _exit(1);
    LimitProcs(all + 5);
    if (AvailableProcs() != all) _exit(2);
    LimitProcs(1);
    _exit(AvailableProcs() == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace app
