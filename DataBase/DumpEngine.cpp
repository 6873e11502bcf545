#include "DataBase/DumpEngine.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DataBase/DumpWriter.h"
#include "DataBase/ScrambleVfs.h"
#include "platform/Files.h"

namespace orva {

namespace {

// Longest scrambled record a reader accepts; a longer (or negative) length
// means the file is damaged or not a dump, and the input ends there.
constexpr int32_t kMaxRecord = 1000000;
// How deep ".read" commands may nest: a script that reads itself, directly
// or through others, ends there instead of overflowing the stack.
constexpr int kMaxReadDepth = 16;

constexpr const char* kHelp =
    ".bail ON|OFF           Stop after hitting an error.  Default OFF\n"
    ".dump ?TABLE? ...      Dump the database in an SQL text format\n"
    ".echo ON|OFF           Turn command echo on or off\n"
    ".exit                  Exit this program\n"
    ".help                  Show this message\n"
    ".output FILENAME       Send output to FILENAME\n"
    ".output stdout         Send output to the screen\n"
    ".quit                  Exit this program\n"
    ".read FILENAME         Execute SQL in FILENAME\n";

constexpr const char* kOptions =
    "   -init filename       read/process named file\n"
    "   -echo                print commands before execution\n"
    "   -bail                stop after hitting an error\n"
    "   -separator 'x'       set output field separator (|)\n"
    "   -nullvalue 'text'    set text string for NULL values\n"
    "   -help                show this text\n";

bool allWhitespace(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

// Whitespace and SQL comments only: such a line does not begin a statement
// (so an error is reported at the line where the statement itself starts),
// and such a rest at the end of an input is no incomplete statement.
bool blankOrComment(const std::string& s) {
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) continue;
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const size_t end = s.find("*/", i + 2);
            if (end == std::string::npos) return false;  // the comment goes on: text follows
            i = end + 1;
            continue;
        }
        if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            const size_t end = s.find('\n', i + 2);
            if (end == std::string::npos) return true;
            i = end;
            continue;
        }
        return false;
    }
    return true;
}

// "go" or "/" alone on a line ends a statement like ";".
bool isTerminator(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::string_view rest = line.substr(i);
    if (!rest.empty() && rest[0] == '/') return allWhitespace(rest.substr(1));
    if (rest.size() >= 2 && std::tolower(static_cast<unsigned char>(rest[0])) == 'g' &&
        std::tolower(static_cast<unsigned char>(rest[1])) == 'o')
        return allWhitespace(rest.substr(2));
    return false;
}

bool isComplete(const std::string& sql) { return sqlite3_complete((sql + ";").c_str()) != 0; }

// ON/OFF, YES/NO, TRUE/FALSE or a number.
bool booleanValue(const std::string& arg) {
    if (!arg.empty() && (std::isdigit(static_cast<unsigned char>(arg[0])) || arg[0] == '-'))
        return std::atoi(arg.c_str()) != 0;
    return strcasecmp(arg.c_str(), "on") == 0 || strcasecmp(arg.c_str(), "yes") == 0 ||
           strcasecmp(arg.c_str(), "true") == 0;
}

// Splits a dot-command into words. Words may stand in single or double
// quotes; inside double quotes \\, \" , \n and \t are escapes.
std::vector<std::string> splitCommand(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 1;  // after the dot
    const size_t n = line.size();
    while (i < n) {
        while (i < n && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= n) break;
        std::string word;
        char q = line[i];
        if (q == '\'' || q == '"') {
            ++i;
            while (i < n && line[i] != q) {
                if (q == '"' && line[i] == '\\' && i + 1 < n) {
                    char e = line[++i];
                    word.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                } else {
                    word.push_back(line[i]);
                }
                ++i;
            }
            if (i < n) ++i;  // closing quote
        } else {
            while (i < n && !std::isspace(static_cast<unsigned char>(line[i]))) word.push_back(line[i++]);
        }
        args.push_back(std::move(word));
    }
    return args;
}

// True when `word` (non-empty) is `full` or a prefix of it.
bool abbreviates(const std::string& word, const char* full) {
    return !word.empty() && std::strncmp(full, word.c_str(), word.size()) == 0 && word.size() <= std::strlen(full);
}

enum class Action { None, Read, Dump, DumpX };

// One input being read: plain lines, or scrambled records after the mark.
struct Input {
    FILE* file = nullptr;
    bool records = false;
    int recordsRead = 0;
    std::string cut;  // where the records broke off, when they did
};

class Engine {
public:
    Engine(const EngineStreams& s)
        : in_(s.in), stdout_(s.out), stderr_(s.err), out_(s.out), report_(s.report ? s.report : &ownReport_) {}

    ~Engine() {
        setOutput(nullptr);
        if (db_) sqlite3_close(db_);
        std::free(lineBuf_);
    }

    int run(int argc, char** argv);

private:
    bool openDb();
    int closeDb();
    void setOutput(FILE* f);
    int processInput(FILE* in, bool interactive);
    bool readUnit(Input& input, std::string* line, bool first);
    bool readLine(FILE* in, std::string* line);
    bool readRecord(Input& input, std::string* line);
    int metaCommand(const std::string& line);
    int dumpCommand(const std::vector<std::string>& args, bool scrambled);
    int readCommand(const std::string& file);
    bool execSql(const std::string& sql, std::string* error);
    void failedStatement(const std::string& shown) {
        if (report_->failedStatements++ == 0) report_->firstFailure = shown;
    }

    FILE* in_;
    FILE* stdout_;
    FILE* stderr_;
    FILE* out_;            // current output (".output")
    bool outOwned_ = false;
    EngineReport ownReport_;
    EngineReport* report_;  // the caller's, or ownReport_

    const char* program_ = "";
    std::string dbFile_ = ":memory:";
    std::optional<std::string> key_;
    sqlite3* db_ = nullptr;
    bool fatal_ = false;  // the database could not be opened: stop everything
    bool cut_ = false;    // a scrambled input broke off inside a record
    bool tooDeep_ = false;  // ".read" nested past kMaxReadDepth: stop everything
    bool dryRun_ = false;   // walking the ".read" files only: nothing runs, nothing is said
    int readDepth_ = 0;
    bool quit_ = false;

    std::string separator_ = "|";
    std::string nullValue_;
    bool echo_ = false;
    bool bail_ = false;
    int dumpMode_ = 0;  // 2 after ".dump", 3 after ".dumpx"
    char* lineBuf_ = nullptr;  // getline's buffer, kept from line to line
    size_t lineCap_ = 0;
};

bool Engine::openDb() {
    if (db_) return true;
    if (fatal_) return false;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = orva_sqlite3_open_key(dbFile_.c_str(), &db_, key_ ? key_->c_str() : nullptr, flags);
    if (rc != SQLITE_OK || !db_) {
        std::string msg;
        if (db_) {
            msg = sqlite3_errmsg(db_);
        } else if (rc == SQLITE_MISUSE) {
            std::string why;
            chooseScrambleKey(key_ ? key_->c_str() : nullptr, nullptr, &why);
            msg = why.empty() ? sqlite3_errstr(rc) : why;
        } else {
            msg = sqlite3_errstr(rc);
        }
        std::fprintf(stderr_, "Unable to open database \"%s\": %s\n", dbFile_.c_str(), msg.c_str());
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        fatal_ = true;
        return false;
    }
    // The engine runs scripts from files: never let one load code.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_enable_load_extension(db_, 0);
    return true;
}

int Engine::closeDb() {
    if (!db_) return 0;
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr_, "error closing database: %s\n", sqlite3_errmsg(db_));
        return 1;
    }
    db_ = nullptr;
    return 0;
}

void Engine::setOutput(FILE* f) {
    if (outOwned_ && out_) std::fclose(out_);
    outOwned_ = f != nullptr;
    out_ = f ? f : stdout_;
}

bool Engine::readLine(FILE* in, std::string* line) {
    const ssize_t n = getline(&lineBuf_, &lineCap_, in);
    if (n < 0) {
        line->clear();
        return false;
    }
    size_t len = static_cast<size_t>(n);
    if (len > 0 && lineBuf_[len - 1] == '\n') --len;
    line->assign(lineBuf_, len);
    return true;
}

bool Engine::readRecord(Input& input, std::string* line) {
    line->clear();
    const int number = input.recordsRead + 1;
    unsigned char head[4];
    const size_t got = std::fread(head, 1, 4, input.file);
    if (got != 4) {
        // A dump holds at least its two transaction records, and ends after one.
        if (got > 0)
            input.cut = "inside the length of record " + std::to_string(number) + " (" + std::to_string(got) +
                        " of 4 bytes)";
        else if (number == 1)
            input.cut = "right after its mark";
        return false;
    }
    const int32_t n = static_cast<int32_t>((uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) |
                                           (uint32_t(head[2]) << 8) | uint32_t(head[3]));
    if (n > kMaxRecord || n < 0) {
        std::fprintf(stdout_, "%d\n%X-%X-%X-%X\n", n, head[0], head[1], head[2], head[3]);
        return false;
    }
    line->resize(static_cast<size_t>(n));
    const size_t have = n > 0 ? std::fread(line->data(), 1, static_cast<size_t>(n), input.file) : 0;
    if (have != static_cast<size_t>(n)) {
        input.cut = "inside record " + std::to_string(number) + " (" + std::to_string(have) + " of " +
                    std::to_string(n) + " bytes)";
        line->clear();
        return false;
    }
    ++input.recordsRead;
    if (n > 0) xorcode(line->data(), n, line->data());
    // A record holds one piece with its line end; as a line it has none.
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return true;
}

// The next line (or record) of an input. While nothing has been counted yet,
// the unit is tested for the byte order marks and the scrambled dump mark.
bool Engine::readUnit(Input& input, std::string* line, bool first) {
    for (;;) {
        bool got = input.records ? readRecord(input, line) : readLine(input.file, line);
        if (!got) return false;
        if (!first) return true;
        const std::string& s = *line;
        auto startsWith = [&s](std::initializer_list<unsigned char> mark) {
            if (s.size() < mark.size()) return false;
            size_t i = 0;
            for (unsigned char b : mark)
                if (static_cast<unsigned char>(s[i++]) != b) return false;
            return true;
        };
        if (startsWith({0xEF, 0xBB, 0xBF})) {
            std::fprintf(stdout_, "file encode UTF-8\n");
            line->erase(0, 3);
            return true;
        }
        if (startsWith({0xFE, 0xFF})) {
            std::fprintf(stdout_, "file encode UTF-16 Big Endian\nREAD BREAK\n");
            return false;
        }
        if (startsWith({0xFF, 0xFE})) {
            std::fprintf(stdout_, "file encode UTF-16 Little Endian\nREAD BREAK\n");
            return false;
        }
        if (startsWith({0xFD, 0xFF})) {
            std::fprintf(stdout_, "zakodowany plik\n");
            // The records are unscrambled with the key of the database: open
            // it first, so the key is the one this call was given.
            if (!openDb()) return false;
            input.records = true;
            continue;
        }
        return true;
    }
}

int Engine::processInput(FILE* in, bool interactive) {
    Input input;
    input.file = in;
    std::string sql;
    bool haveSql = false;
    int lineno = 0;
    int startline = 0;
    int errors = 0;
    std::string line;
    while (!quit_ && !fatal_ && !tooDeep_) {
        if (interactive) {
            std::fputs(haveSql ? "   ...> " : "sqlite> ", stdout_);
            std::fflush(stdout_);
        }
        if (!readUnit(input, &line, lineno == 0)) break;
        ++lineno;
        if (echo_ && !dryRun_) std::fprintf(stdout_, "%s\n", line.c_str());
        if (!haveSql && blankOrComment(line)) continue;
        if (!haveSql && line[0] == '.') {
            int rc = metaCommand(line);
            if (rc == 2) {
                quit_ = true;
                break;
            }
            if (rc) {
                ++errors;
                if (bail_) break;
            }
            continue;
        }
        if (isTerminator(line) && isComplete(sql)) line.assign(1, ';');
        if (!haveSql) {
            size_t i = 0;
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            sql.assign(line, i);
            startline = lineno;
            haveSql = true;
        } else {
            sql += '\n';
            sql += line;
        }
        if (sqlite3_complete(sql.c_str()) && dryRun_) {
            sql.clear();
            haveSql = false;
        } else if (sqlite3_complete(sql.c_str())) {
            std::string error;
            bool ok = execSql(sql, &error);
            sql.clear();
            haveSql = false;
            if (fatal_) break;
            if (!ok) {
                const std::string shown = in != in_ || !interactive
                                              ? "SQL error near line " + std::to_string(startline) + ": " + error
                                              : "SQL error: " + error;
                std::fprintf(stderr_, "%s\n", shown.c_str());
                failedStatement(shown);
                ++errors;
                if (bail_) break;
            }
        }
    }
    if (dryRun_) return 0;
    if (haveSql && !blankOrComment(sql)) {
        // The script ended inside a statement: it did not run.
        std::fprintf(stderr_, "Incomplete SQL: %s\n", sql.c_str());
        failedStatement("Incomplete SQL: " + sql);
        ++errors;
    }
    if (!input.cut.empty()) {
        // A dump that breaks off is no dump: what it began is undone.
        std::fprintf(stderr_, "Error: scrambled input cut %s\n", input.cut.c_str());
        ++errors;
        cut_ = true;
        if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return errors;
}

bool Engine::execSql(const std::string& sql, std::string* error) {
    if (!openDb()) {
        *error = "unable to open database";
        return false;
    }
    const char* tail = sql.c_str();
    while (tail && *tail) {
        sqlite3_stmt* st = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(db_, tail, -1, &st, &next);
        if (rc != SQLITE_OK) {
            *error = sqlite3_errmsg(db_);
            return false;
        }
        tail = next;
        if (!st) continue;  // blank text or a comment
        const int columns = sqlite3_column_count(st);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            for (int i = 0; i < columns; ++i) {
                if (i) std::fputs(separator_.c_str(), out_);
                const unsigned char* v = sqlite3_column_text(st, i);
                if (v)
                    std::fwrite(v, 1, static_cast<size_t>(sqlite3_column_bytes(st, i)), out_);
                else
                    std::fputs(nullValue_.c_str(), out_);
            }
            std::fputc('\n', out_);
        }
        if (rc != SQLITE_DONE) {
            *error = sqlite3_errmsg(db_);
            sqlite3_finalize(st);
            return false;
        }
        sqlite3_finalize(st);
    }
    return true;
}

int Engine::readCommand(const std::string& file) {
    if (readDepth_ >= kMaxReadDepth) {
        char shown[64];
        std::snprintf(shown, sizeof shown, "Error: .read nested more than %d deep at ", kMaxReadDepth);
        const std::string line = shown + ("\"" + file + "\"");
        std::fprintf(stderr_, "%s\n", line.c_str());
        failedStatement(line);
        tooDeep_ = true;
        report_->tooDeep = true;
        return 1;
    }
    // Only a regular file is a script: a folder would read as nothing, and a
    // FIFO or a device would hold the whole run waiting for a writer.
    unsigned type = 0;
    std::string why;
    const int fd = openRegularFile(file, true, &why, &type);
    FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0) ::close(fd);
        // The walk before the run leaves saying it to the run itself.
        if (dryRun_) return 0;
        const std::string line = type == S_IFDIR ? "can't read a folder \"" + file + "\""
                                 : type != 0     ? "can't read \"" + file + "\": it is not a regular file"
                                                 : "can't open \"" + file + "\"";
        std::fprintf(stderr_, "%s\n", line.c_str());
        failedStatement(line);
        if (report_->missingRead.empty()) report_->missingRead = file;
        return 1;
    }
    ++readDepth_;
    int errors = processInput(f, false);
    --readDepth_;
    std::fclose(f);
    return errors ? 1 : 0;
}

int Engine::dumpCommand(const std::vector<std::string>& args, bool scrambled) {
    dumpMode_ = scrambled ? 3 : 2;
    if (!openDb()) return 1;
    DumpOptions options;
    options.shellRules = true;
    options.tablePatterns.assign(args.begin() + 1, args.end());
    DumpReport report;
    if (scrambled) {
        bool ok = std::fwrite(kDumpRecordsMark, 1, sizeof kDumpRecordsMark, out_) == sizeof kDumpRecordsMark;
        RecordFileSink sink(out_);
        report = writeDump(db_, sink, options);
        if (!ok) report.writeFailed = true;
    } else {
        PlainFileSink sink(out_);
        report = writeDump(db_, sink, options);
    }
    if (std::fflush(out_) != 0) report.writeFailed = true;
    if (report.ok()) return 0;
    // A partial dump must not pass for a complete one.
    if (report.failedQueries)
        std::fprintf(stderr_, "Error: dump incomplete: %s\n", report.firstError.c_str());
    else
        std::fprintf(stderr_, "Error: dump could not be written\n");
    return 1;
}

// Returns 0 on success, 1 on an error, 2 to quit.
int Engine::metaCommand(const std::string& line) {
    std::vector<std::string> args = splitCommand(line);
    if (args.empty()) return 0;
    const std::string& cmd = args[0];
    const size_t nArg = args.size();

    if (dryRun_) {
        // The walk before the run follows ".read" and the end only.
        if (abbreviates(cmd, "read") && nArg == 2) return readCommand(args[1]);
        return abbreviates(cmd, "exit") || abbreviates(cmd, "quit") ? 2 : 0;
    }

    if (abbreviates(cmd, "bail") && nArg >= 2) {
        bail_ = booleanValue(args[1]);
        return 0;
    }
    // ".dumpx" only in full: every shorter word abbreviates ".dump".
    if (cmd == "dumpx") return dumpCommand(args, true);
    if (abbreviates(cmd, "dump")) return dumpCommand(args, false);
    if (abbreviates(cmd, "echo") && nArg >= 2) {
        echo_ = booleanValue(args[1]);
        return 0;
    }
    if (abbreviates(cmd, "exit")) return 2;
    if (abbreviates(cmd, "help")) {
        std::fputs(kHelp, stderr_);
        return 0;
    }
    if (abbreviates(cmd, "output") && nArg == 2) {
        if (args[1] == "stdout") {
            setOutput(nullptr);
            return 0;
        }
        FILE* f = std::fopen(args[1].c_str(), "wb");
        if (!f) {
            std::fprintf(stderr_, "can't write to \"%s\"\n", args[1].c_str());
            setOutput(nullptr);
            return 1;
        }
        setOutput(f);
        return 0;
    }
    if (abbreviates(cmd, "quit")) return 2;
    if (abbreviates(cmd, "read") && nArg == 2) return readCommand(args[1]);

    std::fprintf(stderr_, "unknown command or invalid arguments:  \"%s\". Enter \".help\" for help\n", cmd.c_str());
    return 1;
}

int Engine::run(int argc, char** argv) {
    program_ = argc > 0 && argv[0] ? argv[0] : "";
    std::optional<std::string> initFile;

    // First pass: the options that carry a value, up to the database name.
    int i = 1;
    for (; i < argc - 1; ++i) {
        const char* z = argv[i];
        if (z[0] != '-') break;
        if (z[1] == '-') ++z;
        if (!std::strcmp(z, "-separator") || !std::strcmp(z, "-nullvalue")) {
            ++i;
        } else if (!std::strcmp(z, "-init")) {
            ++i;
            initFile = argv[i];
        } else if (!std::strcmp(z, "-key")) {
            ++i;
            key_ = argv[i];
        } else if (!std::strcmp(z, "-read") || !std::strcmp(z, "-dump") || !std::strcmp(z, "-dumpx")) {
            ++i;
            std::fprintf(stdout_, "%s: %s\n", z, argv[i]);
        }
    }
    if (i < argc) dbFile_ = argv[i++];
    const char* firstCmd = i < argc ? argv[i++] : nullptr;

    // An existing database is opened at once; a new one only when needed.
    if (access(dbFile_.c_str(), F_OK) == 0) {
        if (!openDb()) return 1;
    }

    // Second pass: every option acts.
    Action action = Action::None;
    std::string actionFile;
    for (i = 1; i < argc && argv[i][0] == '-'; ++i) {
        const char* z = argv[i];
        if (z[1] == '-') ++z;
        auto value = [&](const char* opt) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr_, "%s: Error: missing argument to %s\n", program_, opt);
                return nullptr;
            }
            return argv[++i];
        };
        if (!std::strcmp(z, "-init") || !std::strcmp(z, "-key")) {
            if (!value(z)) return 1;
        } else if (!std::strcmp(z, "-separator")) {
            const char* v = value(z);
            if (!v) return 1;
            separator_ = v;
        } else if (!std::strcmp(z, "-nullvalue")) {
            const char* v = value(z);
            if (!v) return 1;
            nullValue_ = v;
        } else if (!std::strcmp(z, "-echo")) {
            echo_ = true;
        } else if (!std::strcmp(z, "-bail")) {
            bail_ = true;
        } else if (!std::strcmp(z, "-help")) {
            std::fprintf(stderr_,
                         "Usage: %s [OPTIONS] FILENAME [SQL]\n"
                         "FILENAME is the name of an SQLite database. A new database is created\n"
                         "if the file does not previously exist.\n"
                         "OPTIONS include:\n%s",
                         program_, kOptions);
            return 1;
        } else if (!std::strcmp(z, "-read") || !std::strcmp(z, "-dump") || !std::strcmp(z, "-dumpx")) {
            const char* v = value(z);
            if (!v) return 1;
            actionFile = v;
            for (char& c : actionFile)
                if (c == '\\') c = '/';
            std::fprintf(stdout_, "%s\n", actionFile.c_str());
            action = !std::strcmp(z, "-read") ? Action::Read : !std::strcmp(z, "-dump") ? Action::Dump : Action::DumpX;
        } else {
            std::fprintf(stderr_, "%s: unknown option: %s\nUse -help for a list of options.\n", program_, argv[i]);
            return 1;
        }
    }

    int errors = 0;
    if (initFile) {
        std::string why;
        const int fd = openRegularFile(*initFile, true, &why);
        FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
        if (!f && fd >= 0) ::close(fd);
        if (f) {
            errors += processInput(f, false);
            std::fclose(f);
        }
        if (fatal_) return 1;
    }

    if (action == Action::Read) {
        std::string cmd = ".read " + actionFile;
        // The ".read" files are walked before anything runs: a nesting past
        // the limit (a script that reads itself) then runs nothing at all,
        // rather than some of it.
        dryRun_ = true;
        metaCommand(cmd);
        dryRun_ = false;
        quit_ = false;
        if (tooDeep_) return 1;
        if (!openDb()) return 1;
        std::fprintf(stdout_, "read %s\n", cmd.c_str());
        metaCommand(cmd);
        if (db_ && !sqlite3_get_autocommit(db_)) {
            // Closing would undo it silently: say so.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            report_->rolledBack = true;
            std::fprintf(stderr_, "Error: the script ended inside a transaction; its work was rolled back\n");
        }
        closeDb();
        // The caller checks the database itself afterwards.
        return fatal_ || cut_ || tooDeep_ ? 1 : 0;
    }

    if (action == Action::Dump || action == Action::DumpX) {
        std::string outCmd = ".output " + actionFile;
        std::fprintf(stdout_, "out -> %s\n", outCmd.c_str());
        if (metaCommand(outCmd)) ++errors;
        const char* dumpCmd = action == Action::Dump ? ".dump" : ".dumpx";
        std::fprintf(stdout_, "%s\n", dumpCmd);
        if (metaCommand(dumpCmd)) ++errors;
        std::fprintf(stdout_, "out -> std\n");
        metaCommand(".output stdout");
        if (fatal_) return 1;
    }

    if (firstCmd) {
        if (firstCmd[0] == '.') {
            int rc = metaCommand(firstCmd);
            if (rc == 1) ++errors;
        } else {
            std::string error;
            if (!execSql(firstCmd, &error)) {
                if (fatal_) return 1;
                std::fprintf(stderr_, "SQL error: %s\n", error.c_str());
                ++errors;
            }
        }
    } else if (!quit_) {
        const bool interactive = in_ && isatty(fileno(in_));
        if (interactive) {
            std::fprintf(stdout_, "SQLite version %s\nEnter \".help\" for instructions\n", sqlite3_libversion());
        }
        if (in_) errors += processInput(in_, interactive);
        if (interactive) std::fputc('\n', stdout_);
    }
    if (fatal_) return 1;
    setOutput(nullptr);
    if (closeDb()) ++errors;
    return errors;
}

}  // namespace

int executeMain(int argc, char** argv, const EngineStreams& streams) {
    EngineStreams s = streams;
    if (!s.in) s.in = stdin;
    if (!s.out) s.out = stdout;
    if (!s.err) s.err = stderr;
    Engine engine(s);
    int rc = engine.run(argc, argv);
    std::fflush(s.out);
    std::fflush(s.err);
    return rc;
}

int executeMain(int argc, char** argv) { return executeMain(argc, argv, EngineStreams{}); }

int fprintfx(FILE* out, const char* text) {
    if (!out || !text) return -1;
    return writeDumpRecord(out, text, std::strlen(text));
}

}  // namespace orva
