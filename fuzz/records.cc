// The generated records: the first byte picks a record among the nested
// ones, the rest is its JSON text. A record that reads is validated, written,
// and read back to the same value.
#include <string>

#include "fuzz/check.h"
#include "internal/spec/models/access_user_bt.h"
#include "internal/spec/models/access_user_fingerprint.h"
#include "internal/spec/models/batch_save_nfc_request.h"
#include "internal/spec/models/fingerprint_increment.h"
#include "internal/spec/models/keyvane_provision.h"
#include "internal/spec/models/pass_activation_request.h"
#include "internal/spec/models/provision_user_radidi_face_param.h"
#include "internal/spec/models/provision_user_radidi_fingerprint_param.h"
#include "internal/spec/models/provision_user_radidi_nfc_param.h"
#include "internal/spec/models/transfer_console_passes_request.h"
#include "internal/spec/models/user_bt.h"
#include "lib/context.h"

namespace {

template <class T>
void RoundTrip(std::string_view json) {
  T rec;
  if (rec.UnmarshalBinary(json)) return;
  (void)rec.Validate();
  (void)rec.ContextValidate(lib::Context());
  auto text = rec.MarshalBinary();
  fuzz::Check(text.has_value(), "a record that reads can be written", json);
  T back;
  lib::Error err = back.UnmarshalBinary(*text);
  fuzz::Check(!err, "a written record reads", *text + "\n" + err.Text());
  // Date-times are written to the millisecond, so a finer one read first
  // comes back cut to it: from the first write on the value holds.
  auto again = back.MarshalBinary();
  fuzz::Check(again.has_value() && *again == *text, "a record is written the same way twice", *text);
  T third;
  fuzz::Check(!third.UnmarshalBinary(*again) && third == back, "a written record reads to the same value", *text);
}

using Reader = void (*)(std::string_view);
namespace m = ::spec::models;
constexpr Reader kRecords[] = {
    RoundTrip<m::BatchSaveNfcRequest>,
    RoundTrip<m::ProvisionUserRadidiNfcParam>,
    RoundTrip<m::ProvisionUserRadidiFingerprintParam>,
    RoundTrip<m::ProvisionUserRadidiFaceParam>,
    RoundTrip<m::AccessUserBt>,
    RoundTrip<m::UserBt>,
    RoundTrip<m::AccessUserFingerprint>,
    RoundTrip<m::FingerprintIncrement>,
    RoundTrip<m::KeyvaneProvision>,
    RoundTrip<m::PassActivationRequest>,
    RoundTrip<m::TransferConsolePassesRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kRecords[data[0] % std::size(kRecords)](fuzz::Text(data + 1, size - 1));
  return 0;
}
