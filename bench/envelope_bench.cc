// The answer envelope on a large body: reading {"code":1,"msg":"","data":[...]}
// with about 1 MB of devices in `data` into the caller's list, beside reading
// the same `data` text alone into the same list. The counter "ratio" is the
// envelope's time over the bare list's: what the envelope adds on top.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "internal/model/bo/device_bo/device_bo.h"
#include "lib/records/codec.h"
#include "lib/restclient/extension/extension.h"

namespace {

namespace rt = ::lib::records;
namespace ext = ::lib::restclient::extension;
namespace device_bo = ::model::bo::device_bo;

// The list record the hub's listings decode into.
struct DeviceList {
  device_bo::Devices Items;
  lib::Error ReadJSON(const rt::JsonValue& v, const rt::FieldRef& where) { return rt::Read(v, Items, where); }
  void WriteJSON(rt::JsonWriter& w) const { rt::Write(w, Items); }
};

struct Inputs {
  std::string data;
  std::string envelope;
  size_t count = 0;

  Inputs() {
    DeviceList list;
    for (int i = 0; data.size() < (size_t{1} << 20); ++i) {
      device_bo::Device d;
      d.UniqueId = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
      d.Name = "Reader " + std::to_string(i);
      d.DeviceType = spec::models::DeviceType("access");
      d.Model = "UA-G2";
      d.LocationId = "loc-" + std::to_string(i % 50);
      d.LocationName = "Door \"" + std::to_string(i % 50) + "\"";
      d.Firmware = "1.2." + std::to_string(i % 9);
      d.Ip = "10.0." + std::to_string(i % 250) + ".1";
      d.Mac = "aa:bb:cc:dd:ee:" + std::to_string(i % 99);
      d.StartTime = 1700000000 + i;
      d.Configs.push_back({.Key = "door_entry_method", .Value = i % 2 ? "in" : "out"});
      d.Images.Xs = "https://static.example/xs/" + std::to_string(i) + ".png";
      d.IsConnected = i % 3 != 0;
      list.Items.push_back(std::move(d));
      if (list.Items.size() % 256 == 0) data = *rt::Marshal(list);
    }
    data = *rt::Marshal(list);
    count = list.Items.size();
    envelope = R"({"code":1,"msg":"","data":)" + data + R"(,"total":)" + std::to_string(count) + "}";
  }
};

const Inputs& In() {
  static const Inputs* in = new Inputs;
  return *in;
}

bool ReadEnvelope(benchmark::State& state) {
  DeviceList list;
  auto result = ext::WrapResult2(lib::restclient::Target::Into(&list), ext::DefaultIsSuccessful);
  lib::Error err = result->UnmarshalJSON(In().envelope);
  if (!err && !result->IsSuccessful()) err = result->ToCodeError();
  if (!err && list.Items.size() != In().count) err = lib::NewError("short list");
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(list.Items.data());
  return true;
}

void ReadData() {
  DeviceList list;
  lib::IgnoreError(rt::UnmarshalInto(In().data, list), "the envelope's side checks the same text");
  benchmark::DoNotOptimize(list.Items.data());
}

void BM_EnvelopeReadRatio(benchmark::State& state) {
  In();  // built outside the timing
  bench::Ratio(state, ReadEnvelope, ReadData);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(In().envelope.size()));
}
BENCHMARK(BM_EnvelopeReadRatio)->Unit(benchmark::kMillisecond);

}  // namespace
