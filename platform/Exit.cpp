#include "platform/Exit.h"

#include <unistd.h>

#include <cstdio>

namespace orva {

void exitProcess(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace orva
