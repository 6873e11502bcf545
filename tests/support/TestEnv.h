#pragma once
// Process-wide test defaults: known test keys, a private base directory for
// the files the program writes (program log, traffic logs), UTC time zone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orva::test {

// Test keys: never used by a real installation.
inline constexpr const char* kTestDatabaseKey = "test-database-key-0123456789abcd";
inline constexpr const char* kTestLanguageKey = "test-language-key-0123456789abcd";
inline constexpr const char* kTestLogKey = "test-log-key-0123456789abcdefghi";
inline constexpr const char* kTestLinkKey = "0123456789abcdef0123456789abcdef";

// A fresh temporary directory, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets the time zone of the process (and calls tzset).
void setTimeZone(const char* tz);
// Central Europe by its POSIX rule (so that no time-zone database is
// needed): winter time UTC+1, summer time UTC+2 from the last Sunday of
// March 02:00 to the last Sunday of October 03:00.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// Seconds since the epoch of a UTC time.
int64_t utcSeconds(int y, int mo, int d, int h, int mi);
// The local time of t as "YYYY-MM-DD hh:mm +hhmm".
std::string localTime(int64_t t);

// Reads a whole file as bytes ("" when it does not exist).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

class TestEnv : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    // The base directory the settings point at for this test program.
    static const std::string& baseDir();
};

}  // namespace orva::test
