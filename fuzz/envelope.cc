// The {code, msg, data} answer envelope: the first byte picks the caller's
// target for `data` (none, any JSON value, the raw text, a record), the rest
// is the answer body. An envelope that reads is judged and named as the
// response steps do.
#include "fuzz/check.h"
#include "internal/spec/models/batch_save_nfc_result.h"
#include "lib/records/json.h"
#include "lib/restclient/extension/extension.h"

namespace {

namespace ext = lib::restclient::extension;
namespace rc = lib::restclient;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  lib::records::JsonValue value;
  std::string raw;
  rc::Target target;
  switch (data[0] % 4) {
    case 0: break;
    case 1: target = rc::Target::Into(&value); break;
    case 2:
      target = rc::Target::Raw([&raw](std::string_view text) {
        raw = text;
        return lib::Error();
      });
      break;
    default: target = rc::Target::Fresh<spec::models::BatchSaveNfcResult>(); break;
  }
  auto result = ext::WrapResult2(target, nullptr);
  if (result->UnmarshalJSON(fuzz::Text(data + 1, size - 1))) return 0;
  (void)result->IsSuccessful();
  (void)result->GetCode();
  // An empty text code without a message names nothing: its error text is empty too.
  bool named = !result->isStrCode || !result->codeS.empty() || !result->msg.empty();
  fuzz::Check(!named || !result->Error().empty(), "an envelope that names a code or message has an error text");
  (void)result->ToCodeErrorWithSource("fuzz");
  for (const auto& [key, text] : result->GetUnknowns()) {
    (void)result->GetUnknownInt(key);
    (void)result->GetUnknownInt64(key);
  }
  return 0;
}
