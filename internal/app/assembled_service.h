// Test support for the whole-process tests: the built service binary started
// on loopback beside a fake user directory, a fake door-access application and
// the test database, waited on until it serves, and raw requests to it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/event/models/topic.h"
#include "internal/server/http/testutil.h"
#include "lib/records/json.h"
#include "testing/fake_door_access.h"
#include "testing/fake_tovel.h"
#include "testing/http_peer.h"
#include "testing/postgres.h"
#include "testing/process.h"

namespace assembled_service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lib::records::JsonValue;

// Loaded machines are slow: the bounds are generous, and every wait ends as
// soon as its condition holds.
inline constexpr std::chrono::milliseconds kStartBound = 120s;
inline constexpr std::chrono::milliseconds kBound = 30s;

inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The service manager's notification socket: the service says here when it is ready.
class ReadySocket {
 public:
  explicit ReadySocket(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~ReadySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  ReadySocket(const ReadySocket&) = delete;
  ReadySocket& operator=(const ReadySocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // True once "READY=1" came within the bound.
  bool WaitReady(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("READY=1") != std::string::npos) return true;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

struct Reply {
  int status = 0;  // 0: no answer
  std::string contentType;  // "" when the answer has none
  std::string body;
  JsonValue json;  // null when the body is not JSON

  // The member path of the JSON body ("data", "asset_id"), or null.
  const JsonValue* At(std::initializer_list<std::string_view> keys) const {
    const JsonValue* v = &json;
    for (auto k : keys) {
      if (!v->is_object()) return nullptr;
      v = v->Find(k);
      if (!v) return nullptr;
    }
    return v;
  }
  std::string Text(std::initializer_list<std::string_view> keys) const {
    const JsonValue* v = At(keys);
    return v && v->is_string() ? v->string_value() : "";
  }
};

// The built service with its peers: a fake user directory on the directory's
// socket and a fake door-access application, with user events on and the
// test operations served.
class Service {
 public:
  // dir holds the workspace (with the vault that belongs to the database),
  // the settings and the logs.
  Service(testing_support::PgParams db, fs::path dir) : db_(std::move(db)), dir_(std::move(dir)) {
    // The door-access application reports itself set up, so the change
    // capture runs on every request (with its empty callback set).
    door.Peer().Route("GET", "/api/v2/agent_proxy/pavix/status", [](const testing_support::PeerRequest&) {
      return testing_support::PeerReply::Json(200, R"({"code":1,"data":{"enabled":true,"is_migrate_end":true}})");
    });
    // So the door-access agent mode's uploads reach the fake agent.
    agent.Handle([this](const testing_support::PeerRequest&) {
      std::lock_guard<std::mutex> l(agentMu_);
      return agentReply_;
    });
  }
  ~Service() { Stop(); }

  // Starts the binary and waits until it is ready, serves the API, listens
  // for the directory's user events and has its event routes running.
  testing::AssertionResult Start() {
    // A restart reads its own log from the start.
    fs::remove_all(log());
    fs::create_directories(dir_);
    port_ = testing_support::ClosedLoopbackPort();
    const char* src = std::getenv("UR_SOURCE_DIR");
    const std::string props = (dir_ / "app.yaml").string();
    std::ofstream(props) << "path:\n  data: " << (dir_ / "data").string() << "\n  workspace: " << (dir_ / "ws").string()
                         << "\n  log: " << log().string() << "\n  static: " << (src ? std::string(src) : ".")
                         << "/static\n  tovel_go:\n    jsonrpc_sock: " << tovel.Path() << "\n"
                         << "db:\n  host: " << db_.host << "\n  port: " << db_.port << "\n  username: " << db_.user
                         << "\n  name: " << db_.dbname << "\n  encrypted: true\n"
                         << "app:\n  name: user_radidi\n"
                         << "port:\n  http: " << port_ << "\n"
                         << "http:\n  listen: 127.0.0.1\n"
                         << "access:\n  api: " << door.Base() << "\n"
                         << "user:\n  event:\n    enabled: true\n"
                         << "test:\n  api:\n    enabled: true\n"
                         << "nexil:\n  agent:\n    address: 127.0.0.1:" << agent.Port() << "\n";
    ready_ = std::make_unique<ReadySocket>(dir_ / "notify.sock");
    if (!ready_->bound()) return testing::AssertionFailure() << "notify socket";
    if (!extraProps.empty()) std::ofstream(props, std::ios::app) << extraProps;
    // Out of test mode, so that the listener is bound.
    proc_ = std::make_unique<testing_support::ChildProcess>(
        testing_support::BuiltProgram("user_radidi"), std::vector<std::string>{"-prop", props, "-procs", "2"},
        std::map<std::string, std::string>{{"USER_RADIDI_TESTING", "false"},
                                           {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0"},
                                           {"NOTIFY_SOCKET", ready_->path()}});
    if (!ready_->WaitReady(kStartBound)) return testing::AssertionFailure() << "no READY=1\n" << Output();
    if (!Eventually([&] { return Call("GET", "/api/v1/check").status == 200; }, kStartBound))
      return testing::AssertionFailure() << "the API does not answer\n" << Output();
    if (!tovel.WaitSubscribed(1, kStartBound))
      return testing::AssertionFailure() << "no user-event subscription\n" << Output();
    // The event server subscribes its routes right after it has logged the
    // forward of the last forwarded topic; a card made before would go unannounced.
    std::string_view last;
    for (std::string_view t : event::models::InternalEvents)
      if (event::models::ForwardName(t)) last = t;
    const std::string routed = "Event " + std::string(last) + " is forwarded to HALVEX V4";
    if (!Eventually([&] { return LogText().find(routed) != std::string::npos; }, kStartBound))
      return testing::AssertionFailure() << "the event server does not run\n" << Output();
    return testing::AssertionSuccess();
  }

  // SIGTERM; the exit status, or nothing when the process did not end.
  std::optional<int> Stop() {
    if (!proc_) return std::nullopt;
    proc_->Signal(SIGTERM);
    auto status = proc_->Wait(kStartBound);
    stopped_ = Output();
    proc_.reset();
    ready_.reset();
    return status;
  }

  // Appended to the properties file as it is (dotted keys), before Start.
  std::string extraProps;
  bool Running() const { return proc_ != nullptr; }
  int Port() const { return port_; }
  const testing_support::PgParams& Db() const { return db_; }
  fs::path log() const { return dir_ / "log"; }
  // Every line logged at info and above.
  std::string LogText() const { return FileText(log() / "all.log"); }
  std::string Output() const {
    if (!proc_) return stopped_;
    return "--- stdout\n" + proc_->Stdout() + "\n--- stderr\n" + proc_->Stderr() + "\n--- errors\n" +
           FileText(log() / "error.log");
  }

  // One request on a fresh connection; a body is sent as JSON.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") const {
    std::string headers;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    if (method != "GET" || !body.empty()) headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return Send(method, target, headers, body);
  }
  // One request on a fresh connection with the header lines as given (each
  // ending in "\r\n"), which frame the body.
  Reply Send(const std::string& method, const std::string& target, const std::string& headers,
             const std::string& body) const {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
    Reply r;
    server::http::testutil::Conn c(port_);
    if (!c.ok() || !c.Send(req)) return r;
    auto res = c.Read(kBound);
    if (!res) return r;
    r.status = res->status;
    r.contentType = res->Get("Content-Type");
    r.body = res->body;
    if (auto j = lib::records::ParseJSON(r.body)) r.json = std::move(*j);
    return r;
  }

  void AddUser(const std::string& id, const std::string& name) {
    std::lock_guard<std::mutex> l(tovel.Store().mu);
    auto& u = tovel.Store().users[id];
    u.UserId = id;
    u.Name = name;
  }

  testing_support::FakeTovel tovel{"1.8.0"};
  testing_support::FakeDoorAccess door;

 private:
  // Made before the agent that reads them, and gone after it.
  std::mutex agentMu_;
  testing_support::PeerReply agentReply_ = testing_support::PeerReply::Json(200, R"({"code":1,"msg":"success"})");

 public:
  // The door-access cloud agent: answers code 1 unless told otherwise.
  testing_support::HttpPeer agent;
  void AgentAnswers(testing_support::PeerReply r) {
    std::lock_guard<std::mutex> l(agentMu_);
    agentReply_ = std::move(r);
  }

 private:
  testing_support::PgParams db_;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<ReadySocket> ready_;
  std::unique_ptr<testing_support::ChildProcess> proc_;
  std::string stopped_;
};

}  // namespace assembled_service
