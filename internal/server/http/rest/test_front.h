// Test support: the assembled REST front (the registry over the embedded
// document, the controllers bound, the whole request chain) on loopback, and
// raw requests to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/http/rest/rest.h"
#include "internal/server/http/testutil.h"
#include "lib/records/json.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace server::http::rest::testfront {

class RestFront {
 public:
  explicit RestFront(::controller::http::Controllers controllers, std::vector<HandlerMiddleware> apiMiddlewares = {},
                     APIPtr api = nullptr, HeadCheck headCheck = {},
                     ServerOptions options = testutil::TestOptions()) {
    if (!api) {
      auto fresh = NewSwaggerAPISpec();
      if (!fresh) {
        ADD_FAILURE() << fresh.error().Text();
        return;
      }
      api = *fresh;
    }
    auto s = NewHttpServer(std::move(options), std::move(controllers), nullptr, std::move(apiMiddlewares), api,
                           nullptr, std::move(headCheck));
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server_ = *s;
    thread_ = std::thread([this] { lib::IgnoreError(server_->Run(lib::Context()), "the test reads the answers"); });
  }
  ~RestFront() {
    if (server_) lib::IgnoreError(server_->Shutdown(lib::Context()), "test end");
    if (thread_.joinable()) thread_.join();
  }
  RestFront(const RestFront&) = delete;
  RestFront& operator=(const RestFront&) = delete;

  int Port() const { return server_ ? server_->Port() : 0; }
  // Every request here expects an answer; a loaded machine may take a while
  // to start a peer the handler waits for.
  testutil::RawResponse Do(const std::string& request) {
    auto res = testutil::Do(Port(), request, std::chrono::seconds(30));
    EXPECT_TRUE(res.has_value()) << request;
    return res.value_or(testutil::RawResponse{});
  }
  // One request with a Content-Length; headers are extra lines, each ending in "\r\n".
  testutil::RawResponse Send(std::string_view method, std::string_view target, std::string_view headers = "",
                             std::string_view body = "") {
    return Do(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + std::string(headers) + "\r\n" + std::string(body));
  }

 private:
  ServerPtr server_;
  std::thread thread_;
};

// One row of a binding table: a request and what must come back.
struct BinderCase {
  const char* method;
  const char* target;
  const char* body;     // nullptr: no body and no Content-Length
  const char* headers;  // extra header lines, each ending in "\r\n"; a body is JSON unless they name a type
  int status;
  std::string want;  // the whole answer body without its last line feeds; a final "*" matches a prefix
  bool reached;      // the controller was called
};

inline std::string BinderRequest(const BinderCase& c) {
  std::string r = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers;
  if (c.body) {
    if (std::string_view(c.headers).find("Content-Type") == std::string_view::npos)
      r += "Content-Type: application/json\r\n";
    r += "Content-Length: " + std::to_string(std::string_view(c.body).size()) + "\r\n";
  }
  return r + "\r\n" + (c.body ? c.body : "");
}

// The body of the frame's validation answer.
inline std::string BinderErr(int code, std::string_view message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) + "\"}";
}

// Sends every row; calls counts the controller calls, and is reset per row.
inline void RunBinderCases(RestFront& front, std::atomic<int>& calls, const std::vector<BinderCase>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target + " " + (k.body ? k.body : "(no body)"));
    testutil::RawResponse res = front.Do(BinderRequest(k));
    EXPECT_EQ(res.status, k.status);
    const std::string body = res.body.substr(0, res.body.find_last_not_of('\n') + 1);
    if (k.want.ends_with("*"))
      EXPECT_TRUE(body.starts_with(k.want.substr(0, k.want.size() - 1))) << body;
    else
      EXPECT_EQ(body, k.want);
    EXPECT_EQ(calls.exchange(0), k.reached ? 1 : 0);
  }
}

// Sets test.api.enabled on the process-wide properties while it lives.
class TestAPISwitch {
 public:
  explicit TestAPISwitch(bool on = true) { Set(on); }
  ~TestAPISwitch() { Set(false); }
  void Set(bool on) { wrapper::prop::Get()->Set(wrapper::prop::keys::kTestApiEnabled, on ? "true" : "false"); }
};

// ---- binding tables over a front whose fakes record the calls they took

inline const std::string kJSON = "Content-Type: application/json\r\n";

// One request and what it must give: for 200 the call the fake took, for any
// other status the whole answer body (a final "*" matches a prefix), and then
// no call at all.
struct Case {
  std::string method;
  std::string target;
  std::string headers;  // extra lines, each ending in CRLF
  std::string body;     // sent with its Content-Length when not empty
  int status;
  std::string expect;
};

inline std::string Request(const Case& c) {
  std::string out = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers;
  if (!c.body.empty()) out += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  return out + "\r\n" + c.body;
}

inline std::string Answer(int code, std::string_view message) {
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":";
  ::lib::records::AppendQuoted(out, message);
  return out + "}";
}

// Front: Do(request) and calls.Take(), the calls its fakes took since the last Take.
template <class Front>
void Expect(Front& front, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    testutil::RawResponse res = front.Do(Request(c));
    EXPECT_EQ(res.status, c.status) << res.body;
    std::vector<std::string> calls = front.calls.Take();
    if (c.status == 200) {
      EXPECT_EQ(calls, std::vector<std::string>{c.expect});
      continue;
    }
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
    // Final line feeds are the writer's, not the answer's.
    auto trimmed = [](const std::string& s) { return s.substr(0, s.find_last_not_of('\n') + 1); };
    const std::string body = trimmed(res.body), want = trimmed(c.expect);
    if (want.ends_with("*"))
      EXPECT_TRUE(body.starts_with(want.substr(0, want.size() - 1))) << body;
    else
      EXPECT_EQ(body, want);
    EXPECT_TRUE(calls.empty()) << calls.front();
  }
}

}  // namespace server::http::rest::testfront
