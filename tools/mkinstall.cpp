// Makes a ready installation in a base directory for running the server from
// the source tree: the enciphered language file "data.dat" from lang/data.txt
// and the scrambled database "ORVA.db" from the SQL scripts under sql/, both
// with the keys of the base directory's settings file. Existing files are
// left as they are.
//
//   orva-mkinstall BASE_DIR SOURCE_DIR
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "DataBase/DumpEngine.h"
#include "IO/CFile.h"
#include "platform/Settings.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BASE_DIR SOURCE_DIR\n", argv[0]);
        return 2;
    }
    std::string base = argv[1];
    std::string source = argv[2];
    if (base.empty() || base[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return 2;
        base = std::string(cwd) + "/" + base;
    }
    orva::Settings& s = orva::Settings::get();
    s.baseDir = base;
    std::string error;
    if (!s.load(orva::Settings::configPath(base), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (s.keyLanguage.empty() || s.keyDatabase.empty()) {
        std::fprintf(stderr, "the settings file has no language or database key\n");
        return 1;
    }

    std::string lang = base + "/data.dat";
    if (!exists(lang)) {
        if (!CFile::writeLanguageFile(ZTString((source + "/lang/data.txt").c_str()), ZTString(lang.c_str()),
                                      ZTString(s.keyLanguage.c_str()))) {
            std::fprintf(stderr, "cannot write %s\n", lang.c_str());
            return 1;
        }
        std::printf("made %s\n", lang.c_str());
    }

    std::string db = base + "/ORVA.db";
    if (!exists(db)) {
        // The scripts read each other by relative name, as the installer runs them.
        if (chdir((source + "/sql").c_str()) != 0) {
            std::perror("sql directory");
            return 1;
        }
        std::string a0 = "orva-mkinstall", a1 = "-key", a2 = s.keyDatabase, a3 = "-read", a4 = "start.sql";
        char* args[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), db.data(), nullptr};
        umask(077);
        orva::executeMain(6, args);
        if (!exists(db)) {
            std::fprintf(stderr, "cannot create %s\n", db.c_str());
            return 1;
        }
        std::printf("made %s\n", db.c_str());
    }
    return 0;
}
