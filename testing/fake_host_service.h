// A host service whose answers a test sets: internet reachability (a queue
// whose last answer repeats), public address, zone, host name and serial
// number (a queue too), each readable failing. Counts the calls. Header
// only; link internal_service_host_service.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "internal/service/host_service/host_service.h"

namespace testing_support {

// Answers questions about the host from values a test sets beforehand instead of asking the
// machine. The setters replace a value under the mutex, and the interface methods copy it out
// under the same mutex, so a test may change answers while other threads call. Single values go
// through answer, which also counts the call, while the two queues are handled in their own
// methods. Operations without a scripted value fail or do nothing, and are not counted.
class FakeHostService final : public service::host_service::HostService {
 public:
  template <class T>
  using R = lib::Result<T>;

  // ---- scripting
  void SetInternet(std::deque<bool> answers) {
    std::lock_guard<std::mutex> l(mu_);
    // Replaces whatever is left of the earlier queue instead of adding to it.
    internet_ = std::move(answers);
  }
  void SetPublicIp(R<std::string> ip) {
    std::lock_guard<std::mutex> l(mu_);
    publicIp_ = std::move(ip);
  }
  void SetTimezone(R<std::string> tz) {
    std::lock_guard<std::mutex> l(mu_);
    timezone_ = std::move(tz);
  }
  void SetHostname(R<std::string> name) {
    std::lock_guard<std::mutex> l(mu_);
    hostname_ = std::move(name);
  }
  // Serial numbers in the order asked; the last repeats.
  void SetSerials(std::deque<std::string> serials) {
    std::lock_guard<std::mutex> l(mu_);
    serials_ = std::move(serials);
  }
  void SetDeviceId(R<std::string> id) {
    std::lock_guard<std::mutex> l(mu_);
    deviceId_ = std::move(id);
  }
  // The name must match the method name exactly; operations that are not counted, such as
  // GetDeviceIp, give 0 even after being called.
  int Calls(const std::string& op) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  // ---- the interface
  R<std::string> GetAnonymousDeviceId(const lib::Context&) override { return unused(); }
  R<std::string> GetDeviceId(const lib::Context&) override { return answer("GetDeviceId", deviceId_); }
  R<std::string> GetDeviceIp(const lib::Context&) override { return unused(); }
  R<std::string> GetDeviceType(const lib::Context&) override { return unused(); }
  std::string GetHardWareSerialNo(const lib::Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_["GetHardWareSerialNo"];
    // With no serials set the answer is an empty string, and the call has still been counted.
    if (serials_.empty()) return "";
    std::string s = serials_.front();
    // The last entry is never removed, so {"a", "b"} answers a, b, b and so on.
    if (serials_.size() > 1) serials_.pop_front();
    return s;
  }
  R<std::string> GetHostname(const lib::Context&) override { return answer("GetHostname", hostname_); }
  R<std::string> GetMacIdentifier(const lib::Context&) override { return unused(); }
  R<std::string> GetPublicIp(const lib::Context&) override { return answer("GetPublicIp", publicIp_); }
  R<std::string> GetSemverVersion(const lib::Context&) override { return unused(); }
  R<std::string> GetTimezone(const lib::Context&) override { return answer("GetTimezone", timezone_); }
  R<std::string> GetDorvikMac(const lib::Context&) override { return unused(); }
  bool IsConnectToInternet() override {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_["IsConnectToInternet"];
    // An empty queue means online, so tests that don't care about reachability need no setup. A
    // queue of {false, true} answers false once, then true from there on.
    if (internet_.empty()) return true;
    bool up = internet_.front();
    if (internet_.size() > 1) internet_.pop_front();
    return up;
  }
  R<bool> IsGatewayConsole(const lib::Context&) override { return lib::Fail(lib::NewError("not used here")); }
  // Reports success at once through an empty error; no value is refreshed and no call is counted.
  lib::Error RefreshWithRetry(const lib::Context&, const std::string&) override { return {}; }
  // The callback is dropped, so changing a value through a setter notifies nobody.
  void SetOnHostInfoChanged(service::host_service::OnHostInfoChanged) override {}

 private:
  static R<std::string> unused() { return lib::Fail(lib::NewError("not used here")); }
  // Takes the value by reference and copies it only once the lock is held, so a setter on another
  // thread can't change it midway. Callers must not hold mu_ already, as std::mutex can't be
  // locked twice by one thread.
  R<std::string> answer(const char* op, const R<std::string>& v) {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_[op];
    return v;
  }

  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::deque<bool> internet_;
  std::deque<std::string> serials_;
  R<std::string> publicIp_ = std::string("203.0.113.7");
  R<std::string> timezone_ = std::string("Europe/Berlin");
  R<std::string> hostname_ = std::string("console-1");
  // Unlike the three values above, this one fails until SetDeviceId gives it an answer.
  R<std::string> deviceId_ = unused();
};

}  // namespace testing_support
