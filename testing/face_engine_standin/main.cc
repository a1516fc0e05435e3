// A stand-in for the face-recognition engine, for the face tests: started
// with "--memory_limit=N" in its working directory, it writes its pid to
// "face.lock", listens on "face_sdk.sock" and answers the engine's two calls
// concurrently, each as the rules in "standin_rules.json" (read at every call)
// say for the photo's file name, or by their "default":
//
//   {"default": {...}, "photos": {"<file name>": {...}}}
//   quality_code, feature_code  engine code of the call's error report (0: pass)
//   message                     the report's Message
//   feature_len {"1": n}        feature length per SDK (default 128)
//   omit_sdk                    an SDK that produces no feature
//   delay_ms                    wait before answering
//   no_answer                   never answer
//   exit                        end the process when the call arrives
//   error_text                  answer this error text as it is (not JSON)
//   after_next                  answer only after a later call was answered
//   oversize_frame              answer a frame over the size cap
//
// A photo that is missing or has no JPEG or PNG signature is engine code 2.
// The feature of SDK s is the first bytes of the chain h1 = SHA-256(s as
// decimal text followed by the file), h(i+1) = SHA-256(h(i)).
//
// FACE_STANDIN_START selects a start mode: "never_listen", "listen_late"
// (after FACE_STANDIN_LISTEN_DELAY_MS, default 300), "exit" (at once, status 3).
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "internal/service/face_service/face_wire.h"

namespace {

namespace json = boost::json;
namespace face = service::face_service;

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Answers of "after_next" calls wait for the count of answers to move on.
std::mutex answeredMu;
std::condition_variable answeredCv;
uint64_t answered = 0;

json::object Rule(const std::string& photo) {
  std::ifstream f("standin_rules.json");
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  json::error_code ec;
  auto v = json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return {};
  const auto& o = v.as_object();
  if (auto p = o.if_contains("photos"); p && p->is_object())
    if (auto r = p->as_object().if_contains(photo); r && r->is_object()) return r->as_object();
  if (auto d = o.if_contains("default"); d && d->is_object()) return d->as_object();
  return {};
}

int64_t Int(const json::object& r, const char* key, int64_t def = 0) {
  auto v = r.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : def;
}
bool Bool(const json::object& r, const char* key) {
  auto v = r.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}
std::string Text(const json::object& r, const char* key, const std::string& def = "") {
  auto v = r.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : def;
}

std::string Sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string Feature(int64_t sdk, const std::string& file, size_t len) {
  std::string out, h = Sha256(std::to_string(sdk) + file);
  while (out.size() < len) {
    out += h;
    h = Sha256(h);
  }
  out.resize(len);
  return out;
}

std::string Report(int64_t code, const std::string& message) {
  json::object o;
  o["Code"] = code;
  o["Message"] = message;
  return json::serialize(o);
}

struct Conn {
  int fd = -1;
  ~Conn() { ::close(fd); }
  std::mutex writeMu;
  void Write(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(writeMu);
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
};

void Serve(std::shared_ptr<Conn> conn, face::EngineCall call) {
  const std::string photo = call.Request.ImagePath.substr(call.Request.ImagePath.rfind('/') + 1);
  std::string sdks;
  for (auto s : call.Request.TargetSDK) sdks += (sdks.empty() ? "" : " ") + std::to_string(s);
  Say("call " + call.ServiceMethod + " photo=" + photo + " sdk=[" + sdks + "] config=" + call.Request.Config);
  const json::object rule = Rule(photo);
  if (Bool(rule, "exit")) {
    Say("exiting mid-call");
    std::_Exit(1);
  }
  if (Bool(rule, "no_answer")) return;
  uint64_t seen;
  {
    std::lock_guard<std::mutex> lock(answeredMu);
    seen = answered;
  }
  if (auto ms = Int(rule, "delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (Bool(rule, "after_next")) {
    std::unique_lock<std::mutex> lock(answeredMu);
    answeredCv.wait(lock, [&] { return answered > seen; });
  }

  face::EngineReply reply{call.ServiceMethod, call.Seq, "", {}};
  const bool quality = call.ServiceMethod == face::kImageQualityDetectionMethod;
  std::ifstream f(call.Request.ImagePath, std::ios::binary);
  const bool opened = f.is_open();
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!opened || !(file.starts_with("\xff\xd8\xff") || file.starts_with("\x89PNG\r\n\x1a\n"))) {
    reply.Error = Report(2, "no face found");
  } else if (auto text = Text(rule, "error_text"); !text.empty()) {
    reply.Error = text;
  } else if (auto code = Int(rule, quality ? "quality_code" : "feature_code")) {
    reply.Error = Report(code, Text(rule, "message", "stand-in verdict"));
  } else if (!quality) {
    const json::object* lens = nullptr;
    if (auto l = rule.if_contains("feature_len"); l && l->is_object()) lens = &l->as_object();
    for (auto s : call.Request.TargetSDK) {
      if (s == Int(rule, "omit_sdk", -1)) continue;
      size_t len = lens ? static_cast<size_t>(Int(*lens, std::to_string(s).c_str(), 128)) : 128;
      reply.Reply.Feature.push_back({Feature(s, file, len), s});
    }
  }
  if (Bool(rule, "oversize_frame")) {
    conn->Write(std::string("\x01\x00\x00\x01", 4));
  } else {
    conn->Write(face::NewJsonWireCodec()->EncodeReply(reply));
  }
  {
    std::lock_guard<std::mutex> lock(answeredMu);
    ++answered;
  }
  answeredCv.notify_all();
}

void ReadCalls(std::shared_ptr<Conn> conn) {
  auto decoder = face::NewJsonWireCodec()->NewCallDecoder();
  char buf[4096];
  while (true) {
    ssize_t n = ::read(conn->fd, buf, sizeof buf);
    if (n <= 0) break;
    decoder->Append(std::string_view(buf, static_cast<size_t>(n)));
    while (true) {
      auto m = decoder->Next();
      if (!m) {
        Say("broken call stream: " + m.error().Text());
        ::shutdown(conn->fd, SHUT_RDWR);
        return;
      }
      if (!*m) break;
      std::thread(Serve, conn, std::move(**m)).detach();
    }
  }
  // The fd stays open while answers of this connection may still be written.
  ::shutdown(conn->fd, SHUT_RD);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string limit = "unset";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--memory_limit=")) limit = a.substr(15);
  }
  const char* mode = std::getenv("FACE_STANDIN_START");
  const std::string start = mode ? mode : "";
  Say("face engine stand-in started, memory_limit=" + limit);
  std::fprintf(stderr, "face engine stand-in started\n");
  std::fflush(stderr);
  if (start == "exit") return 3;
  {
    std::ofstream lock("face.lock", std::ios::trunc);
    lock << ::getpid();
  }
  if (start == "never_listen") {
    while (true) ::pause();
  }
  if (start == "listen_late") {
    const char* d = std::getenv("FACE_STANDIN_LISTEN_DELAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(d ? std::atoi(d) : 300));
  }
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "face_sdk.sock");
  ::unlink(addr.sun_path);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) {
    std::perror("listen face_sdk.sock");
    return 2;
  }
  Say("listening on face_sdk.sock");
  while (true) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::thread(ReadCalls, conn).detach();
  }
}
