#pragma once
// The server side of the benchmarks that drive the workstation port: the
// container the tests assemble from parts (database, register, lists,
// supervision) with the key pair of the key exchange, and the small helpers
// of their reports. Listeners open with support/Loopback.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "IO/RSA.h"
#include "TCP/CClient.h"
#include "Util/ArrayList.h"
#include "support/TestKontener.h"

namespace bench {

class ServerKontener : public orva::test::TestKontener {
public:
    explicit ServerKontener(DataBase* db) : TestKontener(db) { rsa = new RSA(256); }
    ~ServerKontener() override {
        delete rsa;
        rsa = nullptr;
    }
    // Every workstation session is told to end.
    void endSessions() {
        std::lock_guard<ArrayList> hold(*arrayClient);
        for (int i = 0; i < arrayClient->size(); ++i) static_cast<CClient*>(arrayClient->get(i))->markForEnding();
    }
};

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The value of "--name N" among the arguments (at least `minimum`), or
// `fallback`.
inline int argument(int argc, char** argv, const char* name, int fallback, int minimum = 1) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(minimum, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace bench
