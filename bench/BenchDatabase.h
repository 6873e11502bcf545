#pragma once
// The benchmarks' database: a scrambled database file made from the
// installation's own SQL scripts (the full Contact ID code list), with 1,000
// Contact ID stations 0x1000 to 0x13E7 and their partition, zone and user
// names. One subscriber in fifty is inactive and one station in a hundred
// reports two-character codes, as on a real centre.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DataBase/ScrambleVfs.h"
#include "platform/Settings.h"

namespace bench {

inline constexpr int kStations = 1000;
inline constexpr int kFirstStation = 0x1000;

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "fixture: %s\n", err ? err : "?");
        std::abort();
    }
}

// Makes the database file `file` with `key`; returns the open connection,
// which the caller closes.
inline sqlite3* makeDatabase(const std::string& file, const char* key) {
    sqlite3* db = nullptr;
    if (orva_sqlite3_open_key(file.c_str(), &db, key, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK)
        std::abort();
    const std::string sqlDir = std::string(ORVA_SOURCE_DIR) + "/sql/";
    std::istringstream start(readText(sqlDir + "start.sql"));
    for (std::string line; std::getline(start, line);) {
        const size_t a = line.find('"'), b = line.rfind('"');
        if (line.rfind(".read", 0) == 0 && a != b) exec(db, readText(sqlDir + line.substr(a + 1, b - a - 1)));
    }
    exec(db, "BEGIN;");
    for (int i = 0; i < kStations; ++i) {
        const int ident = kFirstStation + i;
        const std::string n = std::to_string(ident);
        exec(db, "INSERT INTO Abonent (number, active, imie) VALUES (" + n + ", '" +
                     (i % 50 == 0 ? "false" : "true") + "', 'Subscriber " + n + "');");
        exec(db, "INSERT INTO Stacje (ident, abonent_id, typ) VALUES (" + n + ", last_insert_rowid(), " +
                     (i % 100 == 0 ? "0" : "1") + ");");
        for (int p = 1; p <= 4; ++p)
            exec(db, "INSERT INTO tableZone (ident, SS, desc) VALUES (" + n + ", '0" + std::to_string(p) +
                         "', 'Partition " + std::to_string(p) + "');");
        for (int z = 1; z <= 16; ++z) {
            char ccc[8];
            std::snprintf(ccc, sizeof ccc, "%03d", z);
            exec(db, "INSERT INTO Def (typ, ident, SS, CCC, nazwa) VALUES (1, " + n + ", '00', '" + ccc +
                         "', 'Zone " + ccc + "');");
            if (z <= 8)
                exec(db, "INSERT INTO Def (typ, ident, SS, CCC, nazwa) VALUES (2, " + n + ", '00', '" + ccc +
                             "', 'User " + ccc + "');");
        }
    }
    exec(db, "COMMIT;");
    return db;
}

// The settings keys of a benchmark program and its template database, made
// once in a memory-backed directory that is removed at exit; the file's path.
inline std::string prepareTemplate(const char* key) {
    orva::Settings& s = orva::Settings::get();
    s.keyDatabase = key;
    s.keyLog = "bench-log-key-0123456789abcdefgh";
    char tmpl[] = "/dev/shm/orva-bench-template-XXXXXX";
    static const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/ORVA.db";
    sqlite3_close(makeDatabase(file, key));
    std::atexit([] { std::filesystem::remove_all(dir); });
    return file;
}

}  // namespace bench
