// A card service whose single-card operations answer "not used here", for
// fakes that stand in for the listing and batch operations only.
#pragma once

#include "internal/service/nfc_service/nfc_service.h"

namespace testing_support {

// Answers each operation it overrides with one fixed error, so a derived fake defines just the
// operations its test needs and an unexpected call surfaces as a failure instead of as made-up
// data. Arguments stay unnamed because the answer doesn't depend on them. Operations without a
// value return the error itself, while those with one wrap it through lib::Fail into a failed
// lib::Result. The class holds no state, so calls may come in any order and leave nothing behind.
class NfcServiceStub : public service::nfc_service::NfcService {
 public:
  lib::Error AssignNfc(const lib::Context&, const std::string&, const spec::models::AssignNfcRequest&) override {
    return unused();
  }
  lib::Result<spec::models::NfcCheckData> CheckNfcExists(
      const lib::Context&, const spec::restapi::operations::nfc::CheckNfcExistsParams&) override {
    // lib::Fail puts the error on the Result's failed side, so the caller gets no NfcCheckData;
    // this is not an answer that the card is missing.
    return lib::Fail(unused());
  }
  lib::Error CreateNfc(const lib::Context&, const model::bo::nfc_bo::CreateNfcRequest&) override { return unused(); }
  lib::Error DeassignNfc(const lib::Context&, const std::string&) override { return unused(); }
  lib::Error DeleteNfc(const lib::Context&, const std::string&, const model::bo::nfc_bo::DeleteNfcOption&) override {
    return unused();
  }
  lib::Result<model::bo::nfc_bo::NfcData> GetNfc(const lib::Context&,
                                                const spec::restapi::operations::nfc::GetNfcCardParams&) override {
    return lib::Fail(unused());
  }
  // Fails instead of returning an empty vector, which a caller could take for a lookup that found
  // no cards.
  lib::Result<std::vector<model::bo::nfc_bo::NfcData>> ListNfcByNfcID(const lib::Context&, const std::string&) override {
    return lib::Fail(unused());
  }
  lib::Error RecoverNfcToken(const lib::Context&, const std::string&) override { return unused(); }
  // The batch is refused as a whole, even an empty one, because the parameter is not looked at.
  lib::Error BatchAssignNfc(const lib::Context&, const spec::models::BatchAssignNfcParam&) override { return unused(); }
  lib::Error BatchAssignNewNfc(const lib::Context&, const spec::models::BatchAssignNfcParam&) override { return unused(); }
  lib::Error BatchDeassignNfcByAssetIds(const lib::Context&, const std::vector<std::string>&) override { return unused(); }
  lib::Error ClearAccDataStatusByNoUser(const lib::Context&, const std::string&, const std::string&) override {
    return unused();
  }
  // A failed Result keeps this apart from a valid count of 0.
  lib::Result<int64_t> CountNfcsCards(const lib::Context&,
                                      const spec::restapi::operations::nfc::CountNfcCardsParams&) override {
    return lib::Fail(unused());
  }
  lib::Error CreateNfcRecord(const lib::Context&, const spec::models::CreateNfcRecordRequest&) override {
    return unused();
  }
  lib::Result<std::string> GenerateQXCardToken(const lib::Context&) override { return lib::Fail(unused()); }
  lib::Result<std::vector<spec::models::NfcRecordData>> GetNfcRecords(const lib::Context&, const std::string&) override {
    return lib::Fail(unused());
  }
  lib::Result<std::vector<model::bo::nfc_bo::NfcData>> GetUserNfc(const lib::Context&, const std::string&,
                                                                  const std::optional<std::string>&,
                                                                  const std::optional<bool>&) override {
    return lib::Fail(unused());
  }
  lib::Error ProvisionNfc(const lib::Context&, const std::string&) override { return unused(); }
  lib::Error UpdateNfcAccessData(const lib::Context&, const std::string&,
                                 const spec::models::UpdateAccDataRequest&) override {
    return unused();
  }
  lib::Error UpdateNfcLastActivity(const lib::Context&,
                                   const model::bo::nfc_bo::UpdateNfcLastActivityParams&) override {
    return unused();
  }
  lib::Error UpdateNfcStatus(const lib::Context&, const std::string&, const std::string&) override { return unused(); }
  lib::Error UpdateNfc(const lib::Context&, const std::string&, const model::bo::nfc_bo::UpdateNfcParams&) override {
    return unused();
  }
  lib::Result<model::co::device_co::Devices> ListNfcDorvikDevices(const lib::Context&, const std::string&) override {
    return lib::Fail(unused());
  }
  lib::Result<std::string> OpenReadingNfcMode(const lib::Context&, const std::string&, const std::string&) override {
    return lib::Fail(unused());
  }
  lib::Error ExitReadingNfcMode(const lib::Context&, const std::string&, const std::string&) override {
    return unused();
  }
  // The items arrive by value, and an override in a derived fake must keep that parameter type to
  // match. No per-item results come back, just the one error.
  lib::Result<std::vector<spec::models::BatchSaveNfcResult>> BatchSaveNfcCards(
      const lib::Context&, std::vector<spec::models::BatchSaveNfcItem>) override {
    return lib::Fail(unused());
  }
  // Callers must test the Result before the bool: this failure is a third outcome beside true and
  // false.
  lib::Result<bool> ProvisionNfcData(const lib::Context&, const model::bo::nfc_bo::UserNfcs&,
                                     const std::string&) override {
    return lib::Fail(unused());
  }
  lib::Error AddNfcAssignment(const lib::Context&, const std::string&) override { return unused(); }
  lib::Error DeleteNfcAssignment(const lib::Context&, const std::string&) override { return unused(); }

 private:
  // Builds the error on each call, so the class needs no shared object. Being private, it can't be
  // called from a derived fake, which has to make its own error or call the stub's version of an
  // operation.
  static lib::Error unused() { return lib::NewError("not used here"); }
};

}  // namespace testing_support
