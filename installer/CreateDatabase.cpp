/*
 * Builds a new database by writing a list file of ".read" lines for the chosen scripts and having
 * the dump engine run it. It also imports one script into an existing database the same way.
 * createDataBase_ first calls createReadFile_, which resolves every script path through the
 * directory template and checks that each can be read. It then calls createDB_, which runs the
 * engine with the key, reopens the result, inserts the first row and runs the start check. A file
 * that the call created is removed when any step fails. importData_ skips the list file, hands its
 * script straight to createDB_ and judges the run by the engine's report.
 */
#include "installer/CreateDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DataBase/DataBase.h"
#include "DataBase/DumpEngine.h"
#include "DataBase/NewDatabase.h"
#include "DataBase/StartCheck.h"
#include "platform/Files.h"
#include "platform/Notice.h"

namespace orva {

namespace {

// scriptList copies these names in this order, and the list file reads the scripts in that same
// order.
const char* const kCommonScripts[] = {"struktura.sql", "kodycid.sql", "integer.sql", "konfiguracja.sql",
                                      "konieczne.sql"};
const char* const kListFileName = "start.sql";
// The marker is two characters long, which is why the part after it is taken from at + 2.
const char* const kPlaceholder = "%s";

// The engine reads a backslash inside a double-quoted argument as an escape;
// the paths use '/' only.
std::string forwardSlashes(std::string s) {
    // Example: C:\sql\struktura.sql becomes C:/sql/struktura.sql.
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// A path that can stand between double quotes on one line of a script.
bool quotable(const std::string& s) { return s.find_first_of("\"\r\n") == std::string::npos; }

// The script paths of the list as the engine will open them.
bool scriptPaths(int listKind, const std::string& sqlDir, std::vector<std::string>* paths) {
    // Clearing first means an unknown list kind yields no paths and still returns true.
    paths->clear();
    for (const std::string& name : scriptList(listKind)) {
        std::string path;
        if (!fillDirectoryTemplate(sqlDir, name, &path)) return false;
        paths->push_back(forwardSlashes(path));
    }
    return true;
}

// Writes the list file in place (it holds script paths only).
bool writeListFile(const std::string& path, const std::string& text, std::string* error) {
    // Binary mode keeps the CR LF line ends of the text exactly as they are.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Every step runs even after an earlier one failed, so the file is always closed; ok stays
    // false once the write, the flush or the close has failed.
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    // A partly written list file is removed, so the engine never finds half a list.
    if (!ok) {
        *error = "cannot write " + path;
        ::unlink(path.c_str());
    }
    return ok;
}

}  // namespace

std::vector<std::string> scriptList(int listKind) {
    std::vector<std::string> names;
    // Kinds 0 and 2 give the same five names and kind 1 gives six; any other kind gives an empty
    // list.
    if (listKind < 0 || listKind > 2) return names;
    names.assign(std::begin(kCommonScripts), std::end(kCommonScripts));
    if (listKind == 1) names.push_back("military.sql");
    return names;
}

bool fillDirectoryTemplate(const std::string& sqlDir, const std::string& name, std::string* path) {
    // Example: template /srv/sql/%s with name start.sql gives /srv/sql/start.sql. The second
    // search starts one past the first match, so "%s%s" counts as two occurrences and is refused.
    const size_t at = sqlDir.find(kPlaceholder);
    if (at == std::string::npos || sqlDir.find(kPlaceholder, at + 1) != std::string::npos) return false;
    if (!quotable(sqlDir)) return false;
    *path = sqlDir.substr(0, at) + name + sqlDir.substr(at + 2);
    return true;
}

bool readListText(int listKind, const std::string& sqlDir, std::string* text) {
    std::vector<std::string> paths;
    if (!scriptPaths(listKind, sqlDir, &paths)) return false;
    text->clear();
    // Each line is .read, the quoted path, a space and CR LF. The quotes are why quotable()
    // refuses '"', CR and LF in the template.
    for (const std::string& path : paths) *text += ".read \"" + path + "\" \r\n";
    return true;
}

bool createReadFile_(int listKind, const std::string& sqlDir, std::string* listPath, std::string* error) {
    std::string text;
    std::vector<std::string> paths;
    // All three calls resolve the same template, so a failure in any of them means the template
    // was refused, and they share one message.
    if (!fillDirectoryTemplate(sqlDir, kListFileName, listPath) || !readListText(listKind, sqlDir, &text) ||
        !scriptPaths(listKind, sqlDir, &paths)) {
        *error = "the script directory must hold \"%s\" exactly once and no '\"', CR or LF";
        return false;
    }
    // A missing script would leave the engine nothing to run and an empty
    // database that passes for a built one.
    for (const std::string& path : paths) {
        // The check runs before anything is written, so a missing script leaves no list file
        // behind; errno names the cause.
        if (::access(path.c_str(), R_OK) != 0) {
            *error = "cannot read script " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    // The file is opened under the forward-slash form of the path, while *listPath keeps the form
    // the template produced.
    return writeListFile(forwardSlashes(*listPath), text, error);
}

// The journal is SQLite's rollback journal, named after the file with "-journal". A missing file
// makes unlink fail, and that failure is ignored.
void removeDatabaseFile(const std::string& path) {
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
}

// The range matches the kinds that scriptList accepts; createDataBase_ uses an empty result to
// skip the first-row and start checks.
std::string getSQL_(int listKind) { return listKind >= 0 && listKind <= 2 ? firstRowStatement() : std::string(); }

bool createDB_(const std::string& dbFile, const std::string& script, const std::string& key,
               const std::string& firstRows, const BuildChecks& checks) {
    // a0 stands where a program name goes, and the script path carries its own quotes. argv points
    // into these strings, so they must outlive executeMain.
    std::string a0 = "nic", a1 = "-key", a2 = key, a3 = "-read", a4 = "\"" + script + "\"", a5 = dbFile;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    EngineStreams streams;
    streams.err = checks.engineErrors;
    streams.report = checks.report;
    // Any non-zero engine result stops here, before the file is opened.
    if (executeMain(6, argv, streams) != 0) return false;

    DataBase db;
    db.setInstallerBuild(true);
    // The open uses the same key the engine was given; a file that cannot be opened with it fails
    // the build.
    if (!db.Open(ZTString(dbFile.c_str()), ZTString(key.c_str()))) return false;
    bool ok = true;
    if (!firstRows.empty()) {
        // insertSQL returns the error text, which is empty on success. Without
        // firstRowsMustSucceed an error here is ignored.
        const ZTString result = db.insertSQL(ZTString(firstRows.c_str()));
        if (checks.firstRowsMustSucceed && result.length() > 0) ok = false;
    }
    // verify runs only when the first rows did not fail, and the database is closed on every path
    // past a successful open.
    if (ok && checks.verify) ok = checks.verify(db);
    db.Close();
    return ok;
}

int createDataBase_(int listKind, const std::string& sqlDir, const std::string& dbFile, const std::string& key) {
    std::string listPath, error;
    if (!createReadFile_(listKind, sqlDir, &listPath, &error)) {
        notice("B\xC5\x81\xC4\x84" "D", error);
        return kInstallerNotBuilt;
    }
    // The check is taken before the build, so that on failure only a file this call created is
    // deleted, and a database already at the path stays.
    const bool existed = pathExists(dbFile);
    BuildChecks checks;
    const std::string firstRow = getSQL_(listKind);
    if (!firstRow.empty()) {
        // A database of the server's lists is handed over only when the
        // server will start on it.
        checks.firstRowsMustSucceed = true;
        // Any code other than StartCheckPass is shown together with the failed item, if there is
        // one. It also fails the build, so the new file is removed.
        checks.verify = [](DataBase& db) {
            std::string failed;
            const int code = checkDatabase(db, &failed);
            if (code != StartCheckPass)
                notice("UWAGA", "start check " + std::to_string(code) + (failed.empty() ? "" : ": " + failed));
            return code == StartCheckPass;
        };
    }
    if (!createDB_(dbFile, listPath, key, firstRow, checks)) {
        if (!existed) removeDatabaseFile(dbFile);
        return kInstallerNotBuilt;
    }
    return kInstallerDone;
}

int importData_(const std::string& script, const std::string& dbFile, const std::string& key) {
    // Zero-initialised so that st holds defined values even when stat fails.
    struct stat st {};
    // A directory or a file this process cannot read is no script either:
    // the engine would read nothing from it and report success.
    if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        ::access(script.c_str(), R_OK) != 0)
        return kInstallerNoScript;
    // The path goes between double quotes on the engine's command line.
    if (!quotable(script)) return kInstallerNotBuilt;
    // The engine fills report during the run, and it is read even when createDB_ fails.
    EngineReport report;
    BuildChecks checks;
    checks.report = &report;
    const bool built = createDB_(dbFile, script, key, std::string(), checks);
    // Example: three failures print "3 statements failed; the first: " followed by that statement,
    // and a single failure drops the plural s. Failed statements alone leave the result at done.
    if (report.failedStatements > 0)
        std::fprintf(stderr, "%d statement%s failed; the first: %s\n", report.failedStatements,
                     report.failedStatements == 1 ? "" : "s", report.firstFailure.c_str());
    // Each of these three cases overrides a successful build: the script did not run whole, so the
    // result is kInstallerNotBuilt even though the file may exist.
    if (report.tooDeep) {
        std::fprintf(stderr, "its .read files nest too deep: nothing of it was run\n");
        return kInstallerNotBuilt;
    }
    if (!report.missingRead.empty()) {
        std::fprintf(stderr, "a script it reads is missing or not a regular file: %s\n", report.missingRead.c_str());
        return kInstallerNotBuilt;
    }
    if (report.rolledBack) {
        std::fprintf(stderr, "the script ended inside a transaction: its work was rolled back\n");
        return kInstallerNotBuilt;
    }
    return built ? kInstallerDone : kInstallerNotBuilt;
}

}  // namespace orva
