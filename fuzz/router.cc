// The router and the parameter binder of the REST API, in process as the
// HTTP tests drive them: the input is a request as text (a request line
// "METHOD TARGET", header lines "Name: value", a blank line, the body),
// handed to the configured API whose operations all keep their default
// answer, so every operation's binding runs and nothing else.
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "internal/server/http/chain.h"
#include "internal/server/http/request.h"
#include "internal/spec/restapi/configure_api.h"
#include "internal/spec/restapi/embedded_spec.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/spec/runtime/document.h"
#include "lib/context.h"

namespace {

namespace http = ::server::http;

class TextRequest final : public http::Request {
 public:
  explicit TextRequest(std::string_view text) {
    std::string_view line = NextLine(text);
    size_t sp = line.find(' ');
    method_ = line.substr(0, sp);
    target_ = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    size_t q = target_.find('?');
    raw_path_ = target_.substr(0, q);
    if (q != std::string::npos) raw_query_ = target_.substr(q + 1);
    if (!http::PercentDecode(raw_path_, path_)) path_ = raw_path_;
    while (!text.empty()) {
      line = NextLine(text);
      if (line.empty()) break;
      size_t colon = line.find(':');
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers_.Add(line.substr(0, colon), std::string(value));
    }
    length_ = text.size();
    body_ = http::NewMemoryBody(std::string(text));
  }

  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  std::string_view RawPath() const override { return raw_path_; }
  std::string_view RawQuery() const override { return raw_query_; }
  std::string_view Target() const override { return target_; }
  std::string_view Host() const override { return "127.0.0.1"; }
  const http::Headers& Header() const override { return headers_; }
  std::optional<uint64_t> ContentLength() const override { return length_; }
  http::BodyReader& Body() override { return *body_; }
  void SetBody(http::BodyReaderPtr b) override { body_ = std::move(b); }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  const lib::Context& Ctx() const override { return ctx_; }
  void SetCtx(lib::Context c) override { ctx_ = std::move(c); }

 private:
  // The text up to the next line feed (a carriage return before it dropped).
  static std::string_view NextLine(std::string_view& text) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string method_, target_, raw_path_, raw_query_, path_;
  http::Headers headers_;
  uint64_t length_ = 0;
  http::BodyReaderPtr body_;
  lib::Context ctx_;
};

class Answer final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int s) override {
    if (!status_) status_ = s;
  }
  void Write(std::string_view b) override {
    if (!status_) status_ = 200;
    body_.append(b);
  }
  int Status() const override { return status_; }
  bool Written() const override { return status_ != 0; }
  size_t Size() const override { return body_.size(); }

 private:
  http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

// The API as the server configures it, every operation on its default answer.
const http::Handler& Api() {
  static const http::Handler handler = [] {
    auto doc = ::spec::runtime::LoadDocument(::spec::restapi::SwaggerJSON, ::spec::restapi::FlatSwaggerJSON);
    if (!doc) fuzz::Fail("load the API document", doc.error().Text());
    static auto api = ::spec::restapi::operations::NewZelvoUserRadidiAPI(*doc);
    return ::spec::restapi::configureAPI(*api);
  }();
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const http::Handler& api = Api();
  TextRequest r(fuzz::Text(data, size));
  Answer w;
  api(r, w);
  fuzz::Check(w.Status() >= 100 && w.Status() <= 599, "every request gets an answer with a status");
  return 0;
}
