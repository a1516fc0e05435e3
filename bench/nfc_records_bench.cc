// The NFC API records on large bodies: writing a card search answer of 10,000
// cards, and reading and validating a provisioning set of 10,000 cards (as a
// whole document, and as the operation binds a request body). Each is
// measured beside Boost.JSON serialising or parsing the same text; the ratio
// benchmarks report record time / Boost.JSON time as the counter "ratio".
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "bench/bench_ratio.h"
#include "internal/spec/models/models.h"
#include "internal/spec/runtime/binder.h"
#include "lib/records/codec.h"
#include "lib/records/io.h"

namespace {

namespace models = ::spec::models;
namespace rt = ::lib::records;

// Shared by the builders, the size check in ReadBody and the items counts, so the data and the
// reported rates change together.
constexpr int kCards = 10000;

// Builds one answer whose page, count and total agree: page 1 holds all the cards. Values vary
// with i so that most cards differ, while the fields held constant are the same text on every
// card.
models::NfcListResponse SearchAnswer() {
  models::NfcListResponse r;
  r.Code = "CODE_SUCCESS";
  r.Num = kCards;
  r.Page = 1;
  r.Total = kCards;
  r.Data.reserve(kCards);
  for (int i = 0; i < kCards; ++i) {
    models::NfcData c;
    c.AccDataStatus = "ok";
    c.Alias = "card " + std::to_string(i);
    c.CardFormat = models::CardFormat(models::kCardFormatWiegand26);
    c.CardNumber = std::to_string(10000 + i);
    // Every fourth card is a qx_card, and the same test below gives just those a QxCardID: cards
    // 0, 4, 8 and so on, 2,500 of the 10,000. The two conditions have to stay in step.
    c.CardType = i % 4 == 0 ? "qx_card" : "id_card";
    c.CreateTime = rt::DateTime::FromUnix(1700000000 + i, 123000000);
    c.DisplayID = std::to_string(100000 + i);
    c.FacilityCode = "42";
    c.LastActivity = 1700000000 + i;
    c.NeedProvision = i % 7 == 0;
    c.NfcID = "04A1B2C3" + std::to_string(i);
    c.Status = "assigned";
    c.SysID = "sys";
    c.Token = "6f1ed002ab5595859014ebf0951522d9" + std::to_string(i);
    if (i % 4 == 0) c.QxCardID = "qx-" + std::to_string(i);
    c.UniqueID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    c.UpdateTime = c.CreateTime;
    c.User = models::UserInfo{.FirstName = "Ann", .LastName = "Lee", .Name = "Ann Lee", .UserID = "u-1"};
    c.UserID = "u-1";
    c.UserType = "USER";
    r.Data.push_back(std::move(c));
  }
  return r;
}

std::string ProvisionText() {
  models::ProvisionUserRadidiNfcParam p;
  p.Mode = "vyrne";
  // The list is optional in this record, so it must be created before reserve and push_back can
  // reach it.
  p.Nfcs.emplace();
  p.Nfcs->reserve(kCards);
  for (int i = 0; i < kCards; ++i) {
    models::AccessUserNfc c;
    c.Alias = "card " + std::to_string(i);
    c.DisplayID = i;
    c.LastActivity = 1700000000 + i;
    c.NeedProvision = i % 7 == 0;
    c.NfcID = "04A1B2C3" + std::to_string(i);
    c.Status = 1 + i % 5;
    c.SysID = "sys";
    c.Token = "6f1ed002ab5595859014ebf0951522d9" + std::to_string(i);
    c.QxCardPubKey = "";
    c.UniqueID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    c.UserID = "u-" + std::to_string(i % 100);
    // The type follows the parity of i, and since 100 is even, a user keeps one type throughout:
    // cards 3, 103 and 203 all belong to u-3, a VISITOR.
    c.UserType = i % 2 == 0 ? "USER" : "VISITOR";
    p.Nfcs->push_back(std::move(c));
  }
  return *rt::Marshal(p);
}

// Members initialise in declaration order, and answer_value is parsed from the marshalled answer,
// so answer must stay above it. Parsing the record's own text gives both writers the same content
// to write.
struct Inputs {
  models::NfcListResponse answer = SearchAnswer();
  boost::json::value answer_value = boost::json::parse(*rt::Marshal(answer));
  std::string provision = ProvisionText();
};

// Built on the first call and shared by all the benchmarks here. The object is never deleted, so
// no destructor runs at exit.
const Inputs& In() {
  static const Inputs* in = new Inputs;
  return *in;
}

// Returns false once the error is set on the state, which lets the calling loop break. The text is
// a new string on every call, so its allocation is part of the measured time.
bool WriteRecord(benchmark::State& state) {
  auto text = rt::Marshal(In().answer);
  if (!text) {
    state.SkipWithError(text.error().Text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(text->data());
  return true;
}

// Serialises a value tree that was parsed beforehand, so no parsing is counted here.
void WriteBoost() {
  auto text = boost::json::serialize(In().answer_value);
  benchmark::DoNotOptimize(text.data());
}

// Fills a fresh record each time, so nothing carries over between iterations. Validation runs only
// when the parse succeeded, and either failure ends the benchmark with its text.
bool ReadRecord(benchmark::State& state) {
  models::ProvisionUserRadidiNfcParam p;
  lib::Error err = rt::Unmarshal(In().provision, p);
  if (!err) err = p.Validate();
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(p.Nfcs->data());
  return true;
}

// The body as the provisioning operation binds it: the JSON consumer into the
// body's target, then the record's checks.
bool ReadBody(benchmark::State& state) {
  models::ProvisionUserRadidiNfcParam p;
  // The target is made from p, so p is declared first and outlives it.
  rt::BodyTarget target = ::spec::runtime::TargetFor(p);
  auto body = rt::NewMemoryBody(In().provision);
  lib::Error err = rt::JSONConsumer()->Consume(body.get(), target);
  if (!err) err = p.Validate();
  // A body that parses and validates but leaves the list absent or short also counts as a failure;
  // otherwise a binder that dropped cards would look fast.
  if (err || !p.Nfcs || p.Nfcs->size() != kCards) {
    state.SkipWithError(err ? err.Text().c_str() : "cards missing");
    return false;
  }
  benchmark::DoNotOptimize(p.Nfcs->data());
  return true;
}

// Builds the generic value tree only. The record side also runs Validate, so its ratio includes
// the cost of those checks.
void ReadBoost() {
  auto v = boost::json::parse(In().provision);
  benchmark::DoNotOptimize(v);
}

void BM_NfcListWriteRecord(benchmark::State& state) {
  In();  // built outside the timing
  for (auto _ : state)
    if (!WriteRecord(state)) break;
  // Counts cards, not answers, so the reported rate is cards per second: 50 iterations count as
  // 500,000 items.
  state.SetItemsProcessed(state.iterations() * kCards);
}
BENCHMARK(BM_NfcListWriteRecord)->Unit(benchmark::kMillisecond);

void BM_NfcListWriteBoostJson(benchmark::State& state) {
  In();  // built outside the timing
  for (auto _ : state) WriteBoost();
  state.SetItemsProcessed(state.iterations() * kCards);
}
BENCHMARK(BM_NfcListWriteBoostJson)->Unit(benchmark::kMillisecond);

void BM_NfcListWriteRatio(benchmark::State& state) {
  In();  // built outside the timing
  bench::Ratio(state, WriteRecord, WriteBoost);
}
BENCHMARK(BM_NfcListWriteRatio)->Unit(benchmark::kMillisecond);

void BM_NfcProvisionReadRecord(benchmark::State& state) {
  In();  // built outside the timing
  for (auto _ : state)
    if (!ReadRecord(state)) break;
  state.SetItemsProcessed(state.iterations() * kCards);
}
BENCHMARK(BM_NfcProvisionReadRecord)->Unit(benchmark::kMillisecond);

void BM_NfcProvisionReadBoostJson(benchmark::State& state) {
  In();  // built outside the timing
  for (auto _ : state) ReadBoost();
  state.SetItemsProcessed(state.iterations() * kCards);
}
BENCHMARK(BM_NfcProvisionReadBoostJson)->Unit(benchmark::kMillisecond);

void BM_NfcProvisionReadRatio(benchmark::State& state) {
  In();  // built outside the timing
  bench::Ratio(state, ReadRecord, ReadBoost);
}
BENCHMARK(BM_NfcProvisionReadRatio)->Unit(benchmark::kMillisecond);

void BM_NfcProvisionBodyRatio(benchmark::State& state) {
  In();  // built outside the timing
  // Uses the same baseline as the whole-document ratio, so the two ratios can be compared directly
  // to see what binding through the consumer adds.
  bench::Ratio(state, ReadBody, ReadBoost);
}
BENCHMARK(BM_NfcProvisionBodyRatio)->Unit(benchmark::kMillisecond);

}  // namespace
