/*
 * Answers identity requests from a map of paths to replies, filled with defaults by the
 * constructor and changed through Answer. The peer's handler looks paths up under mu_, since a
 * test may change answers while requests arrive.
 */
#include "testing/fake_sentrel.h"

namespace testing_support {
namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string FakeSentrel::LocatePath(const std::string& mac) { return "/api/identity/device/" + mac + "/locate"; }

FakeSentrel::FakeSentrel() {
  answers_[kFingerprintRegister] = PeerReply::Json(204, "");
  answers_[kFingerprintQuit] = PeerReply::Json(204, "");
  answers_[kNfcRegister] = PeerReply::Json(200, "{}");
  answers_[kNfcSessionPrefix] = PeerReply::Json(204, "");
  peer_.Handle([this](const PeerRequest& r) {
    const std::string path = r.Path();
    std::lock_guard lock(mu_);
    // Exact paths come first, so an answer set for one session or one LocatePath wins over the
    // general defaults below.
    if (auto it = answers_.find(path); it != answers_.end()) return it->second;
    if (startsWith(path, kNfcSessionPrefix)) return answers_[kNfcSessionPrefix];
    if (startsWith(path, "/api/identity/device/") && path.size() > 7 && path.ends_with("/locate"))
      return PeerReply::Json(204, "");
    return PeerReply::Json(404, R"({"error":"no such path","name":"not_found"})");
  });
}

void FakeSentrel::Answer(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  answers_[path] = PeerReply::Json(status, std::move(body));
}

// Given kNfcSessionPrefix, this gathers the requests of every card session; any other path must
// match in full.
std::vector<PeerRequest> FakeSentrel::RequestsTo(const std::string& path) const {
  std::vector<PeerRequest> out;
  for (auto& r : peer_.Requests())
    if (r.Path() == path || (path == kNfcSessionPrefix && startsWith(r.Path(), path))) out.push_back(std::move(r));
  return out;
}

}  // namespace testing_support
