// Costs of the shared foundation pieces on the hot paths: the recursive
// mutex taken around every list and port operation, the pointer list, and a
// language lookup (a scan of the table from its start).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "IO/CFile.h"
#include "Util/ArrayList.h"
#include "Util/Critical.h"
#include "platform/Settings.h"

static void BM_CriticalLockUnlock(benchmark::State& state) {
    Critical c(ZTString("bench"));
    for (auto _ : state) {
        c.lock();
        c.unlock();
    }
}
BENCHMARK(BM_CriticalLockUnlock);

static void BM_CriticalNestedLock(benchmark::State& state) {
    Critical c(ZTString("bench"));
    c.lock();
    for (auto _ : state) {
        c.lock();
        c.unlock();
    }
    c.unlock();
}
BENCHMARK(BM_CriticalNestedLock);

// A locked loop over a list of n elements, as the register's readers do.
static void BM_ArrayListLockedLoop(benchmark::State& state) {
    ArrayList l;
    std::vector<int> items(static_cast<size_t>(state.range(0)));
    for (int& i : items) l.add(&i);
    for (auto _ : state) {
        l.lock();
        for (int i = 0; i < l.size(); ++i) benchmark::DoNotOptimize(l.get(i));
        l.unlock();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArrayListLockedLoop)->Arg(100)->Arg(1000);

// Lookup of the first and the last number of a table the size of the
// installation's (about 125 texts).
static void BM_CFileGetText(benchmark::State& state) {
    // The table's directory goes when the program ends.
    static struct Dir {
        char path[32] = "/tmp/orva-bench-XXXXXX";
        bool made = mkdtemp(path) != nullptr;
        ~Dir() {
            std::error_code ec;
            if (made) std::filesystem::remove_all(path, ec);
        }
    } tableDir;
    static bool loaded = [] {
        const char* dir = tableDir.path;
        if (!tableDir.made) return false;
        orva::Settings::get().baseDir = dir;
        orva::Settings::get().keyLanguage = "bench-language-key-0123456789abc";
        std::string source = "naglowek\n";
        for (int n = 1; n <= 125; ++n) {
            char line[128];
            std::snprintf(line, sizeof line, "%03d;Tekst zdarzenia numer %d z polskimi literami \xC5\xBC\xC3\xB3\xC5\x82\xC4\x87;\n", n, n);
            source += line;
        }
        ByteArray bytes = CFile::encodeLanguageText(source, ZTString(orva::Settings::get().keyLanguage));
        std::ofstream(std::string(dir) + "/data.dat", std::ios::binary)
            .write(bytes.getArray(0), bytes.getLength());
        std::FILE* keep = stdout;
        stdout = std::fopen("/dev/null", "w");  // the loader prints the whole table
        CFile::decodeFile();
        std::fclose(stdout);
        stdout = keep;
        return true;
    }();
    if (!loaded) {
        state.SkipWithError("no table");
        return;
    }
    const int number = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(CFile::getText(number));
}
BENCHMARK(BM_CFileGetText)->Arg(1)->Arg(125);

BENCHMARK_MAIN();
