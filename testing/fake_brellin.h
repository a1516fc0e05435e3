// A Brellin service for tests: answers from its members, records every call
// with its arguments, and fails every call with `fail` when that is set.
// Header only; a test that includes it links internal_service_brellin_service.
#pragma once

#include <string>
#include <vector>

#include "internal/service/brellin_service/brellin_service.h"

namespace testing_support {

// Plays the service with canned data: a test sets the public members, runs the code under test,
// then compares calls and the captured arguments. Operations that return a value go through
// answer(), which records the call line first and then picks between fail and the value. Those
// that return lib::Error do the same steps by hand. Some arguments too rich for a text line are
// kept in members of their own, where a later call overwrites them. Members are read and written
// with no lock, so calls from several threads must not overlap.
class FakeBrellin final : public service::brellin_service::BrellinService {
 public:
  using BS = service::brellin_service::BrellinService;
  template <class T>
  using R = lib::Result<T>;
  using Devices = model::bo::device_bo::Devices;

  // One line per call: the operation's name and its text arguments.
  std::vector<std::string> calls;
  // Empty by default, which tests as false and means success. Once set it applies to all later
  // calls until the test resets it; there is no failure by call name here.
  lib::Error fail;

  // Left empty, it makes GetDevice succeed with no device, which differs from the failure that
  // fail produces; user, admin and visitor work the same way.
  std::optional<model::bo::device_bo::Device> device;
  Devices cardDevices, keyvaneDevices, fingerprintDevices;
  int64_t modeResult = 0;
  std::optional<model::bo::nfc_bo::AccessNfcReaderMode> nfcMode;
  std::optional<model::bo::fingerprint_bo::AccessFingerprintReaderMode> fingerprintMode;
  std::optional<lib::records::JsonValue> eventData;
  std::optional<service::brellin_service::User> user;
  service::brellin_service::Users users;
  std::optional<service::brellin_service::AdminBO> admin;
  service::brellin_service::AdminBOs admins;
  service::brellin_service::VisitorInfos visitors;
  std::optional<service::brellin_service::VisitorInfo> visitor;
  std::vector<service::brellin_service::VisitorQuery> queries;

  // The arguments shape the call line and don't select a device: id d1 and site s1 record
  // "GetDevice d1 s1" and the answer is device, whatever its own id.
  R<std::optional<model::bo::device_bo::Device>> GetDevice(const lib::Context&, const std::string& id,
                                                           const std::string& site) override {
    return answer("GetDevice " + id + " " + site, device);
  }
  R<Devices> ListSupportRegisterCardDevices(const lib::Context&) override {
    return answer("ListSupportRegisterCardDevices", cardDevices);
  }
  R<Devices> ListSupportKeyvaneDevices(const lib::Context&) override {
    return answer("ListSupportKeyvaneDevices", keyvaneDevices);
  }
  R<Devices> ListSupportRegisterFingerprintDevices(const lib::Context&) override {
    return answer("ListSupportRegisterFingerprintDevices", fingerprintDevices);
  }
  R<int64_t> GotoOrExitReadingNfcMode(const lib::Context&, const spec::models::DeviceType& type, const std::string& id,
                                      const model::bo::nfc_bo::AccessNfcReaderMode& mode) override {
    // Stored before answer() looks at fail, so a test can check the requested mode of a failing
    // call too.
    nfcMode = mode;
    return answer("GotoOrExitReadingNfcMode " + type.str() + " " + id, modeResult);
  }
  R<int64_t> GotoOrExitReadingFingerprintMode(const lib::Context&, const spec::models::DeviceType& type,
                                              const std::string& id,
                                              const model::bo::fingerprint_bo::AccessFingerprintReaderMode& mode) override {
    fingerprintMode = mode;
    return answer("GotoOrExitReadingFingerprintMode " + type.str() + " " + id, modeResult);
  }
  lib::Error PostUserRadidiEvent(const lib::Context&, const std::string& type,
                                 std::optional<lib::records::JsonValue> data) override {
    eventData = std::move(data);
    calls.push_back("PostUserRadidiEvent " + type);
    return fail;
  }
  lib::Error SendEmail(const lib::Context&, const model::bo::device_bo::SendEmailParam&) override {
    calls.push_back("SendEmail");
    return fail;
  }
  lib::Error PushNotification(const lib::Context&, const model::bo::device_bo::PushNotificationParam&) override {
    calls.push_back("PushNotification");
    return fail;
  }
  R<model::bo::device_bo::InvitationLink> GetInvitationLink(const lib::Context&, const std::string& id) override {
    // Has no member behind it: a default-built link is the answer for any id.
    return answer("GetInvitationLink " + id, model::bo::device_bo::InvitationLink{});
  }
  R<service::brellin_service::AccessGlobalConfig> GetAccessGlobalConfig(const lib::Context&) override {
    return answer("GetAccessGlobalConfig", service::brellin_service::AccessGlobalConfig{});
  }
  R<service::brellin_service::VyrneInfo> GetVyrneInfo(const lib::Context&) override {
    return answer("GetVyrneInfo", service::brellin_service::VyrneInfo{});
  }
  R<std::optional<service::brellin_service::User>> GetUserInfo(const lib::Context&, const std::string& id) override {
    return answer("GetUserInfo " + id, user);
  }
  R<service::brellin_service::Users> ListUserInfos(const lib::Context&, const std::vector<std::string>& ids) override {
    return answer("ListUserInfos " + join(ids), users);
  }
  R<service::brellin_service::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>& keyword,
                                                     const std::optional<std::string>& group, int64_t size,
                                                     int64_t num) override {
    // An absent keyword or group is written as a placeholder, which keeps it apart from an empty
    // one. Keyword ann, group g1, size 20 and num 1 give "SearchPageUsers ann g1 20 1".
    return answer("SearchPageUsers " + keyword.value_or("<none>") + " " + group.value_or("<none>") + " " +
                      std::to_string(size) + " " + std::to_string(num),
                  users);
  }
  R<std::optional<service::brellin_service::AdminBO>> GetAdmin(const lib::Context&, const std::string& id) override {
    return answer("GetAdmin " + id, admin);
  }
  R<service::brellin_service::AdminBOs> ListAdmins(const lib::Context&, const std::vector<std::string>& ids) override {
    return answer("ListAdmins " + join(ids), admins);
  }
  R<service::brellin_service::VisitorInfos> ListVisitors(
      const lib::Context&, const std::vector<service::brellin_service::VisitorQuery>& q) override {
    // The line for this call carries no arguments, so the whole query list is kept here for the
    // test to inspect.
    queries = q;
    return answer("ListVisitors", visitors);
  }
  R<std::optional<service::brellin_service::VisitorInfo>> GetVisitor(const lib::Context&, const std::string& id,
                                                                     const std::string& site) override {
    return answer("GetVisitor " + id + " " + site, visitor);
  }

 private:
  template <class T>
  R<T> answer(std::string call, const T& value) {
    // Recorded before the check below, so failing calls show up in calls as well.
    calls.push_back(std::move(call));
    if (fail) return lib::Fail(fail);
    return value;
  }
  static std::string join(const std::vector<std::string>& ids) {
    std::string out;
    // Puts a comma between ids: a and b give "a,b". With no ids the text is empty and the line
    // ends in a space, as in "ListAdmins ".
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  }
};

}  // namespace testing_support
