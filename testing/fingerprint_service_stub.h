// A base for fingerprint service fakes: every operation fails with "not used
// here", so a fake overrides only the ones its test reaches.
#pragma once

#include "internal/service/fingerprint_service/fingerprint_service.h"

namespace testing_support {

// Gives test fakes a complete implementation of the fingerprint service in which each operation
// fails with the same error and does nothing else. A fake derives from it and overrides the
// operations its test needs; a call that strays to another one comes back as an error instead of a
// plausible empty value. Operations without a value return the error directly, the others wrap it
// in a failed result. The class holds no state, so calls need no order or locking. If the
// interface gains a pure virtual operation, it must be added here too, or the fakes built on this
// class become abstract.
class FingerprintServiceStub : public service::fingerprint_service::FingerprintService {
 public:
  using Fingerprint = model::bo::fingerprint_bo::Fingerprint;
  lib::Error AssignFingerprint(const lib::Context&, const std::string&, const std::string&,
                               const std::string&) override {
    return unused();
  }
  lib::Error AssignFingerprints(const lib::Context&, const std::vector<std::string>&, const std::string&,
                                const std::string&, bool) override {
    return unused();
  }
  // Fails like the rest, so a test that relies on this cleanup has to override it.
  lib::Error CleanIDPoolInTest() override { return unused(); }
  lib::Error CreateFingerprint(const lib::Context&,
                               const model::bo::fingerprint_bo::CreateFingerprintRequest&) override {
    return unused();
  }
  lib::Error DeassignByFingerprintId(const lib::Context&, const std::string&) override { return unused(); }
  lib::Error DeleteFingerprint(const lib::Context&, const std::string&, bool) override { return unused(); }
  lib::Result<model::bo::fingerprint_bo::FingerprintData> GetFingerprint(const lib::Context&, const std::string&,
                                                                        bool) override {
    return lib::Fail(unused());
  }
  // The count comes back as a failure, not as 0, so a caller cannot mistake it for an empty store.
  lib::Result<int64_t> GetFingerprintCount(const lib::Context&) override { return lib::Fail(unused()); }
  lib::Result<std::vector<Fingerprint>> ListFingerprint(const lib::Context&, bool) override {
    return lib::Fail(unused());
  }
  // Fails even for an empty list of ids; a fake that should answer "nothing found" must return an
  // empty vector itself.
  lib::Result<std::vector<Fingerprint>> ListFingerprintsByUniqueIds(const lib::Context&,
                                                                    const std::vector<std::string>&) override {
    return lib::Fail(unused());
  }
  lib::Result<std::vector<Fingerprint>> ListFingerprintsByUserIds(const lib::Context&,
                                                                  const std::vector<std::string>&) override {
    return lib::Fail(unused());
  }
  lib::Error ReloadIDPool(const lib::Context&) override { return unused(); }
  lib::Error TestAddFingerprint(const lib::Context&, const std::string&, const std::string&,
                                const std::string&) override {
    return unused();
  }
  lib::Error UpdateFingerprintLastActivity(
      const lib::Context&, const model::bo::fingerprint_bo::UpdateCredentialLastActivityParams&) override {
    return unused();
  }
  // ---- the sets peers push, the hub's single prints and the pull
  lib::Result<bool> ProvisionFingerprintData(const lib::Context&,
                                             const service::fingerprint_service::ProvisionFingerprints&) override {
    // A failed result is distinct from a successful one holding false, so code that looks only at
    // the flag must check for the error first.
    return lib::Fail(unused());
  }
  lib::Result<service::fingerprint_service::PullFingerprintsResult> PullFingerprints(const lib::Context&,
                                                                                   const std::vector<int64_t>&,
                                                                                   std::optional<int64_t>) override {
    return lib::Fail(unused());
  }
  lib::Result<bool> ProvisionNexilFingerprints(const lib::Context&,
                                               const service::fingerprint_service::FingerprintForProvisons&) override {
    return lib::Fail(unused());
  }
  lib::Error CreateFingerprintIncrement(const lib::Context&,
                                        const service::fingerprint_service::FingerprintIncrement&) override {
    return unused();
  }
  // The capture road.
  lib::Error CancelRegistration(const lib::Context&, const std::string&, const std::string&) override {
    return unused();
  }
  lib::Result<service::fingerprint_service::FingerprintSession> CreateSession(const std::string&, const std::string&,
                                                                            const std::string&, const std::string&,
                                                                            const std::string&,
                                                                            const std::string&) override {
    // No session is made here, so a fake for the registration flow has to override this together
    // with the later steps its test goes through.
    return lib::Fail(unused());
  }
  lib::Result<service::fingerprint_service::FingerprintSessionResult> GetRegistrationResult(
      const lib::Context&, const std::string&) override {
    return lib::Fail(unused());
  }
  lib::Result<model::bo::device_bo::Devices> ListFingerprintDevices(const lib::Context&, const std::string&) override {
    return lib::Fail(unused());
  }
  // Reports an error rather than ignoring the call, so cancelling also has to be overridden where
  // the tested code treats a failure here as significant.
  lib::Error MarkSessionCancelled(const lib::Context&, const std::string&) override { return unused(); }
  lib::Error ReportRegistrationResult(const lib::Context&, const std::string&, int64_t, const std::string&,
                                      const std::string&, const std::string&) override {
    return unused();
  }
  lib::Error StartRegistration(const lib::Context&, const std::string&, const std::string&, const std::string&,
                               int64_t, const std::string&) override {
    return unused();
  }

 private:
  // The single source of the failure, built anew on each call. It is private, so a derived fake
  // that wants to fail in an overridden operation makes its own error.
  static lib::Error unused() { return lib::NewError("not used here"); }
};

}  // namespace testing_support
