// Dates and numbers are read and printed for every stored event and every
// database cell, so their cost per call is worth knowing.
#include <benchmark/benchmark.h>

#include "Util/ByteArray.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "Util/ZTString.h"

static void BM_DateParseLayout0(benchmark::State& state) {
    const ZTString text("2007-10-16 08:05:09");
    for (auto _ : state) {
        Date d(text);
        benchmark::DoNotOptimize(d.getTime());
    }
}
BENCHMARK(BM_DateParseLayout0);

static void BM_DatePrintLayout0(benchmark::State& state) {
    const Date d(2007, 10, 16, 8, 5, 9);
    for (auto _ : state) benchmark::DoNotOptimize(d.toString(0));
}
BENCHMARK(BM_DatePrintLayout0);

static void BM_ParseInt(benchmark::State& state) {
    const ZTString text("-2147483648");
    for (auto _ : state) benchmark::DoNotOptimize(Integer::parseInt(text));
}
BENCHMARK(BM_ParseInt);

static void BM_ByteArrayGetInteger(benchmark::State& state) {
    ByteArray a(4);
    a.setByte(0x78, 0);
    a.setByte(0x56, 1);
    for (auto _ : state) benchmark::DoNotOptimize(a.getInteger(0, 4));
}
BENCHMARK(BM_ByteArrayGetInteger);

BENCHMARK_MAIN();
