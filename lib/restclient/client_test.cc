/*
 * Drives the REST client through HTTP exchanges with in-process peers and checks both ends: what
 * the peer received and what the caller got back. A rig joins a peer, a client, a captured log and
 * a fake sleeper, so retry waits are compared as numbers. Failures come from addresses where
 * nothing listens, truncated or delayed answers, and contexts that end early. The test's thread
 * blocks in the call while a handler answers, so changing state shared with handlers sits behind a
 * mutex or an atomic. Settings stay on a client once made, so tests either take a new client per
 * case or rely on the order of their blocks.
 */
#include "lib/restclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "lib/format.h"
#include "testing/fake_clock.h"
#include "testing/http_peer.h"

namespace lib::restclient {
namespace {

using namespace std::chrono_literals;
using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;
using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// The JSON record used as request body and as decoded result. A key that is absent leaves its
// field as it was, so a value set beforehand shows whether decoding touched the object.
struct Item {
  std::string name;
  int64_t count = 0;
  // Reads name before count and returns at the first failure, so a bad count can leave a name that
  // was already replaced. Anything but a JSON object is refused before a field is touched.
  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where) {
    if (!v.is_object()) return lib::records::TypeError(v, where, "Item");
    if (const auto* n = v.Find("name"))
      if (auto err = lib::records::Read(*n, name, FieldRef{"Item", "name"})) return err;
    if (const auto* c = v.Find("count"))
      if (auto err = lib::records::Read(*c, count, FieldRef{"Item", "count"})) return err;
    return {};
  }
  // The key order is part of the contract here: the body tests and the debug log test compare the
  // encoded text exactly, so name must stay ahead of count.
  void WriteJSON(JsonWriter& w) const {
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("count");
    w.Int(count);
    w.EndObject();
  }
};

// Keeps log lines in memory, with the level as a prefix so that tests can tell an error line from
// a debug one. Locked, because a client shared by several threads logs from all of them.
class CaptureLogger final : public Logger {
 public:
  void Debugf(std::string_view m) override { Add("DEBUG " + std::string(m)); }
  void Errorf(std::string_view m) override { Add("ERROR " + std::string(m)); }
  void Warnf(std::string_view m) override { Add("WARN " + std::string(m)); }
  // Returns a copy made under the lock, so a caller can walk the lines while other threads go on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  // The single place that appends. The text arrives by value and is moved in, so the three level
  // methods build their string before the lock is taken.
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A client on the plain transport with a captured log and fake retry waits.
struct Rig {
  // Declared first on purpose: the constructor needs its address, and members are destroyed in
  // reverse order, so the client goes away before the peer it talks to.
  HttpPeer peer;
  ClientPtr c = New();
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  std::shared_ptr<testing_support::FakeSleeper> sleeper = std::make_shared<testing_support::FakeSleeper>();
  Rig() {
    c->SetTransport(NewPlainTransport()).SetHostURL(peer.Base()).SetLogger(log);
    // Replaces the real waiting, so retry tests can read the requested waits back through
    // Sleeps().
    c->sleeper = sleeper;
    c->random = [](int64_t n) { return n - 1; };  // the longest wait of each range
  }
  // Another client on the same peer, with the defaults but the plain transport.
  ClientPtr Fresh() {
    // Table tests use this to keep the settings of one row from reaching the next. It shares the
    // peer, but not the captured log or the fake sleeper.
    auto f = New();
    f->SetTransport(NewPlainTransport()).SetHostURL(peer.Base());
    return f;
  }
};

std::string DeadBase() {
  // A port that was just free: nothing listens there.
  auto p = std::make_unique<HttpPeer>();
  // Must be read before reset() destroys the peer; the string is a copy and outlives it.
  std::string base = p->Base();
  p.reset();
  return base;
}

// Checks how host, path parameters and query parameters combine into the final target. Both the
// target the peer saw and the URL left on the request are compared, so the two cannot drift apart.
TEST(RestClientUrl, Table) {
  Rig rig;
  rig.peer.Handle([](const PeerRequest&) { return PeerReply::Text(200, "ok"); });
  struct Case {
    const char* what;
    std::string host, url;
    std::map<std::string, std::string> req_path, client_path, client_query, req_query;
    std::string want;  // target the peer saw
  };
  std::string base = rig.peer.Base();
  // In "query merge" the request's a=2 replaces the client's a=1 and b=3 joins it, giving a=2&b=3.
  // A query already in the URL stays in front, as in x=9&a=2&b=3. The "scheme ignores host" row
  // has a dead host on the client, so it can only pass if the absolute URL is used alone.
  std::vector<Case> cases = {
      {"slash escaped", base, "/users/{id}", {{"id", "a/b"}}, {}, {}, {}, "/users/a%2Fb"},
      {"blank escaped", base, "/users/{id}", {{"id", "a b"}}, {}, {}, {}, "/users/a%20b"},
      {"request beats client", base, "/u/{id}", {{"id", "r"}}, {{"id", "c"}}, {}, {}, "/u/r"},
      {"client parameter", base, "/u/{id}", {}, {{"id", "c"}}, {}, {}, "/u/c"},
      {"scheme ignores host", DeadBase() + "/nope", base + "/abs", {}, {}, {}, {}, "/abs"},
      {"missing slash", base + "/api", "users", {}, {}, {}, {}, "/api/users"},
      {"empty url", base + "/api", "", {}, {}, {}, {}, "/api"},
      {"base ending //", base + "/api//", "/x", {}, {}, {}, {}, "/api/x"},
      {"query merge", base, "/q", {}, {}, {{"a", "1"}}, {{"a", "2"}, {"b", "3"}}, "/q?a=2&b=3"},
      {"query appended", base, "/q?x=9", {}, {}, {{"a", "1"}}, {{"a", "2"}, {"b", "3"}}, "/q?x=9&a=2&b=3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = New();
    c->SetTransport(NewPlainTransport()).SetHostURL(tc.host).SetPathParams(tc.client_path).SetQueryParams(tc.client_query);
    // Kept in a variable rather than chained, because req.URL is read after the call has filled it
    // in.
    auto req = c->R();
    req.SetPathParams(tc.req_path).SetQueryParams(tc.req_query);
    auto [resp, err] = req.Get(tc.url);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rig.peer.Last().target, tc.want);
    EXPECT_EQ(req.URL, base + tc.want);
  }
  // Slashes at the end of the host are cut when it is set, not when a request is built.
  EXPECT_EQ(New()->SetHostURL("http://h//").HostURL(), "http://h");
}

// These values would change which resource is addressed: with "..", "/users/{id}/delete" becomes
// "/users/../delete", which resolves to "/delete", and an empty value gives "/users//delete". The
// client has to refuse them before sending, hence the null response and a peer that saw nothing.
TEST(RestClientUrl, UnsafePathParametersEndTheTry) {
  Rig rig;
  for (std::string value : {"", ".", ".."}) {
    auto [resp, err] = rig.c->R().SetPathParams({{"id", value}}).Get("/users/{id}/delete");
    ASSERT_TRUE(err) << value;
    EXPECT_NE(err.Text().find("path parameter \"id\""), std::string::npos) << err.Text();
    EXPECT_EQ(resp, nullptr);
  }
  EXPECT_TRUE(rig.peer.Requests().empty());
}

// Covers which source wins for a header. Token and scheme are chosen separately: in "request
// scheme wins" the request brings only the scheme and the client only the token, and the result is
// "Key ct". A token on the request also beats basic credentials on the client.
TEST(RestClientHeaders, AcceptUserAgentAndToken) {
  Rig rig;
  rig.peer.Handle([](const PeerRequest&) { return PeerReply::Text(200, ""); });
  struct Case {
    const char* what;
    std::function<void(Client&, Request&)> setup;
    std::string header, want;
  };
  std::vector<Case> cases = {
      {"accept from json type", [](Client& c, Request&) { c.SetHeader("content-type", "application/json"); }, "Accept",
       "application/json"},
      {"accept kept", [](Client& c, Request& r) { c.SetHeader("Content-Type", "application/json"); r.SetHeader("Accept", "x/y"); },
       "Accept", "x/y"},
      {"default agent", [](Client&, Request&) {}, "User-Agent", kDefaultUserAgent},
      {"blank agent", [](Client& c, Request&) { c.SetHeader("User-Agent", "  "); }, "User-Agent", kDefaultUserAgent},
      {"own agent", [](Client& c, Request&) { c.SetHeader("User-Agent", "user-assets"); }, "User-Agent", "user-assets"},
      {"client token", [](Client& c, Request&) { c.SetAuthToken("ct"); }, "Authorization", "Bearer ct"},
      {"request token wins", [](Client& c, Request& r) { c.SetAuthToken("ct"); r.SetAuthToken("rt"); }, "Authorization",
       "Bearer rt"},
      {"client scheme", [](Client& c, Request&) { c.SetAuthToken("ct").SetAuthScheme("Token"); }, "Authorization",
       "Token ct"},
      {"request scheme wins",
       [](Client& c, Request& r) { c.SetAuthToken("ct").SetAuthScheme("Token"); r.SetAuthScheme("Key"); },
       "Authorization", "Key ct"},
      {"token beats basic", [](Client& c, Request& r) { c.SetBasicAuth("u", "p").SetDisableWarn(true); r.SetAuthToken("t"); },
       "Authorization", "Bearer t"},
      {"basic", [](Client& c, Request&) { c.SetBasicAuth("u", "p").SetDisableWarn(true); }, "Authorization",
       "Basic dTpw"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = rig.Fresh();
    auto r = c->R();
    // Runs after the request was created, so the rows also show that client settings are looked up
    // when the request is sent and not fixed by R().
    tc.setup(*c, r);
    auto [resp, err] = r.Get("/h");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rig.peer.Last().Header(tc.header), tc.want);
  }
}

// Checks the encoding picked for a body and the Content-Type that goes with it. A type set by the
// caller is kept; otherwise it follows from the kind of body, and raw bytes are recognised by
// their content.
TEST(RestClientBody, Table) {
  Rig rig;
  rig.peer.Handle([](const PeerRequest&) { return PeerReply::Text(200, ""); });
  // The length is given because the data holds zero bytes: built from the bare literal, the string
  // would end after the first 8 of its 16 bytes.
  const std::string png("\x89PNG\x0D\x0A\x1A\x0A\0\0\0\rIHDR", 16);
  struct Case {
    const char* what;
    std::string method;
    std::function<void(Client&, Request&)> setup;
    std::string content_type, body;
    bool sent = true;  // the body arrives (false: none)
  };
  // Encoding with HTML escaping adds no line end, while encoding without it ends in a newline, so
  // the expected texts differ by more than the escapes. Form fields come out sorted by key with a
  // blank as "+": b="2 3" and a="1" give a=1&b=2+3. Where the body is dropped, the Content-Type
  // must be missing too.
  std::vector<Case> cases = {
      {"record", "POST", [](Client&, Request& r) { r.SetBody(Item{"<a&b>", 2}); }, "application/json",
       R"({"name":"\u003ca\u0026b\u003e","count":2})"},
      {"escaping off", "POST", [](Client&, Request& r) { r.SetBody(Item{"<a>", 1}).SetJSONEscapeHTML(false); },
       "application/json", "{\"name\":\"<a>\",\"count\":1}\n"},
      {"client escaping off", "POST", [](Client& c, Request& r) { c.SetJSONEscapeHTML(false); r.SetBody(Item{"&", 0}); },
       "application/json", "{\"name\":\"&\",\"count\":0}\n"},
      {"json map", "PUT", [](Client&, Request& r) { r.SetBody(*lib::records::ParseJSON(R"({"k":"v"})")); },
       "application/json", R"({"k":"v"})"},
      {"text", "POST", [](Client&, Request& r) { r.SetBody(std::string("hello")); }, "text/plain; charset=utf-8", "hello"},
      {"bytes sniffed", "POST", [&](Client&, Request& r) { r.SetBody(Body::Bytes(png)); }, "image/png", png},
      {"given type kept", "POST", [](Client&, Request& r) { r.SetHeader("Content-Type", "application/json").SetBody("{}"); },
       "application/json", "{}"},
      {"get drops body", "GET", [](Client&, Request& r) { r.SetBody(std::string("x")); }, "", "", false},
      {"get body allowed", "GET", [](Client& c, Request& r) { c.SetAllowGetMethodPayload(true); r.SetBody(std::string("x")); },
       "text/plain; charset=utf-8", "x"},
      {"head never", "HEAD", [](Client& c, Request& r) { c.SetAllowGetMethodPayload(true); r.SetBody(std::string("x")); },
       "", "", false},
      {"client form beats body", "POST", [](Client& c, Request& r) { c.SetFormData({{"b", "2 3"}, {"a", "1"}}); r.SetBody(Item{}); },
       "application/x-www-form-urlencoded", "a=1&b=2+3"},
      {"content length", "POST", [](Client& c, Request& r) { c.SetContentLength(true); r.SetBody(std::string("abc")); },
       "text/plain; charset=utf-8", "abc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = rig.Fresh();
    auto r = c->R();
    tc.setup(*c, r);
    auto [resp, err] = r.Execute(tc.method, "/b");
    ASSERT_FALSE(err) << err.Text();
    PeerRequest got = rig.peer.Last();
    EXPECT_EQ(got.Header("Content-Type"), tc.content_type);
    EXPECT_EQ(got.body, tc.body);
    if (!tc.sent) {
      EXPECT_TRUE(got.body.empty());
    }
  }

  // A number has no encoding; nothing is sent.
  rig.peer.Reset();
  // The content type alone is not enough: it asks for JSON, but an int offers no way to write
  // itself as JSON. The error comes back before a connection is used.
  auto [resp, err] = rig.c->R().SetHeader("Content-Type", "application/json").SetBody(42).Post("/n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unsupported 'Body' type/value");
  // An XML content type has no encoder here either.
  auto [r2, e2] = rig.c->R().SetHeader("Content-Type", "application/xml").SetBody(Item{}).Post("/x");
  EXPECT_EQ(e2.Text(), "unsupported 'Body' type/value");
  EXPECT_TRUE(rig.peer.Requests().empty());
}

// Compares the multipart body byte for byte, then covers two ways in which such a request ends
// with an error.
TEST(RestClientBody, Multipart) {
  Rig rig;
  rig.peer.Handle([](const PeerRequest&) { return PeerReply::Text(200, ""); });
  auto r = rig.c->R();
  // The file name contains a quote and a backslash, which must arrive escaped by a backslash, or
  // the quoted filename in the part's header would end too early.
  r.SetFileReader("doc", "a\"b\\c.txt", std::make_shared<std::istringstream>("file text"))
      .SetMultipartFormData({{"field", "value"}});
  auto [resp, err] = r.Post("/upload");
  ASSERT_FALSE(err) << err.Text();
  PeerRequest got = rig.peer.Last();
  std::string ct = got.Header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  // The client picks the boundary, so the expected body is built around the one announced in the
  // header. The first "=" in that header is the one after "boundary".
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(got.body, "--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a\\\"b\\\\c.txt\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\nfile text\r\n--" +
                          boundary + "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--" + boundary +
                          "--\r\n");

  // Multipart with GET makes no try; the after-execute hook still hears of it.
  rig.peer.Reset();
  int calls = 0;
  // The hook stays on the client until it is replaced, and its expectations fit only this error.
  // It has to be cleared before the next request, which fails with a different text.
  rig.c->SetAfterExecuteHook([&](Client&, Request&, Response* resp, const lib::Error& err) {
    ++calls;
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(err.Text(), "multipart content is not allowed in HTTP verb [GET]");
  });
  auto [r2, e2] = rig.c->R().SetMultipartFormData({{"a", "b"}}).Get("/upload");
  EXPECT_EQ(e2.Text(), "multipart content is not allowed in HTTP verb [GET]");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rig.peer.Requests().empty());

  // An empty stream ends the try.
  rig.c->SetAfterExecuteHook(nullptr);
  // A reader with nothing in it is reported as an end-of-file error instead of being sent as a
  // file of zero length.
  auto [r3, e3] = rig.c->R().SetFileReader("f", "x", std::make_shared<std::istringstream>("")).Post("/upload");
  EXPECT_EQ(e3.Text(), "EOF");
}

// Follows an answer into the caller's objects: success bodies go to the result, error bodies to
// the error object, and neither is touched when the answer is not decodable JSON by type. The
// later blocks change the shared client for good, so their order matters.
TEST(RestClientAnswer, Table) {
  Rig rig;
  struct ErrBody {
    std::string message;
    lib::Error ReadJSON(const JsonValue& v, const FieldRef& where) {
      if (const auto* m = v.Find("message")) return lib::records::Read(*m, message, FieldRef{"ErrBody", "message"});
      return {};
    }
    void WriteJSON(JsonWriter& w) const {}
  };
  rig.peer.Route("GET", "/204", [](const PeerRequest&) { return PeerReply::Json(204, ""); });
  // The body is valid JSON under an HTML type, so the test fails if the client decides by looking
  // at the content instead of the Content-Type.
  rig.peer.Route("GET", "/html", [](const PeerRequest&) { return PeerReply::Text(200, R"({"name":"x"})", "text/html"); });
  rig.peer.Route("GET", "/ok", [](const PeerRequest&) { return PeerReply::Json(200, R"({"name":"x","count":3})"); });
  rig.peer.Route("GET", "/bad", [](const PeerRequest&) { return PeerReply::Json(200, R"({"count":"three"})"); });
  rig.peer.Route("GET", "/500", [](const PeerRequest&) { return PeerReply::Json(500, R"({"message":"boom"})"); });
  rig.peer.Route("GET", "/gzip", [](const PeerRequest&) {
    auto r = PeerReply::Json(200, R"({"name":"zipped","count":1})");
    r.gzip = true;
    return r;
  });
  rig.peer.Route("GET", "/big", [](const PeerRequest&) { return PeerReply::Text(200, std::string(4096, 'x')); });

  // The name and count set here are what must survive the two answers that are not decoded.
  Item item{"kept", 9};
  for (const char* path : {"/204", "/html"}) {
    auto [resp, err] = rig.c->R().SetResult(&item).Get(path);
    ASSERT_FALSE(err) << path << err.Text();
    EXPECT_EQ(item.name, "kept") << path;
  }
  {
    auto r = rig.c->R();
    // Passing a value only names the type to decode into. The decoded object lives in the
    // response, so "x" and 3 are expected there and "ignored" must not show up.
    r.SetResult(Item{"ignored", 1});
    auto [resp, err] = r.Get("/ok");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(resp->Result().Get<Item>(), nullptr);
    EXPECT_EQ(resp->Result().Get<Item>()->name, "x");
    EXPECT_EQ(resp->Result().Get<Item>()->count, 3);
    EXPECT_TRUE(resp->IsSuccess());
  }
  {
    // A failed decode returns an error and still hands over the response, so the caller can look
    // at the raw text.
    auto [resp, err] = rig.c->R().SetResult(&item).Get("/bad");
    ASSERT_TRUE(err);
    EXPECT_EQ(resp->String(), R"({"count":"three"})");
  }
  {
    ErrBody own;
    // Status 500 is an answer, not a failed call: the error stays empty and the body is decoded
    // into the object given to SetError.
    auto [resp, err] = rig.c->R().SetError(&own).Get("/500");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(own.message, "boom");
    EXPECT_TRUE(resp->IsError());
  }
  {
    // Has to run before the block below, which gives the client an error type; until then there is
    // nothing to decode into and Error() stays empty.
    auto [resp, err] = rig.c->R().Get("/500");
    EXPECT_FALSE(err);
    EXPECT_FALSE(resp->Error());
  }
  {
    // Sets only a type on the client. The decoded object is reached through the response, so
    // requests do not write into a common one.
    rig.c->SetError<ErrBody>();
    auto [resp, err] = rig.c->R().Get("/500");
    ASSERT_FALSE(err);
    ASSERT_NE(resp->Error().Get<ErrBody>(), nullptr);
    EXPECT_EQ(resp->Error().Get<ErrBody>()->message, "boom");
  }
  // gzip: decompressed by the transport, and by the library when the caller asked for it.
  for (bool own_header : {false, true}) {
    // A new object for each round, so the second cannot pass on what the first one decoded.
    Item z;
    auto r = rig.c->R();
    r.SetResult(&z);
    if (own_header) r.SetHeader("Accept-Encoding", "gzip");
    auto [resp, err] = r.Get("/gzip");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(z.name, "zipped") << own_header;
  }
  // Answers over the client's limit fail the try, whoever decompresses.
  rig.c->SetMaxResponseSize(1024);
  for (bool own_header : {false, true}) {
    // The answer is 4096 bytes long against a limit of 1024, and the limit must appear in the
    // error text. This comes last because the limit stays on the client.
    auto r = rig.c->R();
    if (own_header) r.SetHeader("Accept-Encoding", "gzip");
    auto [resp, err] = r.Get("/big");
    ASSERT_TRUE(err) << own_header;
    EXPECT_TRUE(lib::Is(err, ErrResponseTooLarge())) << err.Text();
    EXPECT_NE(err.Text().find("1024"), std::string::npos);
  }
}

TEST(RestClientAnswer, StatusesAndNoRawResponse) {
  Rig rig;
  // The path chooses the status: for "/399", substr(1) gives "399". The body is padded with blanks
  // and line ends to show that String() trims them.
  rig.peer.Handle([](const PeerRequest& r) { return PeerReply::Text(std::stoi(r.Path().substr(1)), " \n{}\n "); });
  struct Case {
    int status;
    bool success, error;
  };
  // The values sit at the edges: 399 counts neither as success nor as error, and 400 is the first
  // that counts as an error.
  for (auto [status, success, error] : std::vector<Case>{{204, true, false}, {399, false, false}, {400, false, true}, {500, false, true}}) {
    auto [resp, err] = rig.c->R().Get("/" + std::to_string(status));
    ASSERT_FALSE(err);
    EXPECT_EQ(resp->StatusCode(), status);
    EXPECT_EQ(resp->IsSuccess(), success) << status;
    EXPECT_EQ(resp->IsError(), error) << status;
    // A 204 answer carries no body by the HTTP rules, so there is no text to compare.
    if (status != 204) {
      EXPECT_EQ(resp->String(), "{}");
    }
  }
  auto c = New();
  c->SetTransport(NewPlainTransport()).SetLogger(rig.log);
  // Once a connection was tried, the caller gets a response object even though no answer came,
  // with status 0 and empty fields. That differs from a request refused before any try, where the
  // response is null.
  auto [resp, err] = c->R().Get(DeadBase() + "/x");
  ASSERT_TRUE(err);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->StatusCode(), 0);
  EXPECT_EQ(resp->Status(), "");
  EXPECT_EQ(resp->Proto(), "");
  EXPECT_TRUE(resp->header().empty());
  EXPECT_FALSE(resp->IsSuccess());
  EXPECT_FALSE(resp->IsError());
  EXPECT_EQ(resp->RawBody(), nullptr);
}

// Each block has its own rig, because retry conditions add up on a client and log lines and waits
// are counted from zero.
TEST(RestClientRetry, CountsWaitsAndLogs) {
  {
    Rig rig;
    auto [resp, err] = rig.c->R().Get(DeadBase() + "/x");
    // With no retries configured a failed call is only returned, neither logged nor waited for.
    EXPECT_TRUE(lib::Is(err, ErrConnectionRefused()));
    EXPECT_TRUE(rig.log->Lines().empty());
    EXPECT_TRUE(rig.sleeper->Sleeps().empty());
  }
  {
    Rig rig;
    rig.peer.Handle([](const PeerRequest&) { return PeerReply::Text(503, "busy"); });
    // The condition accepts any outcome, so the count alone ends the loop: one first try plus 2
    // retries makes 3 requests. The last 503 is returned as a normal response.
    rig.c->SetRetryCount(2).AddRetryCondition([](const Response*, const lib::Error&) { return true; });
    auto r = rig.c->R();
    auto [resp, err] = r.Get("/x");
    EXPECT_EQ(rig.peer.Requests().size(), 3u);
    EXPECT_EQ(r.Attempt, 3);
    EXPECT_EQ(resp->StatusCode(), 503);
    // Waits of 100 ms, then 100-200 ms (the fake random gives the top), none after the third try.
    EXPECT_EQ(rig.sleeper->Sleeps(), (std::vector<std::chrono::nanoseconds>{100ms, 200ms - 1ns}));
    EXPECT_TRUE(rig.log->Lines().empty());  // no try failed: a status is not an error
  }
  {
    // A refused connection is not retried by default, and comes back bare.
    Rig rig;
    rig.c->SetRetryCount(3);
    auto [resp, err] = rig.c->R().Get(DeadBase() + "/x");
    ASSERT_TRUE(lib::Is(err, ErrConnectionRefused()));
    // The returned error begins at the dial step, while the logged lines checked below begin with
    // the method and URL.
    EXPECT_TRUE(err.Text().starts_with("dial tcp 127.0.0.1:")) << err.Text();
    // One line although nothing was retried: with a retry count set, the failed try is logged
    // before the decision to stop.
    EXPECT_EQ(rig.log->Lines().size(), 1u);
    EXPECT_TRUE(rig.sleeper->Sleeps().empty());
  }
  {
    // Failed tries under retries each log "<error>, Attempt n".
    Rig rig;
    // Retries on errors only. A refused connection needs such a condition, since the retry count
    // alone does not repeat it.
    rig.c->SetRetryCount(2).AddRetryCondition([](const Response*, const lib::Error& e) { return static_cast<bool>(e); });
    rig.c->SetHostURL(DeadBase());
    auto [resp, err] = rig.c->R().Get("/x");
    auto lines = rig.log->Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(lines[i].starts_with("ERROR Get \"")) << lines[i];
      EXPECT_TRUE(lines[i].ends_with("connection refused, Attempt " + std::to_string(i + 1))) << lines[i];
    }
    // Waits lie between tries, so 3 tries make 2 waits.
    EXPECT_EQ(rig.sleeper->Sleeps().size(), 2u);
  }
  {
    // The query may hold personal data: the tries' lines name the URL without it.
    Rig rig;
    rig.c->SetRetryCount(1).AddRetryCondition([](const Response*, const lib::Error& e) { return static_cast<bool>(e); });
    rig.c->SetHostURL(DeadBase());
    // The checks look for "example.com" and not for the whole address, because "@" may be
    // percent-encoded in a URL while the domain stays readable.
    auto [resp, err] = rig.c->R().SetQueryParam("condition", "jo.doe@example.com").Get("/users/search");
    auto lines = rig.log->Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      // The closing quote directly after the path shows that the query was cut off entirely, not
      // just emptied of its values.
      EXPECT_NE(line.find("/users/search\""), std::string::npos) << line;
      EXPECT_EQ(line.find("condition"), std::string::npos) << line;
      EXPECT_EQ(line.find("example.com"), std::string::npos) << line;
    }
    EXPECT_EQ(err.Text().find("example.com"), std::string::npos) << err.Text();
  }
}

// Walks through a token renewal: the 401 is turned into an error by the after-response step, the
// condition recognises that error and sets a new token, and the second try goes out with it.
TEST(RestClientRetry, ConditionRenewsToken) {
  Rig rig;
  rig.peer.Handle([](const PeerRequest& r) {
    return r.Header("Authorization") == "Bearer fresh" ? PeerReply::Json(200, "{}") : PeerReply::Json(401, "{}");
  });
  // Static, so the lambdas below can name it without capturing it, and one error value serves both
  // for raising and for comparing.
  static const lib::Error kExpired = lib::NewError("TOKEN_EXPIRED");
  rig.c->SetAuthToken("stale").SetRetryCount(1);
  rig.c->OnAfterResponse([](Client&, Response& resp) -> lib::Error { return resp.StatusCode() == 401 ? kExpired : lib::Error(); });
  // The condition is stored inside the client, so it uses a plain pointer; an owning one captured
  // there would make the client keep itself alive.
  Client* c = rig.c.get();
  rig.c->AddRetryCondition([c](const Response*, const lib::Error& err) {
    if (err != kExpired) return false;  // the step's error, unwrapped
    // Works for the call already under way because the authorization header is built anew for the
    // next try.
    c->SetAuthToken("fresh");
    return true;
  });
  auto [resp, err] = rig.c->R().Get("/x");
  ASSERT_FALSE(err) << err.Text();
  auto reqs = rig.peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer fresh");

  // Without a condition the step's error is not retried and comes back as it is.
  rig.c->RetryConditions.clear();
  rig.c->SetAuthToken("stale");
  // The retry count is still 1, so only the missing condition keeps this from being repeated: two
  // requests from before plus this one make 3.
  auto [r2, e2] = rig.c->R().Get("/x");
  EXPECT_EQ(e2, kExpired);
  EXPECT_EQ(rig.peer.Requests().size(), 3u);
}

// Covers the wait before a retry, first with a callback that proposes one and then with the
// built-in formula alone.
TEST(RestClientRetry, RetryAfterAndFormula) {
  struct Case {
    const char* what;
    Duration min, max;
    std::function<lib::Result<Duration>()> after;  // null: no callback
    std::vector<Duration> want;
    size_t tries;
    // Stays empty for rows that use up their tries, since a final 503 is not an error.
    std::string err = "";
  };
  auto fixed = [](Duration d) { return [d]() -> lib::Result<Duration> { return d; }; };
  // With limits of 100 ms and 5 s, a proposed 10 s becomes 5 s; with 100 ms and 2 s, 1 ms is
  // raised to 100 ms. Zero hands over to the formula, whose first wait is the minimum, and a
  // negative value selects the maximum. An error from the callback ends the call after one try,
  // without a wait. A minimum of zero still makes a wait of length zero.
  std::vector<Case> cases = {
      {"clamped to max", 100ms, 5s, fixed(10s), {5s}, 2},
      {"raised to min", 100ms, 2s, fixed(1ms), {100ms}, 2},
      {"zero uses formula", 100ms, 2s, fixed(0ns), {100ms}, 2},
      {"negative is max", 100ms, 2s, fixed(-1s), {2s}, 2},
      {"error stops", 100ms, 2s, []() -> lib::Result<Duration> { return lib::Fail(lib::NewError("stop")); }, {}, 1, "stop"},
      {"zero wait time", 0ns, 2s, nullptr, {0ns}, 2},
      {"negative max", 1s, -1ns, nullptr, {1s}, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Rig rig;
    rig.peer.Handle([](const PeerRequest&) { return PeerReply::Text(503, ""); });
    rig.c->SetRetryCount(1).SetRetryWaitTime(tc.min).SetRetryMaxWaitTime(tc.max);
    rig.c->AddRetryCondition([](const Response*, const lib::Error&) { return true; });
    // The function is copied into the callback. Rows without one leave the client's callback
    // unset, which is how they reach the formula.
    if (tc.after) rig.c->SetRetryAfter([f = tc.after](Client&, const Response&) { return f(); });
    auto [resp, err] = rig.c->R().Get("/x");
    EXPECT_EQ(err.Text(), tc.err);  // the last try's (empty) error, or the callback's
    EXPECT_EQ(rig.sleeper->Sleeps(), tc.want);
    EXPECT_EQ(rig.peer.Requests().size(), tc.tries);
  }
  // The formula's ranges with the defaults, at the top of each.
  auto top = [](int64_t n) { return n - 1; };
  // The upper bound doubles from 100 ms: 200 ms for a = 1 and 1600 ms for a = 4, while a = 5 would
  // reach 3200 ms and is held at 2 s. The bound itself is not drawn, hence the missing nanosecond.
  // For a = 0 the result is the minimum.
  std::vector<Duration> want = {100ms, 200ms - 1ns, 400ms - 1ns, 800ms - 1ns, 1600ms - 1ns, 2s - 1ns, 2s - 1ns};
  for (int a = 0; a < 7; ++a) EXPECT_EQ(*sleepDuration(nullptr, 100ms, 2s, a, top), want[a]) << a;
}

// Cancels the request's context during the wait.
class CancellingSleeper final : public lib::Sleeper {
 public:
  explicit CancellingSleeper(lib::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Cancels before looking at the context, so a context tied to that cancel function makes this
  // return false, meaning the wait was cut short. The duration is ignored and no time passes.
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds) override {
    cancel_();
    return !ctx.Done();
  }

 private:
  lib::CancelFunc cancel_;
};

// A cancel between tries must end the call at once: 3 retries are allowed, yet the peer sees one
// request. The cancel becomes the returned error, and the hook still receives the last 503
// response.
TEST(RestClientRetry, CancelDuringWait) {
  Rig rig;
  rig.peer.Handle([](const PeerRequest&) { return PeerReply::Text(503, ""); });
  auto [ctx, cancel] = lib::Context().WithCancel();
  rig.c->sleeper = std::make_shared<CancellingSleeper>(cancel);
  rig.c->SetRetryCount(3).AddRetryCondition([](const Response*, const lib::Error&) { return true; });
  // Starts at -1 to tell a hook that never ran from one that ran without a response, which stores
  // 0.
  int status_seen = -1;
  lib::Error err_seen;
  rig.c->SetAfterExecuteHook([&](Client&, Request&, Response* resp, const lib::Error& err) {
    status_seen = resp ? resp->StatusCode() : 0;
    err_seen = err;
  });
  auto [resp, err] = rig.c->R().SetContext(ctx).Get("/x");
  EXPECT_EQ(err, lib::Canceled());
  EXPECT_EQ(err_seen, lib::Canceled());
  EXPECT_EQ(status_seen, 503);
  EXPECT_EQ(rig.peer.Requests().size(), 1u);
}

// Shows that an answer breaking off in the middle is retried without any condition, unlike a
// refused connection.
TEST(RestClientRetry, BodyReadFailureIsRetried) {
  Rig rig;
  std::atomic<int> n{0};
  rig.peer.Handle([&](const PeerRequest&) {
    if (n++ == 0) {
      // Sends 4 bytes while announcing 100 and then closes, so the client runs into the end of the
      // connection while reading the body.
      PeerReply r = PeerReply::Json(200, "{\"na");
      r.headers.emplace_back("Content-Length", "100");
      r.close_after = true;
      return r;
    }
    return PeerReply::Json(200, R"({"name":"whole"})");
  });
  rig.c->SetRetryCount(1);
  Item item;
  auto [resp, err] = rig.c->R().SetResult(&item).Get("/x");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(item.name, "whole");
  EXPECT_EQ(rig.peer.Requests().size(), 2u);
  // Only the failed first try leaves a line.
  EXPECT_EQ(rig.log->Lines().size(), 1u);
}

// Answers a lookup with the prepared records in their given order, whatever service and protocol
// are asked for. One fixed name fails, which gives the test its error path.
class FakeResolver final : public Resolver {
 public:
  std::vector<SRV> records;
  lib::Result<std::vector<SRV>> LookupSRV(const lib::Context&, std::string_view service, std::string_view proto,
                                          std::string_view name) override {
    if (name == "missing.example") return lib::Fail(lib::NewError("lookup: no such host"));
    return records;
  }
};

// Checks which record a try goes to, using three peers that note their own index when called.
TEST(RestClientRetry, SrvRecordsInTurn) {
  HttpPeer peers[3];
  std::vector<int> order;
  std::mutex mu;
  for (int i = 0; i < 3; ++i)
    peers[i].Handle([&, i](const PeerRequest&) {
      // The three peers share one list, so appending needs the lock.
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
      return PeerReply::Text(503, "");
    });
  auto resolver = std::make_shared<FakeResolver>();
  // The target ends in a dot, as full DNS names do, and the client has to cope with it. The last
  // two fields are equal, so no record is preferred over another.
  for (auto& p : peers) resolver->records.push_back(SRV{"127.0.0.1.", static_cast<uint16_t>(p.Port()), 0, 0});
  for (int retries : {2, 0}) {
    order.clear();
    // A new rig for each round; otherwise the second would inherit the first round's retry
    // condition.
    Rig rig;
    rig.c->resolver = resolver;
    rig.c->SetScheme("http").SetRetryCount(retries).AddRetryCondition([](const Response*, const lib::Error&) { return true; });
    auto [resp, err] = rig.c->R().SetSRV({"api", "peer.example"}).Get("/p");
    EXPECT_FALSE(err) << err.Text();
    // With retries the tries go to records 1, 2 and then 0, which is the try number modulo 3.
    // Without retries the first record is taken.
    EXPECT_EQ(order, retries ? std::vector<int>({1, 2, 0}) : std::vector<int>({0}));
  }
  Rig rig;
  rig.c->resolver = resolver;
  auto [resp, err] = rig.c->R().SetSRV({"api", "missing.example"}).Get("/p");
  // The lookup error is passed on unchanged, and since there was no address to try, there is no
  // response either.
  EXPECT_EQ(err.Text(), "lookup: no such host");
  EXPECT_EQ(resp, nullptr);
}

TEST(RestClientTransport, ConnectionsPerTransport) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest&) { return PeerReply::Text(200, "ok"); });
  for (bool plain : {true, false}) {
    // Clears the connection count as well; without this the second round would read 3 instead of
    // 1.
    peer.Reset();
    auto c = New();
    c->SetHostURL(peer.Base());
    if (plain) c->SetTransport(NewPlainTransport());
    for (int i = 0; i < 2; ++i) {
      auto [resp, err] = c->R().Get("/k");
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(resp->Proto(), "HTTP/1.1");
    }
    // The plain transport opens a connection per request, so two requests need 2. The default one
    // keeps its connection open and needs 1.
    EXPECT_EQ(peer.Connections(), plain ? 2 : 1) << plain;
  }
}

// Ends a slow answer in three ways and expects a different error for each, so callers can tell the
// client's own time limit from a context deadline and from a cancel.
TEST(RestClientTransport, TimeOutsEndSlowAnswers) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest&) {
    PeerReply r = PeerReply::Text(200, "late");
    // Far longer than the 100 ms limits, so the call can only end through the limit or the cancel
    // under test.
    r.delay = 30s;  // ends when the peer stops
    return r;
  });
  {
    auto c = New();
    c->SetTransport(NewPlainTransport()).SetHostURL(peer.Base()).SetTimeout(100ms);
    auto [resp, err] = c->R().Get("/slow");
    EXPECT_EQ(err, ErrClientTimeout()) << err.Text();
  }
  {
    auto c = New();
    c->SetTransport(NewPlainTransport()).SetHostURL(peer.Base());
    auto [ctx, cancel] = lib::Context().WithTimeout(100ms);
    auto [resp, err] = c->R().SetContext(ctx).Get("/slow");
    EXPECT_EQ(err, lib::DeadlineExceeded()) << err.Text();
  }
  {
    auto c = New();
    c->SetTransport(NewPlainTransport()).SetHostURL(peer.Base());
    auto [ctx, cancel] = lib::Context().WithCancel();
    // The init capture gives the thread its own copy of the cancel function.
    std::thread t([cancel = cancel] {
      // Leaves time for the request to get under way, so the cancel meets a call that is waiting
      // for its answer.
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto [resp, err] = c->R().SetContext(ctx).Get("/slow");
    // Joined before the checks and before the block ends, since destroying a thread that is still
    // joinable terminates the program.
    t.join();
    EXPECT_EQ(err, lib::Canceled()) << err.Text();
  }
}

// Runs one client through a chain of steps that build on each other: the login fills its cookie
// store, and the redirects after it show which credentials travel along.
TEST(RestClientTransport, CookiesAndRedirects) {
  HttpPeer other;
  other.Handle([](const PeerRequest&) { return PeerReply::Text(200, "other"); });
  HttpPeer peer;
  peer.Route("GET", "/login", [](const PeerRequest&) {
    PeerReply r = PeerReply::Text(200, "in");
    r.headers.emplace_back("Set-Cookie", "sid=abc; Path=/");
    return r;
  });
  peer.Route("GET", "/away", [&](const PeerRequest&) {
    PeerReply r = PeerReply::Text(302, "");
    r.headers.emplace_back("Location", other.Base() + "/landing");
    return r;
  });
  peer.Route("POST", "/here", [](const PeerRequest&) {
    PeerReply r = PeerReply::Text(303, "");
    r.headers.emplace_back("Location", "/landing");
    return r;
  });
  peer.Route("GET", "/landing", [](const PeerRequest&) { return PeerReply::Text(200, "landed"); });
  peer.Route("GET", "/file", [](const PeerRequest&) {
    PeerReply r = PeerReply::Text(302, "");
    r.headers.emplace_back("Location", "file:///etc/passwd");
    return r;
  });
  // Answers paths that have no route of their own, here a chain without end: "/r/0" leads to
  // "/r/1" and so on.
  peer.Handle([](const PeerRequest& req) {
    int n = std::stoi(req.Path().substr(3));  // "/r/<n>"
    PeerReply r = PeerReply::Text(302, "");
    r.headers.emplace_back("Location", "/r/" + std::to_string(n + 1));
    return r;
  });

  auto c = New();
  c->SetTransport(NewPlainTransport()).SetHostURL(peer.Base()).SetAuthToken("secret");
  // Must come first, as the cookie stored here is expected again on the redirected request below.
  auto [login, e1] = c->R().Get("/login");
  ASSERT_FALSE(e1);
  ASSERT_EQ(login->Cookies().size(), 1u);
  EXPECT_EQ(login->Cookies()[0].Name, "sid");

  auto [same, e2] = c->R().SetCookie({"k", "v"}).SetBody(std::string("payload")).Post("/here");
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(same->String(), "landed");
  PeerRequest landed = peer.Last();
  // A 303 turns the POST into a GET without a body. Target and source share one origin, so the
  // token, the request's own cookie and the stored one all go along.
  EXPECT_EQ(landed.method, "GET");
  EXPECT_EQ(landed.body, "");
  EXPECT_EQ(landed.Header("Authorization"), "Bearer secret");
  EXPECT_NE(landed.Header("Cookie").find("k=v"), std::string::npos) << landed.Header("Cookie");
  EXPECT_NE(landed.Header("Cookie").find("sid=abc"), std::string::npos) << landed.Header("Cookie");

  auto [away, e3] = c->R().SetCookie({"k", "v"}).Get("/away");
  ASSERT_FALSE(e3) << e3.Text();
  EXPECT_EQ(away->String(), "other");
  PeerRequest there = other.Last();
  // The other peer differs only in its port, which is enough to drop the token and the request's
  // cookie. The stored sid is not checked, because cookies belong to a host and do not tell ports
  // apart.
  EXPECT_FALSE(there.HasHeader("Authorization"));
  EXPECT_EQ(there.Header("Cookie").find("k=v"), std::string::npos) << there.Header("Cookie");

  peer.Reset();
  auto [loop, e4] = c->R().Get("/r/0");
  EXPECT_TRUE(lib::Is(e4, ErrTooManyRedirects())) << e4.Text();
  // The first request plus 10 followed redirects, "/r/0" to "/r/10"; the next redirect is refused.
  EXPECT_EQ(peer.Requests().size(), 11u);

  auto [file, e5] = c->R().Get("/file");
  EXPECT_NE(e5.Text().find("unsupported protocol scheme"), std::string::npos) << e5.Text();

  // A policy that refuses every redirect stops at the first.
  c->SetRedirectPolicy({NoRedirectPolicy()});
  peer.Reset();
  auto [no, e6] = c->R().Get("/r/0");
  EXPECT_NE(e6.Text().find("auto redirect is disabled"), std::string::npos) << e6.Text();
  // The same path took 11 requests above, so the drop to one comes from the new policy.
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(RestClientTransport, ProxyFromEnvironmentSkipsLoopback) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest&) { return PeerReply::Text(200, "direct"); });
  // A proxy address where nothing listens: if the client used it for the loopback peer, the call
  // would fail.
  std::string dead = DeadBase();
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTP_PROXY", dead.c_str(), 1);
  // Created after the variables are set, because the transport takes its proxy from them.
  auto c = New();  // the default transport reads the environment
  auto [resp, err] = c->R().Get(peer.Base() + "/p");
  // Removed before the first ASSERT, which returns from the test on failure and would otherwise
  // leave the variables set for later tests in this process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp->String(), "direct");
  // Reports only a proxy set on the client itself, not one named by the environment.
  EXPECT_FALSE(c->IsProxySet());
}

// Credentials follow a redirect only within one origin: a change of scheme,
// host or port drops the Authorization and Cookie headers.
TEST(RestClientTransport, RedirectKeepsCredentialsWithinTheOrigin) {
  // Declared before the peer that keeps a pointer to it, so it is destroyed after that peer.
  testing_support::TestAuthority ca;
  HttpPeer origin({.tls = &ca, .also_plain = true});  // one port, both schemes
  HttpPeer other;
  const std::string port = std::to_string(origin.Port());
  const std::string https = "https://127.0.0.1:" + port, http = "http://127.0.0.1:" + port;
  for (HttpPeer* p : {&origin, &other})
    p->Route("GET", "/landing", [](const PeerRequest&) { return PeerReply::Text(200, "landed"); });
  struct Case {
    const char* what;
    std::string from;      // the first request's URL
    std::string location;  // where it is sent on
    HttpPeer* lands;
    bool keeps;
  };
  const Case cases[] = {
      {"same origin", https + "/go", "/landing", &origin, true},
      {"same origin, spelled out", https + "/go", https + "/landing", &origin, true},
      {"scheme", https + "/go", http + "/landing", &origin, false},
      {"host", http + "/go", "http://localhost:" + port + "/landing", &origin, false},
      {"port", http + "/go", other.Base() + "/landing", &other, false},
  };
  // Guards the location, which the test writes between requests and the handler reads while
  // answering.
  std::mutex mu;
  std::string location;
  origin.Route("GET", "/go", [&](const PeerRequest&) {
    PeerReply r = PeerReply::Text(302, "");
    std::lock_guard<std::mutex> lock(mu);
    r.headers.emplace_back("Location", location);
    return r;
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    {
      // The inner block releases the lock before the request is sent. Held any longer, the handler
      // would wait for it while the test waits for the handler.
      std::lock_guard<std::mutex> lock(mu);
      location = tc.location;
    }
    origin.Reset();
    other.Reset();
    auto c = New();
    c->SetRootCertificateFromString(ca.CaPem()).SetAuthToken("secret");
    auto [resp, err] = c->R().SetCookie({"k", "v"}).Get(tc.from);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp->String(), "landed");
    PeerRequest landed = tc.lands->Last();
    // Makes sure the request examined is the redirected one; the first, to "/go", carries the
    // credentials in every row and would hide a mistake.
    ASSERT_EQ(landed.Path(), "/landing");
    EXPECT_EQ(landed.HasHeader("Authorization"), tc.keeps) << landed.Header("Authorization");
    EXPECT_EQ(landed.Header("Cookie").find("k=v") != std::string::npos, tc.keeps) << landed.Header("Cookie");
  }
}

// The same peer is called with the authority given as text, then as a file, and finally without
// it, which must fail.
TEST(RestClientTransport, TlsNeedsTheAuthority) {
  testing_support::TestAuthority ca;
  HttpPeer peer({&ca});
  peer.Handle([](const PeerRequest&) { return PeerReply::Json(200, R"({"name":"tls"})"); });
  {
    auto c = New();
    c->SetHostURL(peer.Base()).SetRootCertificateFromString(ca.CaPem());
    Item item;
    auto [resp, err] = c->R().SetResult(&item).Get("/t");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(item.name, "tls");
  }
  {
    auto c = New();
    c->SetHostURL(peer.Base()).SetRootCertificate(ca.CaFile());
    auto [resp, err] = c->R().Get("/t");
    EXPECT_FALSE(err) << err.Text();
  }
  {
    auto c = New();
    c->SetHostURL(peer.Base());
    auto [resp, err] = c->R().Get("/t");
    ASSERT_TRUE(err);
    // The handshake failed during a real try, so there is a response object, but no status was
    // ever received.
    EXPECT_EQ(resp->StatusCode(), 0);
  }
}

// Compares the whole debug entry with a fixed text. Request and response form a single entry,
// headers are listed by name, and the values of Authorization, Cookie and Set-Cookie are hidden.
TEST(RestClientDebug, GoldenLogWithMaskedHeaders) {
  Rig rig;
  rig.peer.Handle([](const PeerRequest&) {
    // "b" stands before "a" to show that the indented output keeps the order received. The compact
    // body is 18 bytes long, the Content-Length expected below.
    PeerReply r = PeerReply::Json(200, R"({"b":[1,2],"a":{}})");
    r.headers.emplace_back("Set-Cookie", "sid=secret");
    return r;
  });
  rig.c->SetDebug(true).SetAuthToken("tok").SetHeader("User-Agent", "ua");
  auto [resp, err] = rig.c->R().SetCookie({"c", "secret"}).SetBody(Item{"n", 1}).Post("/d?q=1");
  ASSERT_FALSE(err) << err.Text();
  auto lines = rig.log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string text = lines[0];
  // Times, durations, the peer's port and the Date header change from run to run, so they are
  // replaced or removed. The dot does not match a line end, which keeps each pattern within its
  // own line.
  text = std::regex_replace(text, std::regex("RECEIVED AT  : .*\n"), "RECEIVED AT  : <time>\n");
  text = std::regex_replace(text, std::regex("TIME DURATION: .*\n"), "TIME DURATION: <duration>\n");
  text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:[0-9]+"), "<peer>");
  text = std::regex_replace(text, std::regex("\tDate: .*\n"), "");
  const std::string eq(78, '='), dash(78, '-');
  std::string want = "DEBUG \n" + eq +
                     "\n~~~ REQUEST ~~~\n"
                     "POST  /d?q=1  HTTP/1.1\n"
                     "HOST   : <peer>\n"
                     "HEADERS:\n"
                     "\tAuthorization: ***** MASKED *****\n"
                     "\tContent-Type: application/json\n"
                     "\tCookie: ***** MASKED *****\n"
                     "\tUser-Agent: ua\n"
                     "BODY   :\n"
                     "{\n   \"name\": \"n\",\n   \"count\": 1\n}\n" +
                     dash +
                     "\n~~~ RESPONSE ~~~\n"
                     "STATUS       : 200 OK\n"
                     "PROTO        : HTTP/1.1\n"
                     "RECEIVED AT  : <time>\n"
                     "TIME DURATION: <duration>\n"
                     "HEADERS      :\n"
                     "\tContent-Length: 18\n"
                     "\tContent-Type: application/json\n"
                     "\tSet-Cookie: ***** MASKED *****\n"
                     "BODY         :\n"
                     "{\n   \"b\": [\n      1,\n      2\n   ],\n   \"a\": {}\n}\n" +
                     eq + "\n";
  EXPECT_EQ(text, want);
  // Looks for the secret values directly, so a leak is caught even if the expected text is edited
  // along with the log format.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("tok"), std::string::npos);
}

TEST(RestClientTrace, ReusedConnection) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest&) { return PeerReply::Text(200, "t"); });
  auto c = New();
  // No plain transport here: the default one keeps connections open, and the second request is
  // meant to find one.
  c->SetHostURL(peer.Base()).EnableTrace();
  std::vector<TraceInfo> infos;
  for (int i = 0; i < 2; ++i) {
    auto r = c->R();
    auto [resp, err] = r.Get("/t");
    ASSERT_FALSE(err);
    infos.push_back(r.TraceInfo());
    EXPECT_EQ(resp->Time(), infos.back().TotalTime);
  }
  EXPECT_FALSE(infos[0].IsConnReused);
  EXPECT_TRUE(infos[1].IsConnReused);
  // A reused connection has no connect step, so its time is exactly zero while the total is not.
  EXPECT_EQ(infos[1].TCPConnTime, Duration(0));
  EXPECT_GT(infos[1].TotalTime, Duration(0));
  EXPECT_EQ(infos[0].RemoteAddr, "127.0.0.1:" + std::to_string(peer.Port()));
  EXPECT_EQ(infos[0].RequestAttempt, 1);
  // A request that was never sent reports zero times instead of failing.
  EXPECT_EQ(c->R().TraceInfo().TotalTime, Duration(0));
}

TEST(RestClientSetters, EdgeCases) {
  auto c = New();
  // A blank scheme is ignored and the earlier one stays; the null transport below is treated the
  // same way.
  c->SetScheme("https").SetScheme("  ");
  EXPECT_EQ(c->scheme, "https");
  TransportPtr t = c->GetTransport();
  c->SetTransport(nullptr);
  EXPECT_EQ(c->GetTransport(), t);
  auto r = c->R();
  r.SetQueryParam("a", "1").SetQueryParam("a", "2").SetQueryParamsFromValues({{"b", {"1", "2"}}});
  // Setting a single parameter replaces its value, so a ends as "2", while a list of values is
  // kept whole, as b shows.
  EXPECT_EQ(r.QueryParam, (Values{{"a", {"2"}}, {"b", {"1", "2"}}}));
  auto log = std::make_shared<CaptureLogger>();
  c->SetLogger(log);
  // "%zz" is not a valid escape. The text is refused as a whole, so even the well-formed x=1 is
  // not added, and the problem is logged because the setter returns no error.
  r.SetQueryString(" x=1&y=%zz ");
  EXPECT_EQ(r.QueryParam.count("x"), 0u);  // a bad text adds nothing
  EXPECT_EQ(log->Lines().size(), 1u);
  // An address that cannot be parsed leaves the client without a proxy.
  c->SetProxy("::not a url");
  EXPECT_FALSE(c->IsProxySet());
  c->SetProxy("http://127.0.0.1:3128");
  EXPECT_TRUE(c->IsProxySet());
  c->RemoveProxy();
  EXPECT_FALSE(c->IsProxySet());
  EXPECT_EQ(CanonicalHeaderKey("x-request-id"), "X-Request-Id");
}

// The answer is sent compressed, and both the file and the reported size must reflect the
// decompressed text, here 16 bytes.
TEST(RestClientOutput, SavesTheAnswerIntoAFile) {
  Rig rig;
  rig.peer.Handle([](const PeerRequest&) {
    PeerReply r = PeerReply::Json(200, R"({"name":"saved"})");
    r.gzip = true;
    return r;
  });
  // The process id keeps parallel runs apart. The directory is removed before the call, so the
  // client has to create it together with the folder "a".
  std::string dir = std::filesystem::temp_directory_path() / ("rest-out-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  rig.c->SetOutputDirectory(dir);
  // The path is cleaned before use: "a/b/../out.json" is written as "a/out.json" below the output
  // directory.
  auto [resp, err] = rig.c->R().SetOutput("a/b/../out.json").Get("/f");
  ASSERT_FALSE(err) << err.Text();
  std::ifstream in(dir + "/a/out.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"name":"saved"})");
  EXPECT_EQ(resp->Size(), static_cast<int64_t>(text.size()));
  std::filesystem::remove_all(dir);
}

// Six threads send requests through one client while a seventh keeps changing its token and host.
// The peer returns the Authorization header as the name, so a caller can see which token its
// request carried.
TEST(RestClientConcurrency, ManyThreadsOneClient) {
  HttpPeer peer;
  peer.Handle([](const PeerRequest& r) { return PeerReply::Json(200, R"({"name":")" + r.Header("Authorization") + "\"}"); });
  auto c = New();
  c->SetHostURL(peer.Base()).SetAuthToken("t0").SetLogger(std::make_shared<CaptureLogger>());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Item item;
        auto [resp, err] = c->R().SetResult(&item).Get("/c");
        // Any token from t0 to t19 is acceptable, since the moment of the change is open; a
        // missing or garbled one counts as a failure.
        if (err || !item.name.starts_with("Bearer t")) ++failures;
      }
    });
  threads.emplace_back([&] {
    // Writes the same host again and again: the value stays usable while the reading threads still
    // meet a setting being written.
    for (int i = 0; i < 20; ++i) c->SetAuthToken("t" + std::to_string(i)).SetHostURL(peer.Base());
  });
  // The threads use locals by reference, so they must end before the counts are read and those
  // locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with 10 requests each; a repeated or lost request would change the number.
  EXPECT_EQ(peer.Requests().size(), 60u);
}

}  // namespace
}  // namespace lib::restclient
