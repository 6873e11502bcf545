#pragma once
// Helpers of the installer tests: a copy of the installation's scripts, a
// settings file holding the test database key, the installer library's
// exports called in a child process, and the orva-installer command run as
// a child process.
//
// The library carries its own copy of the storage layer, which registers
// itself with the process's one SQLite under the same name as the test
// program's copy; a process that has used both opens databases through the
// wrong one. So the exports always run in a child of their own.
#include <functional>
#include <string>
#include <vector>

namespace orva::test {

// Copies the installation's SQL scripts (without the source tree's own list
// file) into `dir`, which must exist.
void copyScripts(const std::string& dir);

// Writes a settings file holding the test database key (mode 0600).
void writeSettings(const std::string& path);

using Rows = std::vector<std::vector<std::string>>;

// The rows of one query (texts bound in order) on a database file opened
// with the test key; NULL reads as "".
Rows queryFile(const std::string& dbFile, const std::string& sql, const std::vector<std::string>& params = {});

// The server's start check of a database file opened with the test key.
int startCheckFile(const std::string& dbFile);

// Whether anything stands at `path`.
bool pathThere(const std::string& path);

// Runs `fn` in a child process and gives its result (0-255), or -1 when the
// child did not end normally.
int inChild(const std::function<int()>& fn);

// Loads the built installer library (in the calling process) and gives the
// address of an export; fails the test when it is missing.
void* installerExport(const char* name);

struct CommandRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the built orva-installer with `args`, `input` as its standard input
// and ORVA2_CONFIG set to `settingsFile` (when not empty), and the variables
// "NAME=value" of `env` set. One still running after two minutes is killed
// (code -1).
CommandRun runInstaller(const std::vector<std::string>& args, const std::string& input,
                        const std::string& settingsFile, const std::vector<std::string>& env = {});

}  // namespace orva::test
