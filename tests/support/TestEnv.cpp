/*
 * Gives tests temporary directories that clean up after themselves, control of the process time
 * zone, UTC and local time conversion, and whole-file reads and writes. TestEnv sets the
 * process-wide defaults once per test program: UTC, a fresh base directory and the test keys in
 * Settings.
 */
#include "support/TestEnv.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Settings.h"

namespace orva::test {

namespace {
// Holds the path as a string, so baseDir() still returns it after TearDown has removed the
// directory.
std::string g_base;
TempDir* g_baseDir = nullptr;
}  // namespace

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orva-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with unique characters and creates the directory.
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a directory that is already gone
    // is ignored.
    std::filesystem::remove_all(path_, ec);
}

void setTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

int64_t utcSeconds(int y, int mo, int d, int h, int mi) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    // timegm reads the fields as UTC whatever TZ is set to; for example, (1970, 1, 2, 0, 0) gives
    // 86400.
    return static_cast<int64_t>(timegm(&t));
}

std::string localTime(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm l;
    localtime_r(&tt, &l);
    char text[32];
    // A result such as "2024-05-06 07:08 +0200" has 22 characters, which fits in 32.
    strftime(text, sizeof text, "%Y-%m-%d %H:%M %z", &l);
    return text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void TestEnv::SetUp() {
    // The time zone is set first; the settings are then reset before the test directory and keys
    // are put in.
    setTimeZone("UTC");
    g_baseDir = new TempDir();
    g_base = g_baseDir->path();
    Settings& s = Settings::get();
    s.reset();
    s.baseDir = g_base;
    s.keyDatabase = kTestDatabaseKey;
    s.keyLanguage = kTestLanguageKey;
    s.keyLog = kTestLogKey;
    s.keyLink = kTestLinkKey;
}

void TestEnv::TearDown() {
    // Deleting the TempDir removes the base directory and everything in it.
    delete g_baseDir;
    g_baseDir = nullptr;
}

const std::string& TestEnv::baseDir() { return g_base; }

}  // namespace orva::test
