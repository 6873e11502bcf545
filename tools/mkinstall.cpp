// Makes a ready installation in a base directory for running the server from
// the source tree. Each step is skipped when its file is already there, so a
// second run changes nothing and prints no password:
//   - the settings file "orva2.conf" (mode 0600) with fresh random keys,
//     unless one exists (or $ORVA2_CONFIG names one);
//   - the enciphered language file "data.dat" from lang/data.txt;
//   - the installation's key file "icon.dll": 34621 random bytes, mode 0600;
//   - the program log's folder "files";
//   - the scrambled database "ORVA.db" from the SQL scripts under sql/, with
//     the installer's first event row and the first operator "admin", whose
//     rights hold every bit but the sign and whose 15-character password is
//     drawn at random and printed once. No password is built in.
//
//   orva-mkinstall BASE_DIR SOURCE_DIR
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DataBase/BackupArchive.h"
#include "DataBase/DataBase.h"
#include "DataBase/DumpEngine.h"
#include "DataBase/NewDatabase.h"
#include "DataBase/StartCheck.h"
#include "IO/CFile.h"
#include "app/Startup.h"
#include "platform/Files.h"
#include "platform/Settings.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool randomBytes(void* buffer, size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// n characters drawn evenly from letters and digits.
bool randomText(size_t n, std::string* out) {
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    const unsigned size = sizeof(kAlphabet) - 1;
    out->clear();
    while (out->size() < n) {
        unsigned char b;
        if (!randomBytes(&b, 1)) return false;
        if (b >= 256 - 256 % size) continue;  // no bias toward the first letters
        out->push_back(kAlphabet[b % size]);
    }
    return true;
}

bool writeSettings(const std::string& path) {
    std::string keys[4];
    for (auto& k : keys)
        if (!randomText(32, &k)) return false;
    std::string text = "[keys]\ndatabase = " + keys[0] + "\nlanguage = " + keys[1] + "\nlog = " + keys[2] +
                       "\nlink = " + keys[3] + "\n\n[codepage]\nansi = CP1250\n\n[system]\nallow_set_time = false\n";
    std::string error;
    if (!orva::writeFileDurably(path, text, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

bool makeDatabase(const std::string& db, const std::string& source, const std::string& key) {
    // The scripts read each other by relative name, as the installer runs them.
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return false;
    if (chdir((source + "/sql").c_str()) != 0) {
        std::perror("sql directory");
        return false;
    }
    std::string a0 = "orva-mkinstall", a1 = "-key", a2 = key, a3 = "-read", a4 = "start.sql";
    std::string target = db;
    char* args[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), target.data(), nullptr};
    int rc = orva::executeMain(6, args);
    if (chdir(cwd) != 0) return false;
    if (rc != 0 || !exists(db)) {
        std::fprintf(stderr, "cannot create %s\n", db.c_str());
        return false;
    }
    DataBase base;
    if (!base.Open(ZTString(db.c_str()), ZTString(key.c_str()))) return false;
    std::string error;
    std::string password;
    bool ok = base.insertSQL(ZTString(orva::firstRowStatement().c_str())).length() == 0 &&
              orva::checkDatabase(base) == orva::StartCheckPass && randomText(orva::kMaxOperatorPassword, &password) &&
              orva::insertFirstOperator(base, "admin", password, &error);
    base.Close();
    if (!ok) {
        std::fprintf(stderr, "cannot prepare %s %s\n", db.c_str(), error.c_str());
        unlink(db.c_str());
        return false;
    }
    std::printf("made %s\nfirst operator: admin, password: %s\n(shown once: note it now)\n", db.c_str(),
                password.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BASE_DIR SOURCE_DIR\n", argv[0]);
        return 2;
    }
    std::string base = argv[1];
    std::string source = argv[2];
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 2;
    if (base.empty() || base[0] != '/') base = std::string(cwd) + "/" + base;
    if (source.empty() || source[0] != '/') source = std::string(cwd) + "/" + source;
    umask(077);
    mkdir(base.c_str(), 0700);

    orva::Settings& s = orva::Settings::get();
    s.baseDir = base;
    const std::string config = orva::Settings::configPath(base);
    if (!exists(config)) {
        if (!writeSettings(config)) return 1;
        std::printf("made %s\n", config.c_str());
    }
    std::string error;
    if (!s.load(config, &error)) {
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

    std::string keyFile = base + "/" + orva::kArchiveKeyFileName;
    if (!exists(keyFile)) {
        std::string bytes(orva::kArchiveKeySize, '\0');
        if (!randomBytes(bytes.data(), bytes.size()) || !orva::writeFileDurably(keyFile, bytes, &error)) {
            std::fprintf(stderr, "cannot write %s %s\n", keyFile.c_str(), error.c_str());
            return 1;
        }
        std::printf("made %s\n", keyFile.c_str());
    }

    if (!exists(base + "/files")) {
        if (!orva::makeProgramLogFolder(base)) {
            std::perror((base + "/files").c_str());
            return 1;
        }
        std::printf("made %s/files\n", base.c_str());
    }

    std::string db = base + "/ORVA.db";
    if (!exists(db) && !makeDatabase(db, source, s.keyDatabase)) return 1;
    return 0;
}
