// Program entry of the server. Until the container and shell exist it loads
// its settings, reports what it found and exits.
#include <cstdio>
#include <string>

#include "platform/Settings.h"

int main(int argc, char** argv) {
    orva::Settings& s = orva::Settings::get();
    // "/STARTUP" as the whole command line makes the executable's directory the base.
    if (argc == 2 && std::string(argv[1]) == "/STARTUP") {
        std::string exe = argv[0];
        auto slash = exe.rfind('/');
        s.baseDir = slash == std::string::npos ? "." : exe.substr(0, slash);
    }
    std::string error;
    if (!s.load(orva::Settings::configPath(s.baseDir), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 3;
    }
    std::printf("ORVA-2 server: settings loaded from %s\n", orva::Settings::configPath(s.baseDir).c_str());
    return 0;
}
