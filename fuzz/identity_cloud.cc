// The wallet-pass cloud's records (request bodies and answers): the first
// byte picks a record, the rest is its JSON text. A record that reads is
// written and reads back to the same value.
#include <string>

#include "fuzz/check.h"
#include "internal/model/bo/identity_cloud_bo/identity_cloud_bo.h"
#include "lib/records/codec.h"

namespace {

template <class T>
void RoundTrip(std::string_view json) {
  T rec;
  if (lib::records::Unmarshal(json, rec)) return;
  auto text = lib::records::Marshal(rec);
  fuzz::Check(text.has_value(), "a record that reads can be written", json);
  T back;
  lib::Error err = lib::records::Unmarshal(*text, back);
  fuzz::Check(!err, "a written record reads", *text + "\n" + err.Text());
  // Date-times are written to the millisecond: from the first write on the value holds.
  auto again = lib::records::Marshal(back);
  fuzz::Check(again.has_value() && *again == *text, "a record is written the same way twice", *text);
  T third;
  fuzz::Check(!lib::records::Unmarshal(*again, third) && third == back, "a written record reads to the same value",
              *text);
}

using Reader = void (*)(std::string_view);
namespace bo = ::model::bo::identity_cloud_bo;
constexpr Reader kRecords[] = {
    RoundTrip<bo::CloudKeyvane>,         RoundTrip<bo::BillingSetting>,      RoundTrip<bo::CreatedKeyvane>,
    RoundTrip<bo::PublicTimezone>,       RoundTrip<bo::ConsoleSetting>,      RoundTrip<bo::RestoreConsoleResponse>,
    RoundTrip<bo::PassActivationResult>, RoundTrip<bo::WalletNfcKey>,        RoundTrip<bo::UpdateKeyvaneRequest>,
    RoundTrip<bo::PassActivationParams>, RoundTrip<bo::PassActiveDays>,      RoundTrip<bo::UpdateBillingSettingRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kRecords[data[0] % std::size(kRecords)](fuzz::Text(data + 1, size - 1));
  return 0;
}
