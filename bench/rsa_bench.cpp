// Time of making the server's key pair (256-digit primes) and of one
// decode of a workstation's key, the one modular power per connection.
// The key pair prints its public key on the console as it is made; run with
// --benchmark_out=<file> for a clean report.
#include <benchmark/benchmark.h>
#include <gmp.h>


#include "IO/RSA.h"

namespace {

void BM_MakeKeyPair(benchmark::State& state) {
    for (auto _ : state) {
        RSA rsa(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(rsa.getSecondKey());
    }
}
BENCHMARK(BM_MakeKeyPair)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DecodeSessionKey(benchmark::State& state) {
    static const RSA rsa(256);
    // A workstation's number of about 60 digits, enciphered with the public key.
    const ZTString c = rsa.encode("123456789012345678901234567890123456789012345678901234567890");
    for (auto _ : state) benchmark::DoNotOptimize(rsa.decode(c));
}
BENCHMARK(BM_DecodeSessionKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
