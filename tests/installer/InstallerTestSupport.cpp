/*
 * Implements the installer tests' helpers: reads of a database file through DataBase opened with
 * the test key, setup of scripts and settings, and two ways of running installer code outside the
 * test process. inChild and runInstaller both fork, and each first flushes every stdio stream so
 * that text buffered before the fork is not written by both processes. installerExport loads the
 * library into one static handle; callers that must keep its storage layer apart from the test
 * program's run the exports inside inChild.
 */
#include "installer/InstallerTestSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "DataBase/DataBase.h"
#include "DataBase/StartCheck.h"
#include "support/TestDatabase.h"
#include "support/TestEnv.h"

namespace orva::test {

// An open failure gives empty Rows, the same as a query that matched nothing. The loop starts at i
// = 1, so the first nColumn cells are skipped and data row i starts at i*nColumn: with 2 columns,
// row 1 is result[2] and result[3].
Rows queryFile(const std::string& dbFile, const std::string& sql, const std::vector<std::string>& params) {
    DataBase db;
    if (!db.Open(ZTString(dbFile.c_str()), ZTString(kTestDatabaseKey))) return {};
    DataBase::Params values;
    for (const std::string& p : params) values.emplace_back(p.c_str());
    DataBase::ResultStruct r;
    db.getTable(ZTString(sql.c_str()), values, &r);
    Rows rows;
    for (int i = 1; i <= r.nRow; ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < r.nColumn; ++j) {
            const char* cell = r.result[i * r.nColumn + j];
            row.emplace_back(cell ? cell : "");
        }
        rows.push_back(row);
    }
    // Every cell has already been copied into a std::string, so the table can be released before
    // the rows are returned.
    db.FreeTable(r.result);
    return rows;
}

int startCheckFile(const std::string& dbFile) {
    DataBase db;
    db.Open(ZTString(dbFile.c_str()), ZTString(kTestDatabaseKey));
    return orva::checkDatabase(db);
}

bool pathThere(const std::string& path) {
    // symlink_status rather than status, so a symlink whose target is gone still counts as
    // something at the path.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

void copyScripts(const std::string& dir) {
    // copy_file with default options throws if the target already exists, so `dir` should not
    // already hold these scripts.
    for (const auto& e : std::filesystem::directory_iterator(TestDatabase::sqlDir())) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".sql" && name != "start.sql")
            std::filesystem::copy_file(e.path(), dir + "/" + name);
    }
}

void writeSettings(const std::string& path) {
    writeFile(path, std::string("[keys]\ndatabase = ") + kTestDatabaseKey + "\n");
    // Mode 0600 is read and write for the owner only; it is set after the write, so the file has
    // the default mode until then.
    chmod(path.c_str(), 0600);
}

// An exception from fn leaves rc at 255; only the low 8 bits survive as the exit code, so a result
// of 256 reads as 0 and -1 reads as 255. _exit skips the copied process's static destructors and
// atexit handlers, which is why stdio is flushed by hand just before it.
int inChild(const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int rc = 255;
        try {
            rc = fn();
        } catch (...) {
        }
        std::fflush(nullptr);
        _exit(rc & 0xFF);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal gives -1, the same as a failed waitpid.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void* installerExport(const char* name) {
    // Kept loaded for the life of the process: its storage layer may be
    // registered with SQLite.
    static void* handle = dlopen(ORVA_BINARY_DIR "/libinstaller.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // The handle is set only once, so after a failed load every later call records a failure and
    // returns nullptr.
    if (!handle) {
        ADD_FAILURE() << dlerror();
        return nullptr;
    }
    void* f = dlsym(handle, name);
    if (!f) ADD_FAILURE() << "no export " << name;
    return f;
}

CommandRun runInstaller(const std::vector<std::string>& args, const std::string& input,
                        const std::string& settingsFile, const std::vector<std::string>& env) {
    TempDir io;
    writeFile(io.file("in"), input);
    std::vector<std::string> argv0 = {ORVA_BINARY_DIR "/orva-installer"};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers stay valid because argv0 is not changed again before execv.
    for (std::string& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, standard input, output and error are redirected to the files in io; 127 is
        // the exit code when a file will not open or execv fails.
        const int in = open(io.file("in").c_str(), O_RDONLY);
        const int out = open(io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // An empty settingsFile removes any ORVA2_CONFIG that the test process itself inherited.
        if (settingsFile.empty())
            unsetenv("ORVA2_CONFIG");
        else
            setenv("ORVA2_CONFIG", settingsFile.c_str(), 1);
        for (const std::string& e : env) {
            // Only the first '=' splits, so "A=b=c" sets A to "b=c".
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    CommandRun run;
    int status = 0;
    // A run that blocks (on a FIFO, say) ends the test's wait, not the suite.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t done = 0;
    // Polls with WNOHANG every 10 ms until the child is reaped or the 120 s deadline passes.
    while (pid > 0 && (done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The killed child is reaped here; done stays 0, so code keeps its -1 and the note below is
    // added.
    if (pid > 0 && done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // A child ended by a signal also leaves code at -1.
    if (done == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
    run.out = readFile(io.file("out"));
    run.err = readFile(io.file("err"));
    if (done == 0) run.err += "\n(killed: still running after 120 s)";
    return run;
}

}  // namespace orva::test
