/*
 * Checks the request chain at two levels. The text helpers (path guard, masking, agent and client
 * columns, origins, name lists) are called directly with tables of input and expected result. Two
 * tests go further: they build the chain with DefaultSteps around a small handler, send it a
 * TestRequest with a MemoryWriter, and read what the steps logged from a LogCapture. The capture
 * has to be set up before the request runs, because the expectations are searched for in its lines
 * afterwards.
 */
#include "internal/server/http/chain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/http/testutil.h"
#include "testing/log_capture.h"

namespace server::http {
namespace {

// A dot segment is refused when the whole segment decodes to "." or "..", so ".%2e" is refused
// while "..b" and the three dots of "%2e%2e%2e" pass. An empty segment is refused too, but one
// trailing slash is not: "/api/v1/nfc/" passes and "/a//" does not. A broken escape such as "%zz"
// is no reason for this test to refuse.
TEST(PathGuard, Segments) {
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"/", false},          {"", false},           {"/api/v1/nfc/", false},   {"/api/v1/nfc", false},
      {"/a/./b", true},      {"/a/../b", true},     {"/..", true},             {"/api//v1", true},
      {"//", true},          {"/a//", true},         {"/a/%2e%2e/b", true},     {"/a/%2E/b", true},
      {"/a/.%2e", true},     {"/a/%2e%2e%2e", false}, {"/a/..b", false},       {"/a/%zz", false},
  };
  for (const auto& k : cases) EXPECT_EQ(pathIsNonCanonical(k.path), k.refused) << k.path;
  EXPECT_TRUE(hasControlByte(std::string("/a\nb")));
  // The length is given because the string would otherwise end at the NUL and hold just "/a",
  // which has no control byte.
  EXPECT_TRUE(hasControlByte(std::string("/a\0b", 4)));
  EXPECT_TRUE(hasControlByte("/a\x7f"));
  // Bytes from 0x80 up are part of UTF-8 letters and must pass; where char is signed they are
  // negative, so a plain comparison with 0x20 would refuse them.
  EXPECT_FALSE(hasControlByte("/a b/\xC3\xA9"));
}

TEST(LogMasking, QueryAndBody) {
  // Case does not matter for the key, and a key without "=" has no value to replace and stays
  // bare.
  EXPECT_EQ(MaskQuery("token=abc&page=2&X-Salt=s&api_key=k&Password=p&secretive&name=a"),
            "token=***&page=2&X-Salt=***&api_key=***&Password=***&secretive&name=a");
  // The key is compared in its decoded form, here "access_token", but written back with the
  // escapes it came with.
  EXPECT_EQ(MaskQuery("ac%63ess_t%6Fken=x"), "ac%63ess_t%6Fken=***");
  // PINs and plates travel as "value"; a name that only starts alike is no value.
  EXPECT_EQ(MaskQuery("value=4711&Values=a&pin_value=1&pin=2&valued=x&exclude_self=true"),
            "value=***&Values=***&pin_value=***&pin=***&valued=x&exclude_self=true");
  EXPECT_EQ(MaskQuery(""), "");

  // Masked whatever the nesting, other values untouched.
  EXPECT_EQ(MaskBody(R"({"face_feature":{"data":"AAAA","n":1},"templates":["x"],"id":"7"})", kBodyLogCap),
            R"({"face_feature":{"data":"***","n":1},"templates":["***"],"id":"7"})");
  // Masking goes by the key a string stands under: "free" sits in an array without one and stays,
  // while "x" under "templates" above is masked.
  EXPECT_EQ(MaskBody(R"([{"value":"1234"},"free"])", kBodyLogCap), R"([{"value":"***"},"free"])");
  // Not JSON: only the size.
  EXPECT_EQ(MaskBody("salt=abc", kBodyLogCap), "(8 bytes)");
  // An empty body gives empty text, not a size of zero bytes.
  EXPECT_EQ(MaskBody("", kBodyLogCap), "");
  // Valid JSON of 10004 bytes, since other text would be logged by its size and never reach the
  // cut. The mark is added on top of the cap: 4096 + 8 = 4104 bytes.
  std::string big = "[\"" + std::string(10000, 'a') + "\"]";
  std::string cut = MaskBody(big, kBodyLogCap);
  EXPECT_EQ(cut.size(), kBodyLogCap + std::string("...(cut)").size());
  EXPECT_TRUE(cut.ends_with("...(cut)"));
}

// The order in which names are tried matters, as browsers carry each other's names: the Edge text
// also holds "Chrome" and "Safari", the iPhone text "Mac OS X", the Android text "Linux". A robot
// wins over the browser it imitates, and with no known system the part after the slash stays
// empty.
TEST(AgentColumn, Classes) {
  struct Case {
    std::string ua;
    std::string want;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.0.0",
       "Edge/Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.0 Mobile/15E148 Safari/604.1",
       "Safari/iOS"},
      {"Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/119.0 "
       "Mobile/15E148 Safari/604.1",
       "Chrome/iOS"},
      {"Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile "
       "Safari/537.36",
       "Chrome/Android"},
      {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox/Linux"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
       "Safari/605.1.15",
       "Safari/macOS"},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Googlebot/"},
      {"Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0 Mobile Safari/537.36 (compatible; Googlebot/2.1)",
       "Googlebot/Android"},
      // Anything else: the application name and version it carries.
      {"door-app/3.1.4 (linux)", "door-app/3.1.4"},
      {"curl/8.4.0", "curl/8.4.0"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(AgentOf(k.ua), k.want) << k.ua;
}

TEST(WebsocketOrigin, LoopbackOnly) {
  for (std::string o : {"http://127.0.0.1:8080", "http://localhost", "https://[::1]:443/x", "http://127.1.2.3"})
    EXPECT_TRUE(OriginIsLoopback(o)) << o;
  for (std::string o : {"http://evil.example", "null", "http://127.0.0.1.evil.example", "http://localhost@evil.example",
                        "http://[::ffff:8.8.8.8]", ""})
    EXPECT_FALSE(OriginIsLoopback(o)) << o;
}

using testutil::TestRequest;
using testutil::MemoryWriter;

// The segment after "nfc" or "face" is taken for a token unless it is one of the fixed words of
// the API, such as "session" or "batch". After "get_by_token" the token is one segment further on.
// A new fixed word beside a token route needs a row here.
TEST(LogMasking, TokensInPaths) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/api/v1/user_radidi/nfc/9f86d081884c7d65", "/api/v1/user_radidi/nfc/***"},
      {"/api/v1/user_radidi/nfc/9f86d081884c7d65/assign", "/api/v1/user_radidi/nfc/***/assign"},
      {"/api/v1/user_radidi/nfc/9f86d081884c7d65/acc-data", "/api/v1/user_radidi/nfc/***/acc-data"},
      {"/api/v1/user_radidi/face/ab12cd", "/api/v1/user_radidi/face/***"},
      {"/api/v1/user_radidi/face/get_by_token/ab12cd", "/api/v1/user_radidi/face/get_by_token/***"},
      // The literal paths beside them stay as they are.
      {"/api/v1/user_radidi/nfc/session/s-1/result", "/api/v1/user_radidi/nfc/session/s-1/result"},
      {"/api/v1/user_radidi/nfc/user/u-1", "/api/v1/user_radidi/nfc/user/u-1"},
      {"/api/v1/user_radidi/nfc/batch/assign", "/api/v1/user_radidi/nfc/batch/assign"},
      {"/api/v1/user_radidi/nfc", "/api/v1/user_radidi/nfc"},
      {"/api/v1/user_radidi/nfc/", "/api/v1/user_radidi/nfc/"},
      {"/api/v1/user_radidi/face/register/sessions/s-2", "/api/v1/user_radidi/face/register/sessions/s-2"},
      {"/api/v1/check", "/api/v1/check"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPathTokens(c.path), c.want) << c.path;
}

// Every line a request leaves (latency, request log, trace, body log) with
// the body log on: tokens, templates, PINs, keys, salts and signed links never
// appear, while what identifies the request stays readable.
TEST(LogMasking, NoSecretInAnyLineOfCardFingerprintAndPinRequests) {
  testing_support::LogCapture logs;
  ChainOptions o;
  o.printParams = true;
  // The handler answers with secrets of its own, as the key and card reads do.
  Handler chain = BuildChain(DefaultSteps(o), [](Request& r, ResponseWriter& w) {
    ReadAll(r.Body(), 1 << 20).value();
    // With answerSecrets unset, these members are masked by their names alone.
    w.Write(R"({"code":"CODE_SUCCESS","data":{"unique_id":"c-1","plain_token":"SECRET-plain","nfc_salt":"SECRET-salt",)"
            R"("google_pass_signed_url":"https://pay.example/SECRET-link","list":[{"user_bt_key":"SECRET-btkey"}]}})");
  });
  // Secrets carry the mark "SECRET" so that one search finds them. The numeric PIN 918273 cannot
  // carry it; it is covered by the exact input line expected further down.
  struct Call {
    std::string method, path, body;
  } calls[] = {
      {"PUT", "/api/v1/user_radidi/nfc/SECRET-cardtoken",
       R"({"plain_token":"SECRET-plain","acc_data":"SECRET-acc","raw_data":"SECRET-raw","name":"lobby card"})"},
      {"POST", "/api/v1/user_radidi/nfc/SECRET-cardtoken/assign", R"({"subject_id":"u-1"})"},
      {"DELETE", "/api/v1/user_radidi/face/SECRET-facetoken", ""},
      {"POST", "/api/v1/user_radidi/fingerprint",
       R"({"data":"SECRET-template","templates":["SECRET-t1"],"finger_index":3,"user_id":"u-1"})"},
      {"POST", "/api/v1/user_radidi/pin_code", R"({"pin_code":"SECRET-pin","pin":918273,"user_id":"u-1"})"},
      {"POST", "/api/v1/user_radidi/salt", R"({"salt":"SECRET-salt","key":"SECRET-key","cardV2PubKey":"SECRET-pub"})"},
  };
  for (const auto& c : calls) {
    TestRequest r;
    r.method = c.method;
    r.path = c.path;
    r.headers.Add("Content-Type", "application/json");
    r.body = NewMemoryBody(c.body);
    MemoryWriter w;
    chain(r, w);
    EXPECT_EQ(w.status, 200) << c.path;
  }
  // Without this the loop below would pass on an empty log, having checked nothing.
  ASSERT_FALSE(logs.Lines().empty());
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.logger << ": " << line.message;
    // Fields are kept apart from the message, so a secret could appear there alone.
    for (const auto& f : line.fields)
      EXPECT_EQ(lib::log::FieldText(f.value).find("SECRET"), std::string::npos) << line.logger << " " << f.key;
  }
  EXPECT_TRUE(logs.Has("HTTP request successful: PUT /api/v1/user_radidi/nfc/***, code: 200"));
  EXPECT_TRUE(logs.Has("Trace request input POST /api/v1/user_radidi/nfc/***/assign"));
  EXPECT_TRUE(logs.Has("DELETE /api/v1/user_radidi/face/***"));
  EXPECT_TRUE(logs.Has(R"(input:{"data":"***","templates":["***"],"finger_index":3,"user_id":"u-1"})"));
  // A masked number turns into the string "***", so the logged text remains valid JSON.
  EXPECT_TRUE(logs.Has(R"(input:{"pin_code":"***","pin":"***","user_id":"u-1"})"));
  EXPECT_TRUE(logs.Has(R"("name":"lobby card")"));
  EXPECT_TRUE(logs.Has(R"(output:{"code":"CODE_SUCCESS","data":{"unique_id":"c-1","plain_token":"***")"));
}

// The request log names remote callers by their address, whatever they claim
// in "X-Forwarded-For" or whichever token they carry; only a proxy on this
// machine names the client it forwards.
TEST(RequestLog, ClientColumn) {
  // The same headers come from a remote peer and from loopback, showing that the peer address
  // decides whether they count. The port and the brackets of an IPv6 address are dropped.
  struct Case {
    std::string peer;
    std::vector<HeaderField> headers;
    std::string want;
  } cases[] = {
      {"192.0.2.7:5000", {}, "192.0.2.7"},
      {"192.0.2.7:5000", {{"X-Forwarded-For", "10.9.9.9"}}, "192.0.2.7"},
      {"192.0.2.7:5000", {{"X-Token", "tok"}}, "192.0.2.7"},
      {"192.0.2.7:5000", {{"X-UserId", "u-1"}}, "192.0.2.7"},
      {"[2001:db8::7]:5000", {}, "2001:db8::7"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      {"127.0.0.1:5000", {{"X-UserId", "u-1"}}, "Forwarded"},
      {"127.0.0.1:5000", {{"X-Token", "tok"}}, "127.0.0.1"},
      {"127.0.0.1:5000", {}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    TestRequest r;
    r.peer = c.peer;
    for (const auto& h : c.headers) r.headers.Add(h.name, h.value);
    EXPECT_EQ(ClientOf(r), c.want) << c.peer;
  }
  // As the request log writes it.
  testing_support::LogCapture logs;
  Handler chain = BuildChain(DefaultSteps({}), [](Request&, ResponseWriter& w) { w.WriteHeader(200); });
  TestRequest r;
  r.peer = "192.0.2.7:5000";
  r.headers.Add("X-Forwarded-For", "10.9.9.9");
  r.headers.Add("X-Token", "tok");
  MemoryWriter w;
  chain(r, w);
  // The column is right-aligned to 15 characters, the longest dotted IPv4 address: one blank after
  // the bar, then six to fill up the nine of 192.0.2.7. The failure text tests for an empty log
  // first, since back() on an empty list is undefined.
  EXPECT_TRUE(logs.Has("|       192.0.2.7 |")) << (logs.Messages().empty() ? "" : logs.Messages().back());
  EXPECT_FALSE(logs.Has("10.9.9.9"));
}

TEST(PropertyLists, CommasBlanksAndListText) {
  // A comma followed by a blank separates once and leaves no empty name between; the colons inside
  // an origin do not split it.
  EXPECT_EQ(ParseNameList("https://a.example, http://b.example:8080"),
            (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  EXPECT_EQ(ParseNameList("[kiosk.lan console.lan]"), (std::vector<std::string>{"kiosk.lan", "console.lan"}));
  // Empty text gives no names at all, not a list with one empty name.
  EXPECT_TRUE(ParseNameList("").empty());
}

}  // namespace
}  // namespace server::http
