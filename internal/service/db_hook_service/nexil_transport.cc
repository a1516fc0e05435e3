/*
 * Puts a wrapper around the OpenAPI runtime so that a call to the agent carries three headers and
 * a time limit, and decides which agent address and which application version are acceptable.
 * NewNexilTransport builds the plain HTTP runtime and wraps it; Submit then copies the operation,
 * replaces its authentication writer with one that sets the headers, bounds its context and passes
 * it on. The loopback rule lives in NexilAgentHost alone: NewNexilTransport takes options.host as
 * given, so a host read from the properties has to pass through NexilAgentHost first.
 */
#include "internal/service/db_hook_service/nexil_transport.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <utility>

#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/openapi/runtime.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {
namespace {

namespace oa = lib::openapi;

constexpr char kFeatures[] = R"(["unassigned_nfc_sync"])";

// The runtime's request authentication writer as a plain function.
class ClientAuthInfoWriterFunc final : public oa::ClientAuthInfoWriter {
 public:
  using Fn = std::function<lib::Error(oa::ClientRequest&, const oa::Formats&)>;
  explicit ClientAuthInfoWriterFunc(Fn fn) : fn_(std::move(fn)) {}
  lib::Error AuthenticateRequest(oa::ClientRequest& r, const oa::Formats& formats) const override {
    return fn_(r, formats);
  }

 private:
  Fn fn_;
};

class nexilTransport final : public oa::ClientTransport {
 public:
  nexilTransport(oa::ClientTransportPtr inner, std::chrono::nanoseconds deadline)
      : innerTran_(std::move(inner)), deadline_(deadline), l_(lib::log::NewForSubModule("service/db_hook")) {}

  lib::Result<oa::AnswerPtr> Submit(const oa::ClientOperation& op) override {
    oa::ClientOperation out = op;
    // An operation without a context gets an empty one, so the version lookup and the timeout
    // below have something to work on.
    const lib::Context ctx = op.Context ? *op.Context : lib::Context();
    std::string version = pkg::db_hook_helper::AppVersionFromContext(ctx);
    if (!version.empty() && !IsForwardableAppVersion(version)) {
      // The value is the client's: only its length is worth a line, once.
      if (!warned_.exchange(true))
        l_->Warnf("x-zos-channel left out: the application version (%d bytes) is not 1-64 of [A-Za-z0-9._+-]",
                  version.size());
      version.clear();
    }
    // Takes the place of whatever AuthInfo the operation came with. The lambda owns its version
    // and its copy of the id, so it refers to no local of this call.
    out.AuthInfo = std::make_shared<ClientAuthInfoWriterFunc>(
        [version = std::move(version), id = op.ID](oa::ClientRequest& r, const oa::Formats&) -> lib::Error {
          if (!version.empty())
            if (auto err = r.SetHeaderParam("x-zos-channel", {version})) return err;
          if (auto err = r.SetHeaderParam("x-zos-features", {kFeatures})) return err;
          return r.SetHeaderParam("x-nexil-sync-op", {id});
        });
    // Inside the committer's context, never longer than the deadline: the
    // transaction holds its locks and its connection until the agent answers.
    auto [bounded, cancel] = ctx.WithTimeout(std::chrono::duration_cast<lib::Context::Clock::duration>(deadline_));
    out.Context = bounded;
    auto result = innerTran_->Submit(out);
    cancel();
    return result;
  }

 private:
  oa::ClientTransportPtr innerTran_;
  std::chrono::nanoseconds deadline_;
  lib::log::LoggerPtr l_;
  std::atomic<bool> warned_{false};
};

// The length cap keeps v far from overflow. from_chars stops at the first non-digit, so "60a"
// parses as 60 and fails the end check; "65536" parses fully and fails the range.
bool PortOK(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

// Four decimal octets, the first 127.
bool LoopbackV4(std::string_view h) {
  int parts = 0;
  unsigned first = 0;
  while (true) {
    // Without a further dot, substr(0, npos) takes the rest as the last octet. "127.0.0.1.5"
    // therefore counts five parts and fails the final test.
    size_t dot = h.find('.');
    std::string_view o = h.substr(0, dot);
    unsigned v = 0;
    if (o.empty() || o.size() > 3) return false;
    auto [end, ec] = std::from_chars(o.data(), o.data() + o.size(), v);
    if (ec != std::errc() || end != o.data() + o.size() || v > 255) return false;
    if (parts++ == 0) first = v;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

bool LoopbackWithPort(std::string_view a) {
  // For "[::1]:65535" close is 4, the host is the three characters from 1, and the port starts at
  // 6. Other spellings of the IPv6 loopback are refused.
  if (a.starts_with('[')) {
    size_t close = a.find("]:");
    return close != std::string_view::npos && a.substr(1, close - 1) == "::1" && PortOK(a.substr(close + 2));
  }
  size_t colon = a.rfind(':');
  return colon != std::string_view::npos && LoopbackV4(a.substr(0, colon)) && PortOK(a.substr(colon + 1));
}

}  // namespace

bool IsForwardableAppVersion(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  // A list of allowed characters keeps spaces, CR and LF out, so a version cannot end its header
  // line and start another.
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

lib::Result<std::string> NexilAgentHost(const wrapper::prop::Props* props) {
  namespace keys = wrapper::prop::keys;
  if (!props || !props->IsSet(keys::kNexilAgentAddress)) return std::string(kNexilAgentHost);
  std::string a = props->GetString(keys::kNexilAgentAddress);
  if (!LoopbackWithPort(a))
    return lib::Fail(lib::Errorf("%s must be a loopback address with a port (127.0.0.1:6080, [::1]:6080): %q",
                                 keys::kNexilAgentAddress, a));
  return a;
}

std::shared_ptr<oa::ClientTransport> NewNexilTransport(NexilTransportOptions options) {
  oa::RuntimeOptions ro;
  ro.FallbackTimeout = options.deadline;
  auto runtime = oa::New(std::move(options.host), kNexilAgentBasePath, {oa::kSchemeHTTP}, ro);
  return std::make_shared<nexilTransport>(std::move(runtime), options.deadline);
}

}  // namespace service::db_hook_service
