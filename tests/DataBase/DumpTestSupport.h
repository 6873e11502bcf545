#pragma once
// Helpers shared by the dump generator and dump engine tests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DataBase/DumpEngine.h"
#include "DataBase/ScrambleVfs.h"
#include "support/TestEnv.h"

namespace orva::test {

// An open connection, closed at the end of the scope.
class Db {
public:
    // Scrambled database (keyed open) with the test key, or `key`.
    explicit Db(const std::string& file, const char* key = kTestDatabaseKey) {
        int rc = orva_sqlite3_open_key(file.c_str(), &db_, key, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (rc != SQLITE_OK) ADD_FAILURE() << "open " << file << ": " << sqlite3_errstr(rc);
    }
    // A plain SQLite file through the default file layer.
    static Db plain(const std::string& file) {
        Db d;
        sqlite3_open_v2(file.c_str(), &d.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        return d;
    }
    Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    ~Db() {
        if (db_) sqlite3_close(db_);
    }
    sqlite3* get() const { return db_; }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << "exec failed: " << (err ? err : "?") << "\n" << sql;
        }
        sqlite3_free(err);
    }
    // Every schema object and every row of every table, with exact types
    // and bytes: two databases with the same snapshot hold the same data.
    std::string snapshot() {
        std::string out;
        std::vector<std::string> tables;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string type = text(st, 0), name = text(st, 1);
            out += type + " " + name + ": " + text(st, 2) + "\n";
            if (type == "table") tables.push_back(name);
        }
        sqlite3_finalize(st);
        for (const std::string& t : tables) {
            std::string q = "SELECT * FROM \"";
            for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
            q += "\" ORDER BY rowid";
            if (sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr) != SQLITE_OK) {
                out += "unreadable " + t + "\n";
                continue;
            }
            while (sqlite3_step(st) == SQLITE_ROW) {
                out += t + ":";
                for (int i = 0; i < sqlite3_column_count(st); ++i) out += " " + cell(st, i);
                out += "\n";
            }
            sqlite3_finalize(st);
        }
        return out;
    }
    // Column 0 of the first row of `sql` as text ("<none>" without a row).
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out = "<none>";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = text(st, 0);
        sqlite3_finalize(st);
        return out;
    }
    int count(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }

private:
    Db() = default;
    static std::string text(sqlite3_stmt* st, int i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : "<null>";
    }
    static std::string cell(sqlite3_stmt* st, int i) {
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER:
                return "i" + std::to_string(sqlite3_column_int64(st, i));
            case SQLITE_FLOAT: {
                double d = sqlite3_column_double(st, i);
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                return "f" + std::to_string(bits);
            }
            case SQLITE_TEXT:
                return "t[" + text(st, i) + "]";
            case SQLITE_BLOB: {
                const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
                std::string s = "b[";
                for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) s += std::to_string(b[k]) + ".";
                return s + "]";
            }
            default:
                return "NULL";
        }
    }
    sqlite3* db_ = nullptr;
};

// The scrambling transform written out independently: byte p is combined
// with (K[L-1-(p mod L)] * 4) mod 256.
inline std::string scrambled(const std::string& key, const std::string& text) {
    std::string out = text;
    const size_t L = key.size();
    for (size_t p = 0; p < out.size(); ++p)
        out[p] = static_cast<char>(out[p] ^ static_cast<char>((static_cast<unsigned char>(key[L - 1 - p % L]) * 4) & 0xFF));
    return out;
}

inline std::string be32(uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

// One scrambled record as the engine reads it.
inline std::string record(const std::string& text, const std::string& key = kTestDatabaseKey) {
    return be32(static_cast<uint32_t>(text.size())) + scrambled(key, text);
}

inline const std::string kRecordsMark = "\xFD\xFF\n";

struct EngineRun {
    int rc = -1;
    std::string out;
    std::string err;
};

inline std::string drain(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Runs the engine with the given arguments (after the program name) and
// standard input, capturing its standard output and error.
inline EngineRun runEngine(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all{"nic"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    EngineRun r;
    r.rc = orva::executeMain(static_cast<int>(all.size()), argv.data(), EngineStreams{in, out, err});
    std::fclose(in);
    r.out = drain(out);
    r.err = drain(err);
    return r;
}

}  // namespace orva::test
