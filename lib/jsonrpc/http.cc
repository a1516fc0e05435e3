// The HTTP transport: every message is one POST exchange on the caller's thread.
#include <curl/curl.h>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include <mutex>

#include "lib/format.h"
#include "lib/http_status.h"
#include "lib/jsonrpc/json.h"
#include "lib/jsonrpc/transport.h"

namespace lib::jsonrpc {

namespace {

// The function-local flag makes concurrent first requests wait until curl's process-wide set-up
// has finished, so no handle is made before it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State the three curl callbacks below share for one request. It lives on doRequest's stack, which
// is enough because curl_easy_perform returns only after the last callback.
struct Exchange {
  const lib::Context* ctx;
  size_t max_body;
  std::string body;
  bool body_too_large = false;
  std::string status_line;  // "500 Internal Server Error"
};

// A chunk that would pass the limit is dropped whole: with max_body 10 and 8 bytes held, a chunk
// of 3 gives 11 and is refused, while a chunk of 2 still fits.
size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  size_t len = size * n;
  if (ex->body.size() + len > ex->max_body) {
    // Set before the abort so that doRequest can tell this write error from a real one.
    ex->body_too_large = true;
    return 0;  // aborts the transfer
  }
  ex->body.append(data, len);
  return len;
}

// Curl hands over one header line per call. The full length is returned even for lines that are
// ignored, since a different count would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  std::string_view line(data, size * n);
  // Each response of the exchange (100 Continue first, say) starts a new status.
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.remove_suffix(1);
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; "HTTP/2 404" leaves just "404", which
    // doRequest completes.
    auto sp = line.find(' ');
    ex->status_line =
        sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return size * n;
}

// A non-zero result aborts the transfer. Curl calls this about once a second even when no data
// moves, so a cancelled context also ends a request that is waiting for its answer.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(arg);
  return ex->ctx->Done() ? 1 : 0;
}

struct Reply {
  std::string body;
  bool body_complete = true;
  lib::Error status_err;  // set for a status outside 200..299
};

// Holds no open connection: each send builds its own curl handle from the constant members. Only
// closeCh_ changes state, and a request in progress follows its caller's context, not close().
class httpConnImpl final : public httpConn {
 public:
  // redacted_ is computed from the member url_, because the parameter url has already been moved
  // from.
  httpConnImpl(std::string url, HTTPClient client)
      : url_(std::move(url)), redacted_(RedactedURL(url_)), client_(client) {
    std::tie(closeCh_, closeCancel_) = lib::Context().WithCancel();
  }

  std::vector<BeforeCallProcHook> FetchBeforeCallProcHook() const override { return {}; }
  void RegisterBeforeCallProcHook(std::vector<BeforeCallProcHook>) override {}

  void close() override {
    std::call_once(closeOnce_, [this] { closeCancel_(); });
  }
  lib::Context closed() const override { return closeCh_; }

  // Replies are returned by the send methods, so there is nothing to read here. The call parks its
  // thread until close() and then reports the end of input; the hour is just the length of one
  // wait.
  lib::Result<readBatchResult> readBatch() override {
    while (!closeCh_.WaitFor(std::chrono::hours(1))) {
    }
    return Fail(ErrEOF());
  }

  std::string remoteAddr() const override { return redacted_; }

  lib::Error writeJSON(const lib::Context&, const OutgoingJSON&) override {
    return NewError("json-rpc: the HTTP transport sends only through exchanges");
  }

  lib::Result<jsonrpcMessage> sendHTTP(const lib::Context& ctx,
                                       const jsonrpcMessage& msg) override {
    auto text = EncodeMessage(msg);
    if (!text) return Fail(text.error());
    auto reply = doRequest(ctx, *text);
    if (!reply) return Fail(reply.error());
    // The status is checked before the size, so an error answer with an oversized body is still
    // reported by its status, without the cut-off text.
    if (reply->status_err) {
      if (!reply->body_complete) return Fail(reply->status_err);
      return Fail(Errorf("%s %s", reply->status_err.Text(), reply->body));
    }
    if (!reply->body_complete)
      return Fail(Errorf("Post %q: response body exceeds %d bytes", redacted_,
                         client_.MaxResponseSize));
    return DecodeMessage(reply->body);
  }

  lib::Result<std::vector<jsonrpcMessage>> sendBatchHTTP(
      const lib::Context& ctx, const std::vector<jsonrpcMessage>& msgs) override {
    auto text = EncodeBatch(msgs);
    if (!text) return Fail(text.error());
    auto reply = doRequest(ctx, *text);
    if (!reply) return Fail(reply.error());
    // Unlike sendHTTP, the error carries the status alone and leaves out the body.
    if (reply->status_err) return Fail(reply->status_err);
    if (!reply->body_complete)
      return Fail(Errorf("Post %q: response body exceeds %d bytes", redacted_,
                         client_.MaxResponseSize));
    return DecodeMessageArray(reply->body);
  }

 private:
  // POSTs body; a transport failure is the error, a bad status comes back in
  // the reply with the body read so far.
  lib::Result<Reply> doRequest(const lib::Context& ctx, const std::string& body) {
    if (auto err = ctx.Err()) return Fail(Wrapf(err, "Post %q", redacted_));
    GlobalInit();
    CURL* h = curl_easy_init();
    if (!h) return Fail(Errorf("Post %q: cannot start the HTTP client", redacted_));
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    // An empty value removes the Expect header curl may add to larger posts, and with it the wait
    // for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    Exchange ex{&ctx, client_.MaxResponseSize};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Proxies from the environment apply, but never to the loopback peers.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so body must stay alive and unchanged until the
    // transfer ends. The explicit size below lets it hold any bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    // Curl calls OnProgress only when its progress meter is switched on; without this line
    // cancellation would go unnoticed during the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    long timeout_ms = static_cast<long>(client_.Timeout.count());
    bool ctx_limits = false;  // the context's deadline is the nearer limit
    if (auto dl = ctx.Deadline()) {
      // Rounded up so the timer does not fire before the deadline: 1200.3 ms left becomes 1201,
      // which beats a client Timeout of 30000 and sets ctx_limits.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
                      *dl - std::chrono::steady_clock::now())
                      .count();
      // Curl reads 0 as no limit, so a deadline that has just passed must become 1 ms.
      if (left < 1) left = 1;
      if (timeout_ms == 0 || left <= timeout_ms) {
        timeout_ms = static_cast<long>(left);
        ctx_limits = true;
      }
    }
    if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);

    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    // The code belongs to the handle and has to be read before the cleanup.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);

    Reply reply;
    // A transfer stopped by OnBody's limit counts as a reply, since its status is known; other
    // failures end here.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.body_too_large)) {
      // Asked first, so an abort made by OnProgress is reported as the context's own error and not
      // as curl's.
      if (auto err = ctx.Err()) return Fail(Wrapf(err, "Post %q", redacted_));
      // Curl's timer can fire slightly before the context counts as done; the caller gets the
      // deadline error either way.
      if (rc == CURLE_OPERATION_TIMEDOUT && ctx_limits)
        return Fail(Wrapf(lib::DeadlineExceeded(), "Post %q", redacted_));
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return Fail(Errorf("Post %q: %s", redacted_, text));
    }
    reply.body = std::move(ex.body);
    reply.body_complete = !ex.body_too_large;
    if (code < 200 || code > 299) {
      std::string status = ex.status_line;
      // A status without a reason phrase, as HTTP/2 sends it, is rebuilt from the code and the
      // standard text, if there is one.
      if (status.empty() || status.find(' ') == std::string::npos) {
        status = std::to_string(code);
        auto reason = lib::HttpStatusText(code);
        if (!reason.empty()) status += " " + std::string(reason);
      }
      reply.status_err = NewError(status);
    }
    return reply;
  }

  // Must stay declared before redacted_, whose initialiser reads it.
  const std::string url_;
  const std::string redacted_;
  const HTTPClient client_;
  std::once_flag closeOnce_;
  lib::Context closeCh_;
  lib::CancelFunc closeCancel_;
};

}  // namespace

// Checks the endpoint once, up front. The returned function does no network work and ignores its
// context, so an unreachable server shows only at the first send.
lib::Result<reconnectFunc> NewHTTPConnect(std::string_view endpoint, HTTPClient client) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) return Fail(Errorf("parse %q: %s", RedactedURL(endpoint), u.error().message()));
  // Schemes compare without case (RFC 3986), as dialling by scheme does.
  if (!boost::urls::grammar::ci_is_equal(u->scheme(), "http") &&
      !boost::urls::grammar::ci_is_equal(u->scheme(), "https"))
    return Fail(Errorf("Post %q: unsupported protocol scheme %q", RedactedURL(endpoint),
                       std::string_view(u->scheme())));
  std::string url(endpoint);
  return reconnectFunc([url = std::move(url),
                        client](const lib::Context&) -> lib::Result<ServerCodecPtr> {
    return ServerCodecPtr(std::make_shared<httpConnImpl>(url, client));
  });
}

}  // namespace lib::jsonrpc
