// The column cipher on a token-sized value, both ways.
#include <benchmark/benchmark.h>

#include "lib/ciphers/ciphers.h"

namespace {

// Each iteration encrypts the same 64-byte value and decrypts the result with one prepared block,
// so key setup stays outside the timed loop and a failed Prepare skips the run.
void BM_ColumnCipherRoundTrip(benchmark::State& state) {
  lib::ciphers::AesCBCBlock block(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(32, 'i'));
  if (auto err = block.Prepare()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  lib::ciphers::Bytes token(64, 'a');
  for (auto _ : state) {
    auto enc = block.Encrypt(token);
    auto dec = block.Decrypt(enc);
    benchmark::DoNotOptimize(dec);
  }
}
BENCHMARK(BM_ColumnCipherRoundTrip);

}  // namespace
