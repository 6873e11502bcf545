// Throughput of the text-keyed cipher on 8 KB frames next to raw AES-256-ECB
// (nettle) over the same buffer: the cipher's own work (tail rule, key text)
// should cost next to nothing beyond the block transform.
#include <benchmark/benchmark.h>
#include <nettle/aes.h>

#include <cstring>
#include <vector>

#include "IO/MyRijndael.h"

namespace {

constexpr const char* kKey = "benchmark-key-0123456789abcdefgh";

// Byte i is (i * 31 + 7) mod 256. For example, i = 1 gives 38 and i = 9 gives 30 (286 - 256).
std::vector<unsigned char> frame(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 31 + 7);
    return v;
}

void BM_MyRijndaelEncode(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    MyRijndael cipher(ZTString(kKey), Rijndael::Key32Bytes);
    auto buf = frame(n);
    // Encodes in place, so each pass after the first works on the last pass's output; the size and
    // the work stay the same.
    for (auto _ : state) {
        cipher.encode(buf.data(), 0, static_cast<int>(n));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_MyRijndaelDecode(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    MyRijndael cipher(ZTString(kKey), Rijndael::Key32Bytes);
    auto buf = frame(n);
    for (auto _ : state) {
        cipher.decode(buf.data(), 0, static_cast<int>(n));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// A new cipher object per frame: what a caller that keys for every frame pays.
void BM_MyRijndaelKeyAndEncode(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto buf = frame(n);
    ZTString key(kKey);
    for (auto _ : state) {
        MyRijndael cipher(key, Rijndael::Key32Bytes);
        cipher.encode(buf.data(), 0, static_cast<int>(n));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_RawNettleAes256Ecb(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    struct aes256_ctx ctx;
    unsigned char key[32];
    std::memcpy(key, kKey, 32);
    aes256_set_encrypt_key(&ctx, key);
    auto buf = frame(n);
    // Only whole 16-byte blocks. With n = 8191, full is 8176 and the last 15 bytes are left alone,
    // but the bytes processed still count all 8191.
    const size_t full = n - n % 16;
    for (auto _ : state) {
        aes256_encrypt(&ctx, full, buf.data(), buf.data());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

}  // namespace

// 8191 leaves a 15-byte tail, which shows what the cipher's handling of a partial block costs next
// to 8192.
BENCHMARK(BM_RawNettleAes256Ecb)->Arg(8192)->Arg(8191);
BENCHMARK(BM_MyRijndaelEncode)->Arg(8192)->Arg(8191);
BENCHMARK(BM_MyRijndaelDecode)->Arg(8192);
BENCHMARK(BM_MyRijndaelKeyAndEncode)->Arg(8192);

BENCHMARK_MAIN();
