/*
 * Plays a REST and a JSON-RPC service on one peer, with answers set by the test. A POST to the RPC
 * path goes to its own route; other requests reach the fallback, which looks up the path whatever
 * the method. Answers and recorded calls share one mutex.
 */
#include "testing/fake_vyrne.h"

#include <chrono>

#include "lib/records/json.h"

namespace testing_support {

FakeVyrne::FakeVyrne() {
  peer_.Handle([this](const PeerRequest& r) {
    std::lock_guard lock(mu_);
    auto it = rest_.find(r.Path());
    if (it == rest_.end()) return PeerReply::Json(404, R"({"code":"NOT_FOUND","msg":"no such path"})");
    return it->second;
  });
  peer_.Route("POST", kRpcPath, [this](const PeerRequest& r) { return ServeRpc(r); });
}

void FakeVyrne::Rest(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  rest_[path] = PeerReply::Json(status, std::move(body));
}

void FakeVyrne::Rpc(const std::string& method, RpcAnswer answer) {
  std::lock_guard lock(mu_);
  rpc_[method] = std::move(answer);
}

std::vector<FakeVyrne::RpcCall> FakeVyrne::RpcCalls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

FakeVyrne::RpcCall FakeVyrne::LastRpc() const {
  std::lock_guard lock(mu_);
  return calls_.empty() ? RpcCall{} : calls_.back();
}

PeerReply FakeVyrne::ServeRpc(const PeerRequest& r) {
  auto doc = lib::records::ParseJSON(r.body);
  if (!doc) return PeerReply::Text(400, "bad json");
  const auto* method = doc->Find("method");
  const auto* params = doc->Find("params");
  const auto* id = doc->Find("id");
  std::string name = method && method->is_string() ? method->string_value() : "";
  RpcAnswer a;
  {
    std::lock_guard lock(mu_);
    // The call is recorded before its answer is looked up, so calls to unknown methods show up
    // too.
    calls_.push_back({name, params ? params->Dump() : "", r.body});
    auto it = rpc_.find(name);
    if (it == rpc_.end()) {
      a.error = R"({"code":-32601,"message":"no such method"})";
    } else {
      a = it->second;
    }
  }
  // The caller's id is echoed, or null when it sent none.
  std::string body = R"({"jsonrpc":"2.0","id":)" + (id ? id->Dump() : "null");
  body += a.error.empty() ? R"(,"result":)" + a.result + "}" : R"(,"error":)" + a.error + "}";
  PeerReply reply = PeerReply::Json(200, body);
  // A client must give up within this minute to see no answer.
  if (a.never) reply.delay = std::chrono::minutes(1);  // cut short when the peer stops
  return reply;
}

}  // namespace testing_support
