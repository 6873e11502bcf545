// The stand-in for the setup program on Linux: calls the installer library's
// exports, and nothing else of it, as the setup program does.
//
//   orva-installer create [--military] --operator LOGIN SQL_DIR DB_FILE
//   orva-installer import SCRIPT DB_FILE
//   orva-installer upgrade SERVER_DIR [WORK_DIR]
//   orva-installer archive SERVER_DIR OUT_FILE
//
// `create` builds a new database (it refuses an existing file) and adds the
// first operator, whose password it reads from standard input: one line,
// never an argument, so that it shows in no process list or shell history.
// The database key comes from the installation's settings file
// ($ORVA2_CONFIG, else orva2.conf beside the database or in SERVER_DIR).
// The login and the password are taken in the locale's character set and
// stored in the installation's code page ([codepage] ansi of that file), as
// the workstations send them; a character the code page lacks is refused.
//
// Exit codes: 0 done, 1 failed (the export's result is printed), 2 usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "installer/exports.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/PasswordPrompt.h"
#include "platform/Settings.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: orva-installer create [--military] --operator LOGIN SQL_DIR DB_FILE\n"
                 "       orva-installer import SCRIPT DB_FILE\n"
                 "       orva-installer upgrade SERVER_DIR [WORK_DIR]\n"
                 "       orva-installer archive SERVER_DIR OUT_FILE\n");
    return 2;
}

// A login or password as typed (the locale's character set) in the code page
// `codePage`; false with the reason.
bool storedText(const std::string& typed, const std::string& codePage, std::string* out, std::string* error) {
    const std::string charset = orva::localeCharset();
    std::string utf8;
    const bool ok =
        orva::convertText(typed, charset, "UTF-8", &utf8) && orva::convertText(utf8, "UTF-8", codePage, out);
    explicit_bzero(utf8.data(), utf8.size());
    if (!ok)
        *error = "the login or the password is no " + charset + " text or holds a character that the code page " +
                 codePage + " lacks; nothing made";
    return ok;
}

int failed(const char* exportName, int result) {
    std::fprintf(stderr, "orva-installer: %s returned %d\n", exportName, result);
    return 1;
}

int create(const std::vector<std::string>& args) {
    bool military = false;
    std::string login;
    bool haveLogin = false;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--military") {
            military = true;
        } else if (args[i] == "--operator" && i + 1 < args.size()) {
            login = args[++i];
            haveLogin = true;
        } else {
            rest.push_back(args[i]);
        }
    }
    if (!haveLogin || rest.size() != 2) return usage();
    std::string sqlDir = rest[0];
    std::string dbFile = rest[1];
    while (sqlDir.size() > 1 && sqlDir.back() == '/') sqlDir.pop_back();

    struct stat st {};
    if (lstat(dbFile.c_str(), &st) == 0) {
        std::fprintf(stderr, "orva-installer: %s exists; a new database needs a new file\n", dbFile.c_str());
        return 1;
    }
    std::string password;
    if (!orva::readPassword(STDIN_FILENO, STDERR_FILENO, &password)) {
        std::fprintf(stderr, "orva-installer: no password on standard input\n");
        return 2;
    }
    // The code page is the installation's, from the settings file the
    // library reads for the database key.
    orva::Settings& settings = orva::Settings::get();
    settings.baseDir = orva::directoryOf(dbFile);
    std::string storedLogin, storedPassword, error;
    const bool converted = settings.load(orva::Settings::configPath(settings.baseDir), &error) &&
                           storedText(login, settings.codepageAnsi, &storedLogin, &error) &&
                           storedText(password, settings.codepageAnsi, &storedPassword, &error);
    explicit_bzero(password.data(), password.size());
    if (!converted) {
        explicit_bzero(storedPassword.data(), storedPassword.size());
        std::fprintf(stderr, "orva-installer: %s\n", error.c_str());
        return 1;
    }

    std::string dirTemplate = sqlDir + "/%s";
    const char* exportName = military ? "createDataBase3" : "createDataBase";
    const int built = military ? createDataBase3(dirTemplate.data(), dbFile.data(), nullptr)
                               : createDataBase(dirTemplate.data(), dbFile.data(), nullptr);
    if (built != 0) return failed(exportName, built);
    const int added = createOperator(dbFile.data(), storedLogin.data(), storedPassword.data());
    explicit_bzero(storedPassword.data(), storedPassword.size());
    if (added != 0) {
        // A database without its first operator is no installation: nobody
        // could log in to it.
        unlink(dbFile.c_str());
        return failed("createOperator", added);
    }
    std::printf("made %s\n", dbFile.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "create") return create(args);
    if (command == "import" && args.size() == 2) {
        const int r = importData(args[0].data(), args[1].data());
        return r == 0 ? 0 : failed("importData", r);
    }
    if (command == "upgrade" && (args.size() == 1 || args.size() == 2)) {
        std::string workDir = args.size() == 2 ? args[1] : args[0];
        const int r = patcher(args[0].data(), workDir.data(), nullptr);
        return r == 0 ? 0 : failed("patcher", r);
    }
    if (command == "archive" && args.size() == 2) {
        const int r = archives(args[0].data(), args[1].data());
        return r == 1 ? 0 : failed("archives", r);
    }
    return usage();
}
