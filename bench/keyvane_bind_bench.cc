// Binding the body of an incremental pass update from the cloud: 5,000 passes
// with two bundles each, through the generated binder on the operation's own
// route (media type check, decoding into records, the element walk), against
// Boost.JSON parsing the same text. The ratio benchmark reports binder time /
// parse time as the counter "ratio".
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "bench/bench_ratio.h"
#include "internal/server/http/request.h"
#include "internal/server/http/rest/rest.h"
#include "internal/spec/restapi/configure_api.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/spec/runtime/binder.h"

namespace {

namespace kv = ::spec::restapi::operations::keyvane;
namespace rt = ::spec::runtime;
namespace http = ::server::http;

// Sets the size of the body, the count a bind must yield and the items reported, so the three stay
// in step.
constexpr int kPasses = 5000;
constexpr const char* kPath = "/api/v1/user_radidi/keyvane/incremental_update";

// For pass 7, n 0 gives id "7-0", device_type 1 and source "apple"; n 1 gives "7-1", 21 and
// "google". Both carry user_id "u-7". Values are spliced in without escaping, which holds because
// they are built from digits and fixed text.
std::string Bundle(int pass, int n) {
  const std::string id = std::to_string(pass) + "-" + std::to_string(n);
  return R"({"access_token":"tok-)" + id + R"(","access_token_hash":"hash-)" + id + R"(","bundle_id":"b-)" + id +
         R"(","bundle_status":"ACTIVE","device_id":"dev-)" + id + R"(","device_name":"Phone )" + id +
         R"(","device_type":)" + (n == 0 ? "1" : "21") + R"(,"reason":"","source":")" +
         (n == 0 ? "apple" : "google") + R"(","user_id":"u-)" + std::to_string(pass) + R"("})";
}

// A JSON array with a comma before each element but the first. The index goes into the ids, so
// passes differ: pass 0 has unique_id "k-0" and the bundles "b-0-0" and "b-0-1".
std::string Body() {
  std::string out = "[";
  for (int i = 0; i < kPasses; ++i) {
    const std::string n = std::to_string(i);
    if (i) out += ",";
    out += R"({"activated_at":1700000000,"bundles":[)" + Bundle(i, 0) + "," + Bundle(i, 1) +
           R"(],"card_config":{"card_configuration_id":"cc-)" + n + R"(","card_template_id":"tpl",)"
           R"("environment_id":"env","google_pass_id":"gp-)" + n + R"(","google_pass_signed_url":"https://x/)" + n +
           R"(","provisioning_credential_id":"pc-)" + n + R"(","sharing_instance_id":"si-)" + n +
           R"("},"card_id":"card-)" + n + R"(","card_name":"Pass )" + n +
           R"(","card_org_type":"office","card_type":"employee","expired_at":1900000000,)"
           R"("previous_status":"PENDING","status":"ACTIVE","unique_id":"k-)" + n + R"(","user_email":"u)" + n +
           R"(@example.org","user_id":"u-)" + n + R"(","user_status":"ACTIVE"})";
  }
  return out + "]";
}

// A request made by hand, as the route's binder sees it.
class BodyRequest final : public http::Request {
 public:
  // The content type is set here because the binder's media type check runs before decoding.
  explicit BodyRequest(const std::string& body) : length_(body.size()), body_(http::NewMemoryBody(body)) {
    headers_.Add("Content-Type", "application/json");
  }
  std::string_view Method() const override { return "POST"; }
  std::string_view Path() const override { return kPath; }
  std::string_view RawPath() const override { return kPath; }
  std::string_view RawQuery() const override { return ""; }
  std::string_view Target() const override { return kPath; }
  std::string_view Host() const override { return "127.0.0.1"; }
  const http::Headers& Header() const override { return headers_; }
  // The length of the body given at construction; SetBody does not change it.
  std::optional<uint64_t> ContentLength() const override { return length_; }
  http::BodyReader& Body() override { return *body_; }
  void SetBody(http::BodyReaderPtr b) override { body_ = std::move(b); }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  const lib::Context& Ctx() const override { return ctx_; }
  void SetCtx(lib::Context c) override { ctx_ = std::move(c); }

 private:
  http::Headers headers_;
  uint64_t length_;
  http::BodyReaderPtr body_;
  lib::Context ctx_;
};

// A non-empty skip tells why setup stopped, and route may then be null. The body is built in
// either case, so the plain parse benchmark can run without a route.
struct Fixture {
  std::string skip;
  std::string body = Body();
  server::http::rest::APIPtr api;
  server::http::Handler handler;
  rt::RouteInfoPtr route;
};

// Built on the first call, then shared by the benchmarks and kept until the process ends, so
// generating the text and configuring the API stay out of the timed loops. Callers that bind must
// check skip first.
Fixture* Load() {
  static Fixture* f = [] {
    auto* x = new Fixture;
    auto api = server::http::rest::NewSwaggerAPISpec();
    if (!api) {
      x->skip = "registry: " + api.error().Text();
      return x;
    }
    x->api = *api;
    // The route table is filled when the API is configured, as the server does at start.
    x->handler = ::spec::restapi::configureAPI(*x->api);
    x->route = x->api->Context()->LookupRoute("POST", kPath);
    if (!x->route) x->skip = "no route for the incremental update";
    return x;
  }();
  return f;
}

// One bind of the body as the operation's binder runs it; false after SkipWithError.
bool Bind(benchmark::State& state, Fixture* f) {
  // A new request for each bind, because reading uses up the body. Making it is part of the
  // measured time.
  BodyRequest r(f->body);
  rt::RequestBinder b(r, *f->route);
  kv::IncrementalKeyvaneUpdateAPIParams p;
  // The media type is checked first; an error there leaves the body undecoded and is the one
  // reported.
  lib::Error err = b.CheckMediaTypes();
  if (!err) err = p.BindRequest(b);
  // The count guards against timing a partial bind: fewer or more than 5,000 passes fails the
  // benchmark even without an error. The null test must precede the size call.
  if (err || !p.Body || p.Body->size() != static_cast<size_t>(kPasses)) {
    state.SkipWithError(err ? err.Text().c_str() : "the body did not bind whole");
    return false;
  }
  benchmark::DoNotOptimize(p.Body->data());
  return true;
}

// The parsed value is destroyed on return, so the time covers building the tree and freeing it.
// Invalid text would throw.
void Parse(const std::string& text) {
  boost::json::value v = boost::json::parse(text);
  benchmark::DoNotOptimize(&v);
}

void BM_KeyvaneIncrementalBind(benchmark::State& state) {
  Fixture* f = Load();
  if (!f->skip.empty()) {
    state.SkipWithError(f->skip.c_str());
    return;
  }
  // A failed bind has already called SkipWithError, so the loop is left at once.
  for (auto _ : state)
    if (!Bind(state, f)) break;
  // Both setters take totals over the run, from which the library derives passes and bytes of JSON
  // text per second.
  state.SetItemsProcessed(state.iterations() * kPasses);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f->body.size()));
}
BENCHMARK(BM_KeyvaneIncrementalBind)->Unit(benchmark::kMillisecond);

void BM_KeyvaneIncrementalBoostJson(benchmark::State& state) {
  // No look at skip here: the parse needs only the text, not the route.
  Fixture* f = Load();
  for (auto _ : state) Parse(f->body);
  state.SetItemsProcessed(state.iterations() * kPasses);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f->body.size()));
}
BENCHMARK(BM_KeyvaneIncrementalBoostJson)->Unit(benchmark::kMillisecond);

// Both in turn; "ratio" is the binder's time over Boost.JSON's.
void BM_KeyvaneIncrementalRatio(benchmark::State& state) {
  Fixture* f = Load();
  if (!f->skip.empty()) {
    state.SkipWithError(f->skip.c_str());
    return;
  }
  // The binder's side gets the state so that a failed bind can mark it skipped and return false;
  // the parse side has no such result.
  bench::Ratio(state, [f](benchmark::State& s) { return Bind(s, f); }, [f] { Parse(f->body); });
}
BENCHMARK(BM_KeyvaneIncrementalRatio)->Unit(benchmark::kMillisecond);

}  // namespace
