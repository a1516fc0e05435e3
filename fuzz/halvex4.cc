// Event protocol messages: the frame messages at the front of the input (as
// in the frame driver) are read as event messages; every header key is read
// each way, the header's JSON reads back to the same header, and a message
// encoded again for sending reads back to the same header and body.
#include <boost/json.hpp>

#include "fuzz/check.h"
#include "fuzz/frames.h"
#include "lib/clock.h"
#include "lib/halvex4/message.h"

namespace {

namespace hx = lib::halvex4;

void ReadHeader(const hx::Header& h) {
  for (const auto& k : h.Keys()) {
    fuzz::Check(h.ExistHeader(k) && h.Get(k).has_value(), "a listed key is there", k);
    (void)h.GetString(k);
    (void)h.GetInt(k);
  }
  const std::string json = h.ToJSON();
  boost::json::error_code ec;
  auto v = boost::json::parse(json, ec);
  fuzz::Check(!ec, "a header is written as JSON", json);
  auto back = hx::Header::FromJSON(v);
  fuzz::Check(back.has_value() && back->ToJSON() == json, "a header's JSON reads to the same header", json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] & 0x1f) + 1;
  for (const auto& frame : fuzz::ReadMessages(fuzz::Text(data + 1, size - 1), piece, 4096)) {
    auto m = hx::NewMessageFromQuarn(*frame);
    if (!m) continue;
    const hx::Header h = (*m)->GetHeader();
    ReadHeader(h);
    std::string text;
    (void)(*m)->Unmarshal(&text);
    boost::json::value json;
    (void)(*m)->Unmarshal(&json);

    auto out = (*m)->ToQuarn(*lib::SystemClock());
    if (!out) continue;
    auto again = hx::NewMessageFromQuarn(**out);
    fuzz::Check(again.has_value(), "a message encoded for sending reads");
    fuzz::Check((*again)->GetHeader().ToJSON() == (*m)->GetHeader().ToJSON(),
                "a message encoded for sending keeps its header");
    fuzz::Check((*again)->Body()->Data == (*m)->Body()->Data, "a message encoded for sending keeps its body");
  }
  return 0;
}
