// The installer library's exported entry points (C linkage), called by the
// setup program. Each turns its texts into the library's own calls and keeps
// every exception inside: a failure is a result code, never an unwinding
// through the caller's frames.
#include "installer/exports.h"

#include <string>

#include "DataBase/BackupArchive.h"
#include "DataBase/DataBase.h"
#include "DataBase/DumpEngine.h"
#include "DataBase/NewDatabase.h"
#include "DataBase/ScrambleVfs.h"
#include "app/Startup.h"
#include "installer/CreateDatabase.h"
#include "installer/SchemaUpgrade.h"
#include "platform/Files.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

#define ORVA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char* const kErrorTitle = "B\xC5\x81\xC4\x84" "D";  // "BŁĄD"

// Reads the installation's settings for a directory into the library's own
// settings and gives its database key. False, with a notice, when the file
// cannot be read or names no usable key.
bool installationKey(const std::string& directory, std::string* key) {
    orva::Settings& s = orva::Settings::get();
    s.reset();
    s.baseDir = directory;
    std::string error;
    if (!s.load(orva::Settings::configPath(directory), &error)) {
        orva::notice(kErrorTitle, error);
        return false;
    }
    if (!orva::chooseScrambleKey(s.keyDatabase.c_str(), nullptr, &error)) {
        orva::notice(kErrorTitle, "[keys] database: " + error);
        return false;
    }
    *key = s.keyDatabase;
    return true;
}

int createKind(int kind, const char* sqlDir, const char* dbFile) {
    if (!sqlDir || !dbFile) return orva::kInstallerNotBuilt;
    try {
        std::string key;
        if (!installationKey(orva::directoryOf(dbFile), &key)) return orva::kInstallerNotBuilt;
        return orva::createDataBase_(kind, sqlDir, dbFile, key);
    } catch (...) {
        return orva::kInstallerNotBuilt;
    }
}

int importScript(const char* script, const char* dbFile) {
    if (!script || !dbFile) return orva::kInstallerNotBuilt;
    try {
        std::string key;
        if (!installationKey(orva::directoryOf(dbFile), &key)) return orva::kInstallerNotBuilt;
        return orva::importData_(script, dbFile, key);
    } catch (...) {
        return orva::kInstallerNotBuilt;
    }
}

}  // namespace

ORVA_EXPORT int createDataBase(char* sqlDir, char* dbFile, char*) { return createKind(0, sqlDir, dbFile); }
ORVA_EXPORT int createDataBase2(char* sqlDir, char* dbFile, char*) { return createKind(0, sqlDir, dbFile); }
ORVA_EXPORT int createDataBase3(char* sqlDir, char* dbFile, char*) { return createKind(1, sqlDir, dbFile); }
ORVA_EXPORT int createDataBase0(int, int kind, char* sqlDir, char* dbFile, char*) {
    return createKind(kind, sqlDir, dbFile);
}

ORVA_EXPORT int importData(char* script, char* dbFile) { return importScript(script, dbFile); }
ORVA_EXPORT int importData2(char* script, char* dbFile, char*) { return importScript(script, dbFile); }

ORVA_EXPORT int patcher(char* serverDir, char* workDir, char* key) {
    if (!serverDir || !workDir) return orva::kPatchFailed;
    try {
        std::string chosen;
        if (key) {
            chosen = key;
            // Only for the lock folder: without a settings file it is the
            // server directory.
            orva::Settings& s = orva::Settings::get();
            s.reset();
            s.baseDir = serverDir;
            s.load(orva::Settings::configPath(serverDir), nullptr);
        } else if (!installationKey(serverDir, &chosen)) {
            return orva::kPatchFailed;
        }
        // The upgrade replaces the database and removes what killed runs
        // left beside it, files a running server's restore or backup uses
        // under the same names: it runs only while no server does, and no
        // server starts until it ends.
        orva::InstanceLock lock;
        std::string error;
        if (lock.acquire(orva::Settings::get().lockDirPath(), &error) != orva::InstanceLock::Acquired) {
            orva::notice(kErrorTitle, "the installation is in use, nothing upgraded: " + error);
            return orva::kPatchFailed;
        }
        return orva::patcher_(serverDir, workDir, chosen);
    } catch (...) {
        return orva::kPatchFailed;
    }
}

ORVA_EXPORT int archives(char* serverDir, char* outFile) {
    if (!serverDir || !outFile) return 0;
    try {
        std::string key, error;
        if (!installationKey(serverDir, &key)) return 0;
        if (!orva::archiveDirectory(serverDir, orva::Settings::configPath(serverDir), key, outFile, &error)) {
            orva::notice(kErrorTitle, error);
            return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

ORVA_EXPORT int createOperator(char* dbFile, char* login, char* password) {
    if (!dbFile || !login || !password) return orva::kInstallerNotBuilt;
    try {
        std::string key, error;
        if (!installationKey(orva::directoryOf(dbFile), &key)) return orva::kInstallerNotBuilt;
        DataBase db;
        db.setInstallerBuild(true);
        if (!db.Open(ZTString(dbFile), ZTString(key.c_str()))) return orva::kInstallerNotBuilt;
        if (!orva::insertFirstOperator(db, login, password, &error)) {
            orva::notice(kErrorTitle, error);
            return orva::kInstallerNotBuilt;
        }
        return orva::kInstallerDone;
    } catch (...) {
        return orva::kInstallerNotBuilt;
    }
}

// The dump and restore engine's command line (see DataBase/DumpEngine.h).
ORVA_EXPORT int executeMain(int argc, char** argv) { return orva::executeMain(argc, argv); }

// One scrambled dump record of `text`; returns the number of text bytes written.
ORVA_EXPORT int fprintfx(FILE* out, const char* text) { return orva::fprintfx(out, text); }
