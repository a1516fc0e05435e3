// Drives the operations generated from testdata/operations.json through the
// runtime: media types, binding, bodies, forms, answers and the error writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/server/http/request.h"
#include "internal/spec/runtime/binder.h"
#include "lib/records/media.h"
#include "tools/apigen/ops/operations.h"

namespace {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
namespace http = ::server::http;
namespace ops = ::apigen_ops;

// A body that counts how often it was closed.
class CountingBody final : public http::BodyReader {
 public:
  // The counter belongs to the caller and is held by bare pointer, so it must outlive the body.
  // The bytes move into an in-memory body that does the real reading.
  CountingBody(std::string bytes, int* closes) : inner_(http::NewMemoryBody(std::move(bytes))), closes_(closes) {}
  lib::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  void Close() override {
    // Counts calls, not the first close alone: two layers that both close the body give 2. The
    // tests therefore ask for at least 1 rather than exactly 1.
    ++*closes_;
    inner_->Close();
  }

 private:
  http::BodyReaderPtr inner_;
  int* closes_;
};

// A request whose parts are public fields, so a test sets up just what it needs. Path, raw path
// and target all return the same string: nothing here tells an escaped path from a decoded one,
// and the query is not part of the target.
class TestRequest final : public http::Request {
 public:
  std::string method = "POST";
  std::string path = "/";
  std::string query;
  http::Headers headers;
  // Left unset, this means the length is unknown, as with a chunked body. That differs from 0,
  // which says there is no body.
  std::optional<uint64_t> length;
  // Starts as an empty body rather than null because Body() dereferences it without a check.
  http::BodyReaderPtr body = http::NewMemoryBody("");
  lib::Context ctx;

  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string_view RawPath() const override { return path; }
  std::string_view RawQuery() const override { return query; }
  std::string_view Target() const override { return path; }
  std::string_view Host() const override { return "127.0.0.1"; }
  const http::Headers& Header() const override { return headers; }
  std::optional<uint64_t> ContentLength() const override { return length; }
  http::BodyReader& Body() override { return *body; }
  void SetBody(http::BodyReaderPtr b) override { body = std::move(b); }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  const lib::Context& Ctx() const override { return ctx; }
  void SetCtx(lib::Context c) override { ctx = std::move(c); }
};

// Records an answer in memory. A status of 0 means nothing has been sent yet, which is how the
// tests show that a raised error left the answer untouched.
class TestWriter final : public http::ResponseWriter {
 public:
  http::Headers headers;
  int status = 0;
  std::string body;

  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // The first status wins. A later call changes nothing, as on a real connection where the
    // status line has already gone out.
    if (status == 0) status = s;
  }
  void Write(std::string_view bytes) override {
    // Body bytes without a prior status imply 200, so Written() is true even after a write of zero
    // bytes.
    if (status == 0) status = 200;
    body += bytes;
  }
  int Status() const override { return status; }
  bool Written() const override { return status != 0; }
  size_t Size() const override { return body.size(); }
};

// A route and the decoded path values a match of it gives.
struct TestRoute {
  // Left implicit so that MakeRoute can return a braced pair and a bare route pointer can be
  // passed where a TestRoute is expected.
  TestRoute(rt::RouteInfoPtr i, rt::PathValues v = {}) : info(std::move(i)), values(std::move(v)) {}  // NOLINT
  // Needed beside the constructor above for a pointer to a mutable RouteInfo: going through
  // RouteInfoPtr first would take two user-defined conversions, and the language allows one in an
  // implicit conversion.
  TestRoute(std::shared_ptr<rt::RouteInfo> i) : info(std::move(i)) {}                              // NOLINT
  const rt::RouteInfo* operator->() const { return info.get(); }
  const rt::RouteInfo& operator*() const { return *info; }
  rt::RouteInfoPtr info;
  rt::PathValues values;
};

// The route as the router fills it: the media types with the default added,
// the standard readers and writers, the decoded path values.
TestRoute MakeRoute(std::vector<std::string> consumes, std::vector<std::string> produces,
                    rt::PathValues params = {}) {
  // Created as a mutable object and handed out as RouteInfoPtr. That is why tests may cast the
  // const away later to add or remove a consumer.
  auto r = std::make_shared<rt::RouteInfo>();
  r->consumes = rt::WithDefaultMediaType(std::move(consumes));
  r->produces = rt::WithDefaultMediaType(std::move(produces));
  // Readers are stored under the media type they serve. A type other than these three stays in
  // consumes without a reader, so a test that declares one has to register its own.
  for (const auto& c : r->consumes) {
    if (c == rec::kJSONMime) r->consumers[c] = rec::JSONConsumer();
    if (c == rec::kTextMime) r->consumers[c] = rec::TxtConsumer();
    if (c == rec::kMultipartMime) r->consumers[c] = rec::MultipartformConsumer();
  }
  // Writers exist for JSON and plain text alone. The loop runs over the list after the default was
  // added, so a route made with no types at all still gets its default entry.
  for (const auto& p : r->produces) {
    if (p == rec::kJSONMime) r->producers[p] = rec::JSONProducer();
    if (p == rec::kTextMime) r->producers[p] = rec::TxtProducer();
  }
  return {r, std::move(params)};
}

// A route table with a single entry that ignores method and path, so the tests need no real URLs.
// Built with a null route it finds nothing, which forces the operation to rely on the route in the
// context.
class OneRoute final : public rt::RouteContext {
 public:
  explicit OneRoute(TestRoute route) : route_(std::move(route)) {}
  rt::RouteInfoPtr LookupRoute(std::string_view, std::string_view) const override { return route_.info; }
  rt::RouteInfoPtr MatchRoute(std::string_view, std::string_view, rt::PathValues& values) const override {
    // Replaces whatever the caller had in values, so no path values of an earlier match remain.
    values = route_.values;
    return route_.info;
  }

 private:
  TestRoute route_;
};

// Describes a request in designated initializers. With neither body nor chunked set, the request
// says it has length 0; with both set, body is used and chunked is ignored.
struct Call {
  std::string method = "POST";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length
  std::optional<std::string> chunked;  // sent without a length
};

// Turns a Call into a request whose body reports its closes to the given counter. The pointer is
// stored, so the counter must live as long as the returned request.
TestRequest MakeRequest(const Call& c, int* closes) {
  TestRequest r;
  r.method = c.method;
  r.query = c.query;
  // Add keeps repeated names, so a Call can send the same header twice to show which value is
  // taken.
  for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
  if (c.body) {
    r.length = c.body->size();
    r.body = std::make_unique<CountingBody>(*c.body, closes);
  } else if (c.chunked) {
    // The length stays unset here. With chunked set to an empty string the receiver can learn that
    // the body is empty only by reading it.
    r.body = std::make_unique<CountingBody>(*c.chunked, closes);
  } else {
    // An explicit 0, unlike the chunked case: the absence of a body is known before anything is
    // read.
    r.length = 0;
    r.body = std::make_unique<CountingBody>("", closes);
  }
  return r;
}

// Serves one call of operation Op; the handler keeps what it was given.
template <class Op, class Func, class Params, class Reply>
TestWriter Serve(const Call& c, TestRoute route, std::optional<Params>& seen,
                 int* closes = nullptr) {
  // Takes the counts when the caller passes no counter. It is declared before the request so that
  // it is destroyed after it.
  int local = 0;
  TestRequest r = MakeRequest(c, closes ? closes : &local);
  TestWriter w;
  // The operation and its handler live only within this call, so the handler may capture seen by
  // reference.
  Op op(std::make_shared<OneRoute>(std::move(route)),
        std::make_shared<Func>([&seen](Params p) -> rt::ResponderPtr {
          // Runs only when binding succeeded. An empty seen afterwards is how the tests tell a
          // refused request from one that reached the handler. Serve does not clear it, so a
          // caller reusing the variable resets it first.
          seen = std::move(p);
          return std::make_unique<Reply>();
        }));
  op.ServeHTTP(w, r);
  return w;
}

// The path value holds a plain space because the route carries values already decoded; the token
// must arrive as "t 1" with no further unescaping.
TestWriter AssignNfc(const Call& c, std::optional<ops::nfc::AssignNfcCardParams>& seen, int* closes = nullptr) {
  return Serve<ops::nfc::AssignNfcCard, ops::nfc::AssignNfcCardHandlerFunc, ops::nfc::AssignNfcCardParams,
               ops::nfc::AssignNfcCardOK>(c, MakeRoute({}, {}, {{"token", "t 1"}}), seen, closes);
}

TestWriter CheckNfc(const Call& c, std::optional<ops::nfc::CheckNfcExistsParams>& seen) {
  return Serve<ops::nfc::CheckNfcExists, ops::nfc::CheckNfcExistsHandlerFunc, ops::nfc::CheckNfcExistsParams,
               ops::nfc::CheckNfcExistsOK>(c, MakeRoute({}, {}), seen);
}

// The subject type can be varied to break the path enumeration while the subject id stays fixed.
TestWriter AssignRadidi(const Call& c, std::optional<ops::user_radidi::AssignRadidiParams>& seen,
                        std::string subject_type = "user") {
  return Serve<ops::user_radidi::AssignRadidi, ops::user_radidi::AssignRadidiHandlerFunc,
               ops::user_radidi::AssignRadidiParams, ops::user_radidi::AssignRadidiOK>(
      c, MakeRoute({}, {}, {{"subject_type", subject_type}, {"subject_id", "u1"}}), seen);
}

TestWriter ListRadidi(const Call& c, std::optional<ops::user_radidi::ListRadidiParams>& seen) {
  return Serve<ops::user_radidi::ListRadidi, ops::user_radidi::ListRadidiHandlerFunc,
               ops::user_radidi::ListRadidiParams, ops::user_radidi::ListRadidiOK>(c, MakeRoute({}, {}), seen);
}

const std::pair<std::string, std::string> kJSON = {"Content-Type", "application/json"};

// Builds the expected text with the same type that serves errors, so the tests compare meaning and
// not a copied JSON layout. The code is the one inside the body and may differ from the HTTP
// status: a missing value has code 602 under status 422.
std::string Body(int code, std::string_view message) {
  rec::ServedError e;
  e.code = code;
  e.message = std::string(message);
  return e.Body();
}

// ---- the error cases

TEST(OperationErrorsTest, AnswersTheFirstFailure) {
  struct Case {
    // Added to each failed expectation, since the loop would otherwise not say which row broke.
    const char* name;
    std::function<TestWriter()> serve;
    int status;
    std::string body;  // exact; "" for none
    bool handled;
  };
  // Shared by the rows below: each call writes it through a reference, and the loop reads it right
  // after serving.
  bool handled = false;
  // Makes a deferred call. The Call is captured by value because the parameter is gone by the time
  // the row is served, while the flag is captured by reference because the loop has to see it.
  auto nfc = [&](Call c) {
    return [&handled, c] {
      std::optional<ops::nfc::AssignNfcCardParams> seen;
      TestWriter w = AssignNfc(c, seen);
      handled = seen.has_value();
      return w;
    };
  };
  auto check = [&](Call c) {
    return [&handled, c] {
      std::optional<ops::nfc::CheckNfcExistsParams> seen;
      TestWriter w = CheckNfc(c, seen);
      handled = seen.has_value();
      return w;
    };
  };
  // Takes the path value as well, so that one row can break the path and the body together and
  // show which is reported.
  auto radidi = [&](Call c, std::string type) {
    return [&handled, c, type] {
      std::optional<ops::user_radidi::AssignRadidiParams> seen;
      TestWriter w = AssignRadidi(c, seen, type);
      handled = seen.has_value();
      return w;
    };
  };
  // One answer for three kinds of missing body: none sent, an empty chunked one, and one of
  // whitespace only.
  const std::string required = Body(602, "assignNfcRequest in body is required");
  // Several rows fix the order of checks. USER with no body reports the missing body, so the body
  // comes before the path enumeration; with two query values missing, field_type alone is
  // reported. An Accept of text/html gives 406 without a body, yet 200 with a JSON body.
  // Enumerations are matched by exact case, media types are not. A JSON null counts as a body that
  // was sent, so its fields are then checked.
  std::vector<Case> cases = {
      {"no body", nfc({.headers = {kJSON}}), 422, required, false},
      {"chunked, empty", nfc({.headers = {kJSON}, .chunked = ""}), 422, required, false},
      {"blank body", nfc({.headers = {kJSON}, .body = " \n\t "}), 422, required, false},
      {"lone brace", nfc({.headers = {kJSON}, .body = "{"}), 400,
       Body(400, "parsing assignNfcRequest body from \"\" failed, because unexpected end of JSON input"), false},
      {"wrong JSON type", nfc({.headers = {kJSON}, .body = R"({"user_id":7})"}), 400,
       Body(400, "parsing assignNfcRequest body from \"\" failed, because json: cannot unmarshal number 7 into "
                 "field AssignNfcRequest.user_id of type string"),
       false},
      {"text/plain", nfc({.headers = {{"Content-Type", "text/plain"}}, .body = "{}"}), 415,
       Body(415, "unsupported media type \"text/plain\", only [application/json] are allowed"), false},
      {"no Content-Type", nfc({.body = "{}"}), 415,
       Body(415, "unsupported media type \"application/octet-stream\", only [application/json] are allowed"),
       false},
      {"broken Content-Type", nfc({.headers = {{"Content-Type", "json"}}, .body = "{}"}), 400,
       Body(400, "parsing Content-Type header from \"json\" failed, because mime: expected slash after first token"),
       false},
      {"upper case and charset", nfc({.headers = {{"Content-Type", "Application/JSON; charset=UTF-8"}}, .body = "{}"}),
       200, "", true},
      {"Accept text/html with a JSON body", nfc({.headers = {kJSON, {"Accept", "text/html"}}, .body = "{}"}), 200,
       "", true},
      {"Accept text/html without body", check({.method = "GET", .query = "field_type=token&value=v",
                                               .headers = {{"Accept", "text/html"}}}),
       406, Body(406, "unsupported media type requested, only [application/json] are available"), false},
      {"two missing query values", check({.method = "GET"}), 422, Body(602, "field_type in query is required"),
       false},
      {"query enum in capitals", check({.method = "GET", .query = "field_type=Token&value=v"}), 422,
       Body(606, "field_type in query should be one of [token alias nfc_id qx_card_id]"), false},
      {"int64 with a letter", check({.method = "GET", .query = "field_type=token&value=v&size=12a"}), 422,
       Body(601, "size in query must be of type int64: \"12a\""), false},
      {"bad path enum and no body", radidi({.headers = {kJSON}}, "USER"), 422,
       Body(602, "assignRequest in body is required"), false},
      {"path enum in capitals", radidi({.headers = {kJSON}, .body = R"({"types":[]})"}, "USER"), 422,
       Body(606, "subject_type in path should be one of [user visitor]"), false},
      {"null body meets the rules", radidi({.headers = {kJSON}, .body = "null"}, "user"), 422,
       Body(602, "types in body is required"), false},
      {"HEAD gets no body", check({.method = "HEAD"}), 422, "", false},
      {"nesting past the limit", nfc({.headers = {kJSON}, .body = std::string(100, '[') + std::string(100, ']')}),
       400, "", false},
      {"blank optional body", [&handled] {
         // Spelled out because no helper above serves this operation. Its body is optional, yet a
         // body of one space is a parse error with 400 here, whereas the required body above
         // answers 422 for blanks.
         std::optional<ops::keyvane::AutoCreateWalletNfcParams> seen;
         TestWriter w = Serve<ops::keyvane::AutoCreateWalletNfc, ops::keyvane::AutoCreateWalletNfcHandlerFunc,
                              ops::keyvane::AutoCreateWalletNfcParams, ops::keyvane::AutoCreateWalletNfcOK>(
             {.headers = {kJSON}, .body = " "}, MakeRoute({}, {}), seen);
         handled = seen.has_value();
         return w;
       },
       400, Body(400, "parsing scalingNum body from \"\" failed, because unexpected end of JSON input"), false},
  };
  for (const auto& c : cases) {
    handled = false;
    TestWriter w = c.serve();
    EXPECT_EQ(w.status, c.status) << c.name;
    // A 400 row with no expected text is the nesting case: only the start of the message is
    // checked, which leaves the parser's own wording free. The HEAD row also has an empty text but
    // status 422, so it takes the exact comparison and proves the body is empty.
    if (c.status == 400 && c.body.empty())
      EXPECT_TRUE(w.body.starts_with(R"({"code":400,"message":"parsing assignNfcRequest body from \"\" failed)"))
          << c.name << ": " << w.body;
    else
      EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(handled, c.handled) << c.name;
    // Holds for every row, including the HEAD answer without a body and the successful ones whose
    // payload is unset.
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << c.name;
  }
}

TEST(OperationErrorsTest, EmptyCompositeAndPlainErrorsAnswer500) {
  // The default method is POST, so the errors below are written with a body; a HEAD request would
  // get none.
  TestRequest r;
  TestWriter w;
  // A composite without members has no first error to report, so it falls back to a fixed message
  // with 500.
  rt::ServeError(w, r, rec::CompositeValidationError({}));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, Body(500, "Unknown error"));
  TestWriter plain;
  // An error that carries no HTTP code is answered with 500 and its full text, the wrapping
  // context first: "save: disk".
  rt::ServeError(plain, r, lib::Wrap(lib::NewError("disk"), "save"));
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, Body(500, "save: disk"));
  TestWriter refused;
  // A refused method must also name the allowed ones in the Allow header, joined by commas without
  // spaces as in the message.
  rt::ServeError(refused, r, rec::MethodNotAllowed("PATCH", {"DELETE", "GET"}));
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.Get("Allow"), "DELETE,GET");
  EXPECT_EQ(refused.body, Body(405, "method PATCH is not allowed, but [DELETE,GET] are"));
}

// ---- query and header values

TEST(QueryBindingTest, FlagWords) {
  struct Case {
    const char* query;
    // No value here means the flag counts as not sent, which the handler can tell from false.
    std::optional<bool> want;
  };
  // Words are compared without regard to case, and a word that is not a known yes is false rather
  // than an error. An empty value counts as absent. For "true" followed by "0" the last one
  // counts, giving false.
  for (const Case& c : std::vector<Case>{{"exclude_self=YES", true},
                                         {"exclude_self=Enabled", true},
                                         {"exclude_self=t", true},
                                         {"exclude_self=checked", true},
                                         {"exclude_self=nope", false},
                                         {"exclude_self=0", false},
                                         {"exclude_self=", std::nullopt},
                                         {"exclude_self=true&exclude_self=0", false},
                                         {"", std::nullopt}}) {
    std::optional<ops::nfc::CheckNfcExistsParams> seen;
    // The flag is appended to the two required values so that only it varies. In the last row this
    // leaves a trailing ampersand, which must not disturb parsing.
    CheckNfc({.method = "GET", .query = std::string("field_type=token&value=v&") + c.query}, seen);
    ASSERT_TRUE(seen) << c.query;
    EXPECT_EQ(seen->ExcludeSelf, c.want) << c.query;
  }
}

TEST(QueryBindingTest, LastValueEmptyValuesAndPlus) {
  std::optional<ops::nfc::CheckNfcExistsParams> seen;
  // Of repeated single values the last is used: value is "b", and size skips its empty first entry
  // to give 7. In exclude_token a plus becomes a space and %2B a plus, so "a+b%2Bc" arrives as "a
  // b+c".
  CheckNfc({.method = "GET", .query = "field_type=alias&value=a&value=b&exclude_token=a+b%2Bc&size=&size=7"}, seen);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->FieldType, "alias");
  EXPECT_EQ(seen->Value, "b");
  EXPECT_EQ(seen->ExcludeToken, "a b+c");
  EXPECT_EQ(seen->Size, 7);

  seen.reset();
  // The last value decides even when it is empty: "v" is not used as a fallback, and the required
  // value counts as missing.
  TestWriter w = CheckNfc({.method = "GET", .query = "field_type=token&value=v&value="}, seen);
  EXPECT_EQ(w.body, Body(602, "value in query is required"));
}

TEST(QueryBindingTest, HeaderLastValueInAnyCaseAndEmptyIsAbsent) {
  std::optional<ops::nfc::AssignNfcCardParams> seen;
  // The two spellings name one header, so the later value is used just as for a repeated query
  // key.
  AssignNfc({.headers = {kJSON, {"x-siteid", "one"}, {"X-SITEID", "two"}}, .body = "{}"}, seen);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->XSiteid, "two");
  EXPECT_EQ(seen->Token, "t 1");
  seen.reset();
  // A header sent empty is reported as absent and not as an empty string.
  AssignNfc({.headers = {kJSON, {"X-Siteid", ""}}, .body = "{}"}, seen);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->XSiteid, std::nullopt);
}

TEST(QueryBindingTest, ListsAndDefaults) {
  std::optional<ops::user_radidi::ListRadidiParams> seen;
  // Two kinds of list in one query. For subject_ids the last occurrence alone counts, " a, ,b,,c
  // ": split at commas, trimmed, blanks dropped, it gives a, b, c, and the earlier x is lost. For
  // checkers each occurrence is one item, kept as sent, so the empty one stays and "b,c" is not
  // split.
  ListRadidi({.method = "GET", .query = "subject_ids=x&subject_ids=%20a,%20,b,,c%20&checkers=a&checkers=&checkers=b,c"},
             seen);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->SubjectIds, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen->Checkers, (std::vector<std::string>{"a", "", "b,c"}));
  EXPECT_EQ(seen->IncludeDeleted, false);  // the document's default
  EXPECT_EQ(seen->BodyParam, std::nullopt);  // an optional body not sent
  EXPECT_TRUE(seen->Types.empty());

  seen.reset();
  // The index in the error counts from 0, so "types.1" is the second item, Face, which fails
  // because the enumeration is matched by exact case.
  TestWriter w = ListRadidi({.method = "GET", .query = "types=nfc,Face&include_deleted=on"}, seen);
  EXPECT_EQ(w.body, Body(606, "types.1 in query should be one of [nfc face]"));
}

// ---- bodies

TEST(BodyBindingTest, UnknownKeysAndTrailingTextAreIgnored) {
  std::optional<ops::nfc::AssignNfcCardParams> seen;
  // Reading stops after the first JSON value. The unknown key is skipped, and the second object is
  // not merged in, so user_id stays "u".
  AssignNfc({.headers = {kJSON}, .body = R"({"user_id":"u","zzz":[1]} and then {"user_id":"v"})"}, seen);
  ASSERT_TRUE(seen && seen->AssignNfcRequest);
  EXPECT_EQ(seen->AssignNfcRequest->UserID, "u");
}

TEST(BodyBindingTest, AnyValueKeepsEveryDigit) {
  std::optional<ops::user_radidi::AssignRadidiParams> seen;
  // This number is above the int64 maximum and would lose its last digits as a double. It must
  // survive as written because a value of any type is passed on without a known numeric type.
  AssignRadidi({.headers = {kJSON}, .body = R"({"types":[],"extra":{"n":12345678901234567890}})"}, seen);
  ASSERT_TRUE(seen && seen->AssignRequest && seen->AssignRequest->Extra);
  EXPECT_EQ(seen->AssignRequest->Extra->Dump(), R"({"n":12345678901234567890})");
}

TEST(BodyBindingTest, BodyIsClosedOnEveryPath) {
  // Covers a body that is accepted, one cut off after the brace, and one with an odd user_type.
  // Only the closing is checked here, not the answer.
  for (const char* body : {"{}", "{", "{\"user_type\":\"x\"}"}) {
    int closes = 0;
    std::optional<ops::nfc::AssignNfcCardParams> seen;
    AssignNfc({.headers = {kJSON}, .body = body}, seen, &closes);
    EXPECT_GE(closes, 1) << body;
  }
  int closes = 0;
  std::optional<ops::nfc::AssignNfcCardParams> seen;
  // Refused for its media type before any parsing, and the body must still be closed.
  AssignNfc({.headers = {{"Content-Type", "text/plain"}}, .body = "{}"}, seen, &closes);
  EXPECT_GE(closes, 1);
}

TEST(BodyBindingTest, InlineBodyEnumeration) {
  // Returns both the answer and what the handler got, since the accepted case looks at the
  // parameters and the refused case at the error text.
  auto serve = [](std::string body) {
    std::optional<ops::nfc::UpdateNfcCardStatusParams> seen;
    TestWriter w = Serve<ops::nfc::UpdateNfcCardStatus, ops::nfc::UpdateNfcCardStatusHandlerFunc,
                         ops::nfc::UpdateNfcCardStatusParams, ops::nfc::UpdateNfcCardStatusOK>(
        {.headers = {kJSON}, .body = body}, MakeRoute({}, {}, {{"token", "t"}}), seen);
    return std::make_pair(w, seen);
  };
  // An empty status passes: the enumeration is not applied to an empty string in this field.
  auto [ok, seen] = serve(R"({"status":""})");
  ASSERT_TRUE(seen && seen->Status);
  EXPECT_EQ(seen->Status->Status, "");
  auto [bad, none] = serve(R"({"status":"deleted"})");
  EXPECT_FALSE(none);
  // The name is doubled because the first part is the body parameter and the second the field
  // inside it.
  EXPECT_EQ(bad.body, Body(606, "status.status in body should be one of [pending assigned disabled loss]"));
}

TEST(BodyBindingTest, TextFreeFormAndBareIntegerBodies) {
  // A text body is bound byte for byte: the leading space and the final newline stay.
  std::optional<ops::test::SetConfigValueParams> text;
  Serve<ops::test::SetConfigValue, ops::test::SetConfigValueHandlerFunc, ops::test::SetConfigValueParams,
        ops::test::SetConfigValueOK>({.method = "PUT", .headers = {{"Content-Type", "text/plain"}}, .body = " a b\n"},
                                     MakeRoute({"text/plain"}, {}, {{"key", "k"}}), text);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Value, " a b\n");
  EXPECT_EQ(text->Key, "k");

  // A body without a fixed schema accepts any JSON at the top level, here an array, and must write
  // back the same text.
  std::optional<ops::zelvo_core::ApplicationEventsParams> any;
  TestWriter w = Serve<ops::zelvo_core::ApplicationEvents, ops::zelvo_core::ApplicationEventsHandlerFunc,
                       ops::zelvo_core::ApplicationEventsParams, ops::zelvo_core::ApplicationEventsOK>(
      {.headers = {kJSON}, .body = R"([1,{"a":null}])"}, MakeRoute({}, {}, {{"event_name", "e"}}), any);
  ASSERT_TRUE(any && any->Data);
  EXPECT_EQ(any->Data->Dump(), R"([1,{"a":null}])");
  // An answer without payload has no body and no Content-Type.
  EXPECT_EQ(w.status, 200);
  // This differs from an answer type that can carry a payload but has none set: AssignNfcCardOK
  // still sends its Content-Type with an empty body.
  EXPECT_FALSE(w.headers.Has("Content-Type"));
  EXPECT_EQ(w.body, "");

  // An optional integer that was not sent arrives as 0, so the handler cannot tell it from a body
  // that says 0.
  for (auto [body, want] : std::vector<std::pair<std::optional<std::string>, int64_t>>{{"42", 42}, {std::nullopt, 0}}) {
    std::optional<ops::keyvane::AutoCreateWalletNfcParams> num;
    Serve<ops::keyvane::AutoCreateWalletNfc, ops::keyvane::AutoCreateWalletNfcHandlerFunc,
          ops::keyvane::AutoCreateWalletNfcParams, ops::keyvane::AutoCreateWalletNfcOK>(
        {.headers = {kJSON}, .body = body}, MakeRoute({}, {}), num);
    ASSERT_TRUE(num);
    EXPECT_EQ(num->ScalingNum, want);
  }
}

// ---- negotiation

TEST(NegotiationTest, WeightsWildcardsAndTies) {
  // The order matters: text/plain comes first and so wins whenever the header expresses no
  // preference.
  const std::vector<std::string> both = {"text/plain", "application/json"};
  struct Case {
    const char* accept;
    std::vector<std::string> offers;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", both, "text/plain"},
           {"application/json", both, "application/json"},
           {"text/plain;q=0.5, application/json", both, "application/json"},
           {"text/plain;q=0.9, application/json;q=0.4", both, "text/plain"},
           {"*/*", both, "text/plain"},
           {"*/*;q=0.8, application/*", both, "application/json"},
           {"text/*;q=0.5, application/json;q=0.5", both, "application/json"},
           {"application/json;q=0, */*;q=0.1", {"application/json"}, "application/json"},
           {"application/json;q=0", {"application/json"}, ""},
           {"text/html", both, ""},
           {"TEXT/PLAIN", both, "text/plain"},
       }) {
    // An empty result stands for no acceptable offer.
    EXPECT_EQ(rec::NegotiateContentType(c.accept, c.offers), c.want) << c.accept;
  }
}

// ---- multipart

std::string Multipart(const std::string& boundary, const std::string& name, const std::string& content,
                      bool close = true) {
  // Every form starts with a plain text part, so tests can check that fields and files are kept
  // apart.
  std::string out = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nu7\r\n";
  // The file name contains path parts on purpose, to see how the form reader passes such a name
  // on.
  out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"../../etc/passwd\"\r\nContent-Type: image/png\r\n\r\n";
  out += content;
  // Without the closing delimiter the input ends inside the file part, which is how a truncated
  // upload looks to the reader.
  if (close) out += "\r\n--" + boundary + "--\r\n";
  return out;
}

// The boundary in the header is fixed, so the body must be built with "xyz" as well.
TestWriter FaceQuality(std::string body, std::optional<ops::face::CheckFaceImageQualityParams>& seen) {
  return Serve<ops::face::CheckFaceImageQuality, ops::face::CheckFaceImageQualityHandlerFunc,
               ops::face::CheckFaceImageQualityParams, ops::face::CheckFaceImageQualityOK>(
      {.headers = {{"Content-Type", "multipart/form-data; boundary=xyz"}}, .body = std::move(body)},
      MakeRoute({"multipart/form-data"}, {}), seen);
}

TEST(MultipartTest, LargeFileStaysReadableAfterTheHandler) {
  std::string content;
  content.reserve(40u << 20);
  const std::string pattern = "abcdefghijklmnopqrstuvw";  // 23 bytes: chunks never line up with it
  while (content.size() + pattern.size() <= (40u << 20)) content += pattern;
  // The real delimiter is CRLF, two dashes and xyz. These six bytes match it up to the last
  // character, where the content goes on with "r" (position 1006 in a pattern of 23 is index 17).
  // A reader that has held them back as a possible delimiter must give them out again. Six bytes
  // replace six, so the size is unchanged.
  content.replace(1000, 6, "\r\n--xy");  // almost a delimiter
  std::optional<ops::face::CheckFaceImageQualityParams> seen;
  TestWriter w = FaceQuality(Multipart("xyz", "face_image", content), seen);
  EXPECT_EQ(w.status, 200);
  ASSERT_TRUE(seen && seen->FaceImage);
  EXPECT_EQ(seen->UserID, "u7");
  // The content is just under 40 MiB, too much to be held in memory, so the part was written to
  // disk.
  EXPECT_TRUE(seen->FaceImage->OnDisk());
  EXPECT_EQ(seen->FaceImage->Size(), static_cast<int64_t>(content.size()));
  // The name is handed on exactly as the client sent it, so a handler must treat it as a label and
  // not as a path to write to.
  EXPECT_EQ(seen->FaceImage->Filename(), "../../etc/passwd");
  // Request, operation and answer are finished by now. The file handle in the parameters alone
  // must keep the data readable.
  auto reader = seen->FaceImage->Open();
  // The limit is one byte above the expected size, leaving room for a surplus byte to show up in
  // the comparison.
  auto read = http::ReadAll(*reader, content.size() + 1);
  ASSERT_TRUE(read) << read.error().Text();
  // Compared as a plain truth value because an equality check would print some 40 MB of text on
  // failure.
  EXPECT_TRUE(*read == content);
}

TEST(MultipartTest, MissingPartAndTruncatedForm) {
  std::optional<ops::face::CheckFaceImageQualityParams> seen;
  // The form is complete but its file has another field name. The error uses the parameter name
  // faceImage, not the form field face_image.
  TestWriter missing = FaceQuality(Multipart("xyz", "other", "png"), seen);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, Body(400, "reading file \"faceImage\" failed: no such file"));
  TestWriter truncated = FaceQuality(Multipart("xyz", "face_image", "png", false), seen);
  EXPECT_EQ(truncated.status, 400);
  EXPECT_EQ(truncated.body, Body(400, "multipart: NextPart: unexpected EOF"));
  // Covers both calls: neither got as far as the handler, which is also why seen needs no reset
  // between them.
  EXPECT_FALSE(seen);
}

TEST(MultipartTest, URLEncodedFallback) {
  auto route = MakeRoute({"multipart/form-data", "application/x-www-form-urlencoded"}, {});
  // MakeRoute registers no reader for this type. The cast is allowed because the object behind the
  // pointer was created mutable.
  std::const_pointer_cast<rt::RouteInfo>(route.info)->consumers["application/x-www-form-urlencoded"] =
      rec::MultipartformConsumer();
  std::optional<ops::face::CheckFaceImageQualityParams> seen;
  TestWriter w = Serve<ops::face::CheckFaceImageQuality, ops::face::CheckFaceImageQualityHandlerFunc,
                       ops::face::CheckFaceImageQualityParams, ops::face::CheckFaceImageQualityOK>(
      {.headers = {{"Content-Type", "application/x-www-form-urlencoded"}}, .body = "user_id=a+b%2B&face_image=x"},
      route, seen);
  // Text fields of a URL-encoded form are no files.
  EXPECT_EQ(w.body, Body(400, "reading file \"faceImage\" failed: no such file"));

  int closes = 0;
  // Goes to the binder directly, because the handler's parameters would not show the full list of
  // values for a name.
  TestRequest r = MakeRequest({.query = "user_id=q&only=1",
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = "user_id=a+b%2B"},
                              &closes);
  rt::RequestBinder b(r, *route);
  // ParseForm returns an error, so false means success.
  ASSERT_FALSE(b.ParseForm());
  // Body values come before query values of the same name. In the body a plus is a space and %2B a
  // plus, giving "a b+", then "q" from the query.
  EXPECT_EQ(b.FormValues("user_id"), (std::vector<std::string>{"a b+", "q"}));
  EXPECT_TRUE(b.HasFormValue("only"));
}

TEST(MultipartTest, SpooledFilesLeaveNoNameBehind) {
  std::string root = ::testing::TempDir() + "/form-root";
  // Clears what an earlier run may have left, since the check for an empty directory below would
  // fail on it.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::string content(3u << 20, 'x');
  auto reader = http::NewMemoryBody(Multipart("b", "face_image", content));
  rt::FormOptions opts;
  // The file has 3145728 bytes against a memory allowance of 1048576, so it has to go to disk.
  opts.max_memory = 1u << 20;
  // A root of its own makes the check for leftover names independent of other users of the
  // temporary directory.
  opts.temp_root = root;
  auto form = rt::ParseMultipartForm(*reader, "b", opts);
  ASSERT_TRUE(form) << form.error().Text();
  const auto& file = form->files.at("face_image").front();
  EXPECT_TRUE(file->OnDisk());
  // Neither the private directory nor the file keeps a name.
  EXPECT_TRUE(std::filesystem::is_empty(root));
  // Two readers on one file must keep separate positions: the first takes one byte, and the second
  // still gets the whole content from the start.
  auto r1 = file->Open(), r2 = file->Open();
  char c = 0;
  ASSERT_TRUE(r1->Read(&c, 1));
  auto all = http::ReadAll(*r2, content.size());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), content.size());
  // The file part must not show up among the text values.
  EXPECT_EQ(form->values, (rt::FormValues{{"user_id", "u7"}}));
}

TEST(MultipartTest, PartCountIsCapped) {
  std::string body;
  // Seventy small parts exceed the cap by number while staying tiny in size. The form is otherwise
  // well formed and closed, so the count is the only reason to refuse it. The exact limit is not
  // fixed by this test.
  for (int i = 0; i < 70; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  body += "--b--\r\n";
  auto reader = http::NewMemoryBody(body);
  auto form = rt::ParseMultipartForm(*reader, "b");
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().Text(), "multipart: too many parts");
}

// ---- serving

TEST(ServeTest, HandlerRaisesPassThroughAndRouteComesFromTheContext) {
  int closes = 0;
  TestRequest r = MakeRequest({.headers = {kJSON}, .body = "{}"}, &closes);
  // The router's route wins over a lookup.
  TestRoute routed = MakeRoute({}, {}, {{"token", "from-router"}});
  // Attached by hand as the router would do before serving. The operation below gets a null route,
  // so the token can come only from here.
  r.ctx = rt::WithRoute(r.ctx, routed.info, routed.values);
  std::string token;
  ops::nfc::AssignNfcCard op(std::make_shared<OneRoute>(rt::RouteInfoPtr()),
                             std::make_shared<ops::nfc::AssignNfcCardHandlerFunc>(
                                 [&](ops::nfc::AssignNfcCardParams p) -> rt::ResponderPtr {
                                   token = p.Token;
                                   // An error raised by a handler must travel through ServeHTTP
                                   // unchanged and not be turned into an answer there, which
                                   // leaves the decision to the caller.
                                   throw pkg::error::Raised(lib::NewError("from the handler"));
                                 }));
  TestWriter w;
  // Caught by hand because the carried error is inspected as well as the type of the exception.
  try {
    op.ServeHTTP(w, r);
    ADD_FAILURE() << "nothing raised";
  } catch (const pkg::error::Raised& raised) {
    ASSERT_NE(raised.error(), nullptr);
    EXPECT_EQ(raised.error()->Text(), "from the handler");
  }
  EXPECT_EQ(token, "from-router");
  // Nothing was sent, so whoever catches the error can still write a complete answer.
  EXPECT_EQ(w.status, 0);
  // The body is closed even when the call is left by an exception.
  EXPECT_GE(closes, 1);

  // Without one in the context the route is looked up and attached.
  auto route = MakeRoute({}, {});
  OneRoute ctx(route);
  TestRequest plain;
  // This call both returns the route and stores it in the request's context, so it must come
  // before the check that reads it back.
  EXPECT_EQ(rt::RouteInfoFor(ctx, plain), route.info);
  EXPECT_EQ(rt::RouteFrom(plain.Ctx()), route.info);
}

// An operation without responders of its own answers with another's, and
// one whose responders live in another group with those.
TEST(ServeTest, BorrowedAndForeignResponders) {
  // The token comes from the query for this operation, whereas the single assignment takes it from
  // the path.
  std::optional<ops::nfc::BatchAssignNfcCardsParams> batch;
  TestWriter w = Serve<ops::nfc::BatchAssignNfcCards, ops::nfc::BatchAssignNfcCardsHandlerFunc,
                       ops::nfc::BatchAssignNfcCardsParams, ops::nfc::AssignNfcCardOK>(
      {.method = "POST", .query = "token=t9"}, MakeRoute({}, {}), batch);
  EXPECT_EQ(w.status, 200);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->Token, "t9");

  std::optional<ops::device::LocateDeviceParams> locate;
  w = Serve<ops::device::LocateDevice, ops::device::LocateDeviceHandlerFunc, ops::device::LocateDeviceParams,
            ops::nfc::LocateDeviceOK>({.method = "POST"}, MakeRoute({}, {}, {{"device_id", "d1"}}), locate);
  EXPECT_EQ(w.status, 200);
  ASSERT_TRUE(locate);
  EXPECT_EQ(locate->DeviceID, "d1");
}

TEST(ServeTest, ConsumedTypeWithoutConsumerAndWildcardConsumes) {
  auto route = MakeRoute({"text/plain"}, {});
  // The type stays in consumes, so the request passes the media type check and fails only when a
  // reader is looked for. That is a mistake on the server's side, hence 500 and not 415.
  std::const_pointer_cast<rt::RouteInfo>(route.info)->consumers.erase("text/plain");
  std::optional<ops::nfc::AssignNfcCardParams> seen;
  TestWriter w = Serve<ops::nfc::AssignNfcCard, ops::nfc::AssignNfcCardHandlerFunc, ops::nfc::AssignNfcCardParams,
                       ops::nfc::AssignNfcCardOK>({.headers = {{"Content-Type", "text/plain"}}, .body = "{}"}, route,
                                                  seen);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, Body(500, "no consumer registered for text/plain"));

  // A copy of the route, which gives a mutable object without a cast.
  auto wide = std::make_shared<rt::RouteInfo>(*MakeRoute({"image/*"}, {}));
  // Registered under the pattern and not under image/png: a concrete type admitted by a wildcard
  // must find the reader stored for that wildcard.
  wide->consumers["image/*"] = rec::TxtConsumer();
  std::optional<ops::test::SetConfigValueParams> text;
  Serve<ops::test::SetConfigValue, ops::test::SetConfigValueHandlerFunc, ops::test::SetConfigValueParams,
        ops::test::SetConfigValueOK>({.headers = {{"Content-Type", "image/png"}}, .body = "raw"}, wide, text);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Value, "raw");
}

// ---- readers and writers

TEST(ConsumerProducerTest, Texts) {
  // Starts with a value so that the test can see an empty body succeed without overwriting the
  // target.
  std::string text = "kept";
  rec::BodyTarget to_text = rt::TargetFor(text);
  EXPECT_EQ(rec::TxtConsumer()->Consume(nullptr, to_text).Text(), "TextConsumer requires a reader");
  auto empty = http::NewMemoryBody("");
  EXPECT_FALSE(rec::TxtConsumer()->Consume(empty.get(), to_text));
  EXPECT_EQ(text, "kept");
  // A fresh value holds null, which is the type the message names. Plain text has no conversion
  // into it.
  rec::JsonValue value;
  rec::BodyTarget to_value = rt::TargetFor(value);
  auto some = http::NewMemoryBody("x");
  EXPECT_EQ(rec::TxtConsumer()->Consume(some.get(), to_value).Text(),
            "null (interface {}) is not supported by the TextConsumer, can be resolved by supporting "
            "TextUnmarshaler interface");
  int64_t n = 0;
  rec::BodyTarget to_int = rt::TargetFor(n);
  // The whole text must be a number; "4x" is refused rather than read as 4.
  auto letters = http::NewMemoryBody("4x");
  EXPECT_EQ(rec::TxtConsumer()->Consume(letters.get(), to_int).Text(), "text consumer: invalid integer \"4x\"");

  std::string out;
  std::string html = "<a href=\"x\">&</a>";
  EXPECT_FALSE(rec::JSONProducer()->Produce(&out, rt::TextPayload(html)));
  // Quotes are escaped but the characters <, > and & are left as they are, and the JSON text ends
  // with a newline.
  EXPECT_EQ(out, "\"<a href=\\\"x\\\">&</a>\"\n");
  rec::Payload none;
  // Marks a payload that carries nothing, which the text writer refuses instead of writing an
  // empty text.
  none.empty = true;
  EXPECT_EQ(rec::TxtProducer()->Produce(&out, none).Text(), "no data given to produce text from");
  EXPECT_EQ(rec::TxtProducer()->Produce(nullptr, rt::TextPayload(html)).Text(), "TextProducer requires a writer");
  // Has a type name but no content the text writer can use; the name appears in the message.
  rec::Payload odd;
  odd.type_name = "chan int";
  EXPECT_EQ(rec::TxtProducer()->Produce(&out, odd).Text(), "chan int is not a supported type by the TextProducer");
  out.clear();
  lib::Error err = lib::Wrap(lib::NewError("inner"), "outer");
  rec::Payload as_error;
  // The payload holds a pointer, so the error must stay alive until it has been written.
  as_error.error = &err;
  EXPECT_FALSE(rec::TxtProducer()->Produce(&out, as_error));
  EXPECT_EQ(out, "outer");
  out.clear();
  // The variable shares its name with the namespace alias. That works because a name before :: is
  // looked up among namespaces and types only, so rec::TxtProducer still finds the alias.
  ops::nfc::UpdateNfcCardStatusBody rec;
  rec.Status = "<loss>";
  EXPECT_FALSE(rec::TxtProducer()->Produce(&out, rt::PayloadOf(rec)));
  // The text writer renders a record as JSON, without the final newline the JSON writer adds.
  EXPECT_EQ(out, R"({"status":"<loss>"})");
}

// ---- answers

TEST(ResponderTest, PayloadsAndProducers) {
  TestWriter w;
  auto route = MakeRoute({}, {"text/plain"});
  // No payload is set: status and Content-Type are sent, but the body stays empty, not "null".
  ops::nfc::AssignNfcCardOK absent;
  rt::Respond(w, *route, "application/json", absent);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");

  TestWriter text;
  ops::test::DumpGoroutineOK dump;
  rt::Respond(text, *route, "text/plain", dump);
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.headers.Get("Content-Type"), "text/plain");

  // An envelope with its list unset writes data as null, code and msg left out.
  TestWriter env;
  ops::user_radidi::AssignRadidiOK ok;
  // An empty envelope is a payload, unlike the answer above that has none, so a body is written.
  ok.WithPayload({});
  rt::Respond(env, *route, "application/json", ok);
  EXPECT_EQ(env.body, "{\"data\":null}\n");

  // A producer that fails is raised before anything is written.
  TestWriter failed;
  ops::system::GetDetailedHealthInternalServerError five;
  // Has no writers at all, so any answer that needs one must fail.
  rt::RouteInfo none;
  EXPECT_THROW(rt::Respond(failed, none, "application/json", five), pkg::error::Raised);
  // Still 0 after the failure: the body is produced before the status is sent, so an error answer
  // can take its place.
  EXPECT_EQ(failed.status, 0);
  class Failing final : public rec::Producer {
   public:
    lib::Error Produce(std::string*, const rec::Payload&) const override { return lib::NewError("gone"); }
  };
  // A payload is set so that the writer is really called and its own failure is what gets raised.
  five.WithPayload({});
  EXPECT_THROW(five.WriteResponse(failed, Failing()), pkg::error::Raised);
  EXPECT_EQ(failed.status, 0);
}

TEST(ResponderTest, OKBodyValidationPrefix) {
  ops::user_radidi::AssignRadidiOKBody body;
  // The first item is null and is passed over; the second lacks its unique_id. The error therefore
  // names index 1, counted over all items including the null one.
  body.Data = std::vector<std::optional<apigen_ops_models::UserAsset>>{std::nullopt, apigen_ops_models::UserAsset{}};
  lib::Error err = body.Validate();
  auto first = rec::FirstError(err);
  EXPECT_EQ(first.Message(), "assignRadidiOK.data.1.unique_id in body is required");
  // Asked of the whole validation error and not of its first member, this gives the status to
  // answer with.
  EXPECT_EQ(rec::CodeOf(err), 422);
}

}  // namespace
