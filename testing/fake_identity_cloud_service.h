// An in-process pass cloud client for tests of the pass service: records
// every call with its arguments, answers from its members, fails a named
// operation (or all) when told, and encrypts what it is handed the way the
// real client does, under the test keys of FakePassCloud (Props() holds
// them, for the code under test that decrypts bundle tokens). Header only;
// link internal_service_identity_cloud_service and testing_fake_pass_cloud.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/service/identity_cloud_service/aes.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "lib/format.h"
#include "lib/records/codec.h"
#include "testing/fake_pass_cloud.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace testing_support {

// Stands in for the cloud client by logging each call, then returning an error or a value the test
// has placed in a public member. Every interface method goes through record, directly or by way of
// answer, and record is where failures are chosen. The status changes go on to send, which
// encrypts the instance id and keeps the request for Sent. Calls therefore shows what the code
// under test passed in, while Sent shows what would have left the client. Set the public members
// before the calls start, since tests write them without the mutex.
class FakeIdentityCloudService final : public service::identity_cloud_service::IdentityCloudService {
 public:
  using Error = lib::Error;
  template <class T>
  using R = lib::Result<T>;
  using Ctx = lib::Context;
  using Req = model::bo::identity_cloud_bo::UpdateKeyvaneRequest;
  using Restore = model::bo::identity_cloud_bo::RestoreConsoleResponse;
  using Created = model::bo::identity_cloud_bo::CreatedKeyvane;
  using CreateReq = model::bo::identity_cloud_bo::CreateKeyvaneRequest;
  using Cloud = model::bo::identity_cloud_bo::CloudKeyvane;
  using Console = model::bo::identity_cloud_bo::ConsoleSetting;
  using Billing = model::bo::identity_cloud_bo::BillingSetting;
  using BillingReq = model::bo::identity_cloud_bo::UpdateBillingSettingRequest;
  using Timezone = model::bo::identity_cloud_bo::PublicTimezone;
  using ActivationResult = model::bo::identity_cloud_bo::PassActivationResult;
  using ActivationParams = model::bo::identity_cloud_bo::PassActivationParams;
  using ActiveDays = model::bo::identity_cloud_bo::PassActiveDays;
  using Params = model::bo::identity_cloud_bo::UpdateKeyvaneParams;

  struct Call {
    std::string op;
    std::string args;  // the arguments as compact JSON (a list of them)
  };

  FakeIdentityCloudService() : props_(std::make_shared<wrapper::prop::PropsImpl>()) {
    namespace keys = wrapper::prop::keys;
    // The same AES key is stored under all four names, so encryption and decryption agree
    // whichever of them is looked up.
    for (auto key : {keys::kKeyvaneSecretAesKeyDf, keys::kKeyvaneSecretAesKeyStg, keys::kKeyvaneSecretAesKeyCellproto,
                     keys::kKeyvaneSecretAesKeyPrd})
      props_->Set(key, FakePassCloud::kAesKeyHex);
    props_->Set(keys::kKeyvaneSecretTransportKey, FakePassCloud::kTransportKeyHex);
    props_->Set(keys::kKeyvaneSecretDeviceCredential, FakePassCloud::kDeviceCredential);
  }

  // The test keys, for EncryptByAes and DecryptByAes of the code under test.
  const std::shared_ptr<wrapper::prop::PropsImpl>& Props() const { return props_; }
  std::string Encrypt(const std::string& plain) const {
    return *service::identity_cloud_service::EncryptByAes(plain, props_.get());
  }
  std::string Decrypt(const std::string& text) const {
    auto p = service::identity_cloud_service::DecryptByAes(text, props_.get());
    // A marker is returned instead of an error, so a comparison in a test fails with readable
    // text.
    return p ? *p : std::string("<undecryptable>");
  }

  // ---- scripting (set before the calls; guarded for calls from other threads)
  void Fail(const std::string& op, Error err) {
    std::lock_guard<std::mutex> l(mu_);
    // The name must equal the one the method passes to record. An entry lasts for all later calls,
    // and setting the same name again replaces it. An empty Error stored for one operation exempts
    // it from FailAll, because the named entry is found first.
    fail_[op] = std::move(err);
  }
  void FailAll(Error err) { Fail("*", std::move(err)); }
  // Answers both FetchAllCards and UpdateWalletCards; an update doesn't alter it, so a test that
  // expects changed cards must set them itself.
  std::vector<model::bo::identity_cloud_bo::CloudKeyvane> cards;
  std::vector<model::bo::identity_cloud_bo::CreatedKeyvane> created;
  // Shared by the fetch, register and update of the billing setting; the request's values are not
  // merged into it.
  model::bo::identity_cloud_bo::BillingSetting billing;
  model::bo::identity_cloud_bo::PublicTimezone timezone;
  std::vector<model::bo::identity_cloud_bo::ConsoleSetting> consoles;
  // Answers both ConsoleTransfer and TransferConsolePasses.
  model::bo::identity_cloud_bo::RestoreConsoleResponse transfer;
  model::bo::identity_cloud_bo::PassActivationResult activation;
  std::string orgName;
  // The instance id the status changes go under ("accessInstanceId not exist" when empty).
  std::string accessInstanceId = "inst-1";

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  size_t Count(const std::string& op) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Failed calls count as well, since record
    // logs before it looks for a failure.
    for (const auto& c : calls_) n += c.op == op;
    return n;
  }
  // The status changes as the cloud received them: ids encrypted, op_status set.
  std::vector<model::bo::identity_cloud_bo::UpdateKeyvaneRequest> Sent() const {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

  // ---- the interface
  Error ActivateWalletNfc(const Ctx&, const std::vector<Req>& reqs) override {
    // Logs the requests as they came in, before the instance id and defaults are filled in below.
    if (auto err = record("ActivateWalletNfc", reqs)) return err;
    if (accessInstanceId.empty()) return lib::Errorf("accessInstanceId not exist");
    std::vector<Req> copy = reqs;
    for (auto& r : copy) {
      // Overwrites any instance id the caller supplied, whereas status and reason are filled in
      // only when empty: a request with its own OpStatus keeps it, and one without goes out as
      // "provision".
      r.AccessInstanceId = accessInstanceId;
      if (r.OpStatus.empty()) r.OpStatus = "provision";
      if (r.Reason.empty()) r.Reason = "ASSIGN_USER";
    }
    return send(copy);
  }
  // The method returns nothing, so an error set for it can't reach the caller; only the logged
  // call shows. The 0 is a placeholder argument, as in the other calls without parameters.
  void CheckSupportKeyvane(const Ctx&) override { lib::IgnoreError(record("CheckSupportKeyvane", 0), "no error"); }
  R<Restore> ConsoleTransfer(const Ctx&, const std::string& id, const std::string& console,
                             const std::string& serial) override {
    // The log holds the three strings in this order: id, console, serial.
    return answer("ConsoleTransfer", std::vector<std::string>{id, console, serial}, transfer);
  }
  R<std::vector<Created>> CreateWalletCards(const Ctx&, const CreateReq& req) override {
    return answer("CreateWalletCards", req, created);
  }
  R<std::vector<Cloud>> FetchAllCards(const Ctx&) override { return answer("FetchAllCards", 0, cards); }
  R<std::vector<Console>> FetchAllConsoles(const Ctx&) override { return answer("FetchAllConsoles", 0, consoles); }
  R<Billing> FetchConsoleBasicSetting(const Ctx&) override { return answer("FetchConsoleBasicSetting", 0, billing); }
  R<Timezone> GetTimezoneByIp(const Ctx&, const std::string& ip) override {
    return answer("GetTimezoneByIp", ip, timezone);
  }
  R<std::string> GetVyrneOrgName(const Ctx&) override { return answer("GetVyrneOrgName", 0, orgName); }
  Error RefreshStandardClientAuthToken() override { return record("RefreshStandardClientAuthToken", 0); }
  R<Billing> RegisterBillingSetting(const Ctx&, const BillingReq& req) override {
    return answer("RegisterBillingSetting", req, billing);
  }
  R<ActivationResult> ReportPassActivationToCloud(const Ctx&, const ActivationParams& p) override {
    return answer("ReportPassActivationToCloud", p, activation);
  }
  Error ReportKeyvaneActiveDays(const Ctx&, const ActiveDays& report) override {
    return record("ReportKeyvaneActiveDays", report);
  }
  R<Restore> TransferConsolePasses(const Ctx&, const std::string& consoleId) override {
    return answer("TransferConsolePasses", consoleId, transfer);
  }
  R<Billing> UpdateBillingSetting(const Ctx&, const BillingReq& req) override {
    if (auto err = record("UpdateBillingSetting", req)) return lib::Fail(err);
    // Checked after record, so the call is logged even when the id is missing, and an error set by
    // Fail wins over this one. The id looked at is the request's own, not the accessInstanceId
    // member.
    if (req.AccessInstanceId.empty()) return lib::Fail(lib::Errorf("accessInstanceId nil"));
    return billing;
  }
  R<std::vector<Cloud>> UpdateWalletCards(const Ctx&, const std::vector<Params>& list) override {
    return answer("UpdateWalletCards", list, cards);
  }
  Error UpdateWalletNfc(const Ctx&, const Req& req) override {
    if (auto err = record("UpdateWalletNfc", req)) return err;
    if (accessInstanceId.empty()) return lib::Errorf("accessInstanceId not exist");
    Req copy = req;
    copy.AccessInstanceId = accessInstanceId;
    // Always replaced, even if the caller set a status, unlike in ActivateWalletNfc; Reason is
    // passed on untouched.
    copy.OpStatus = "update";
    return send({copy});
  }
  Error UpdateWalletNfcToAccessCloud(const Ctx&, const std::vector<Req>& reqs) override {
    if (auto err = record("UpdateWalletNfcToAccessCloud", reqs)) return err;
    // Passes the requests on with the caller's own instance ids and statuses; the accessInstanceId
    // member plays no part here.
    return send(reqs);
  }

 private:

  template <class A>
  Error record(const std::string& op, const A& args) {
    // Serialized before the lock is taken, as the arguments belong to the caller and need no
    // guarding.
    auto json = lib::records::MarshalValue(args);
    std::lock_guard<std::mutex> l(mu_);
    // If the arguments can't be serialized the call is still logged, with empty args.
    calls_.push_back({op, json ? *json : std::string()});
    // A named entry takes precedence over the "*" entry of FailAll, and an empty Error at the end
    // means success.
    if (auto it = fail_.find(op); it != fail_.end()) return it->second;
    if (auto it = fail_.find("*"); it != fail_.end()) return it->second;
    return {};
  }
  // Logs first, then returns a copy of the member or the chosen error. record has released mu_ by
  // the time it is locked again here; holding it across both would deadlock.
  template <class A, class T>
  R<T> answer(const std::string& op, const A& args, const T& value) {
    if (auto err = record(op, args)) return lib::Fail(err);
    std::lock_guard<std::mutex> l(mu_);
    return value;
  }
  // Takes the list by value, so encrypting the ids leaves the caller's requests as they were.
  Error send(std::vector<Req> reqs) {
    // An empty instance id stays empty instead of becoming the ciphertext of an empty string, so a
    // test can still see that it was missing.
    for (auto& r : reqs)
      if (!r.AccessInstanceId.empty()) r.AccessInstanceId = Encrypt(r.AccessInstanceId);
    std::lock_guard<std::mutex> l(mu_);
    // Adds one entry per request, not per call: activating three cards in one call grows Sent by
    // three and Calls by one. Calls that failed in record never get here.
    sent_.insert(sent_.end(), reqs.begin(), reqs.end());
    return {};
  }

  // Filled once in the constructor and handed out by Props as a shared pointer, so the code under
  // test works with the same keys as Encrypt and Decrypt.
  std::shared_ptr<wrapper::prop::PropsImpl> props_;
  // Guards the three containers below; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Error> fail_;
  std::vector<Call> calls_;
  std::vector<Req> sent_;
};

}  // namespace testing_support
