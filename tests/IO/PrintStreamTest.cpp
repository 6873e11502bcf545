/*
 * Checks PrintStream, which keeps traffic and trace logs. printArray appends the bytes to its file
 * with each LF stored as CRLF and a CRLF added at the end; the file is emptied first once it has
 * reached 20000000 bytes, and is created owner-only. On standard output, print and println appear
 * only with the CONSOLE bit, while printArray echoes its bytes whatever the bits. trafficLogPath
 * builds a file name inside the configured log directory from a port name, and trace writes a
 * "file: name()" line to both outputs.
 */
#include "IO/PrintStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Util/ByteArray.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"

namespace {

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::writeFile;

// Copies the string's bytes, zeros included, into an array of the same length; setBytes is skipped
// when the string is empty.
ByteArray bytesOf(const std::string& s) {
    ByteArray a(static_cast<int>(s.size()));
    if (!s.empty()) a.setBytes(s.data(), 0, 0, static_cast<int>(s.size()));
    return a;
}

TEST(PrintStream, TrafficLogStoresEveryLfAsCrLf) {
    TempDir dir;
    PrintStream p(ZTString(dir.file("logRS_COM3.txt")));
    p.printArray(bytesOf("A\nB"));
    EXPECT_EQ(readFile(dir.file("logRS_COM3.txt")), "A\r\nB\r\n");
    p.printArray(bytesOf(std::string("\0\r", 2)));
    // A zero byte and a lone CR are stored unchanged; only the added line end is CRLF, giving ten
    // bytes.
    EXPECT_EQ(readFile(dir.file("logRS_COM3.txt")), std::string("A\r\nB\r\n\0\r\r\n", 10));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("logRS_COM3.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PrintStream, TrafficLogIsEmptiedOnlyAboveItsLimit) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    struct Case {
        off_t size;
        off_t after;
    };
    // A 19999999-byte file is kept and grows by "x" plus CRLF, three bytes; one of exactly
    // 20000000 bytes is emptied before the same three are written.
    for (const Case& c : {Case{19999999, 19999999 + 3}, Case{20000000, 3}}) {
        writeFile(path, "");
        ASSERT_EQ(truncate(path.c_str(), c.size), 0);  // sparse: no 20 MB written
        PrintStream p{ZTString(path)};
        p.printArray(bytesOf("x"));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.after) << c.size;
    }
}

TEST(PrintStream, ConsoleOutputFollowsTheBits) {
    TempDir dir;
    struct Case {
        int bits;
        std::string console;
    };
    // With CONSOLE, print and println show "n=7|" and a line feed, and printArray echoes "A\nB"
    // followed by a line feed; without it, print and println show nothing and printArray echoes
    // only the raw bytes. FILE alone behaves like 0 on the console.
    for (const Case& c : {Case{PrintStream::CONSOLE, "n=7|\nA\nB\n"}, Case{0, "A\nB"}, Case{PrintStream::FILE, "A\nB"},
                          Case{PrintStream::CONSOLE | PrintStream::FILE, "n=7|\nA\nB\n"}}) {
        const std::string path = dir.file("bits" + std::to_string(c.bits));
        PrintStream p{ZTString(path)};
        p.setConfig(c.bits);
        testing::internal::CaptureStdout();
        p.print("n=%d", 7);
        p.println("%s", "|");
        p.printArray(bytesOf("A\nB"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.bits;
        EXPECT_EQ(readFile(path), "A\r\nB\r\n") << "the file is written whatever the bits";
    }
}

TEST(PrintStream, MissingDirectoryIsNotCreatedNorReported) {
    TempDir dir;
    // The LOGORVA directory does not exist; printArray still echoes to standard output with no
    // error, and the directory is not made.
    PrintStream p(ZTString(dir.file("LOGORVA/logRS_COM1.txt")));
    p.setConfig(0);
    testing::internal::CaptureStdout();
    p.printArray(bytesOf("abc"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc");
    EXPECT_FALSE(access(dir.file("LOGORVA").c_str(), F_OK) == 0);
}

TEST(PrintStream, TrafficLogNameKeepsThePortInsideTheLogDirectory) {
    orva::Settings& s = orva::Settings::get();
    // Settings is a shared object, so the log directory is saved and put back for the other tests.
    const std::string saved = s.logDir;
    s.logDir = "/var/log/orva";
    struct Case {
        const char* port;
        const char* path;
    };
    // Each '/' and space in the port becomes '_', while dots stay, so "../../etc/x y" ends up as
    // one file name in the log directory; an empty port gives "logRS_.txt".
    for (const Case& c : {Case{"COM3", "/var/log/orva/logRS_COM3.txt"},
                          Case{"/dev/ttyUSB0", "/var/log/orva/logRS__dev_ttyUSB0.txt"},
                          Case{"../../etc/x y", "/var/log/orva/logRS_.._.._etc_x_y.txt"},
                          Case{"", "/var/log/orva/logRS_.txt"}}) {
        EXPECT_EQ(PrintStream::trafficLogPath(ZTString(c.port)).str(), c.path);
    }
    s.logDir = saved;
}

TEST(PrintStream, TraceAppendsItsLineWithOneMoreLf) {
    TempDir dir;
    PrintStream p(ZTString(dir.file("trace.txt")));
    p.setConfig(0);
    testing::internal::CaptureStdout();
    p.trace("CRS.cpp", "open");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CRS.cpp: open()\r\n");
    // The file gets the same CRLF-terminated line as the console, followed by one more LF.
    EXPECT_EQ(readFile(dir.file("trace.txt")), "CRS.cpp: open()\r\n\n");
}

}  // namespace
