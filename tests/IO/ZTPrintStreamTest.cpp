/*
 * The tests check that ZTPrintStream echoes text on standard output and adds each text as an
 * enciphered record to a log file under the key in Settings. ProgramLogCapture supplies the log's
 * path, raw bytes and decoded records. The fixture drops records held over from earlier tests and
 * puts back the test key afterwards. The cases cover the record layout, the 1023-byte cut, the
 * 2,000,000-byte emptying rule, missing folders, files changed from outside, passes that gather
 * one thread's output, records held until a key is known, and six threads logging at once.
 */
#include "IO/ZTPrintStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Notice.h"
#include "platform/Settings.h"
#include "support/ProgramLog.h"
#include "support/TestEnv.h"

using orva::test::ProgramLogCapture;

namespace {

std::string hexBytes(const std::string& hex) {
    std::string out;
    // Each pair of hex digits becomes one byte, and a lone last digit is dropped because the loop
    // needs i + 1 < size.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

const std::string kTrailer = std::string(18, '\0') + "\r\n";

class ZTPrintStreamTest : public ::testing::Test {
protected:
    // Records held while no key is known are static state. Discarding them keeps one test's early
    // records out of the next test's log.
    void SetUp() override { ZTPrintStream::discardPending(); }
    // Some tests clear or change keyLog. Restoring it here keeps later tests on the key the
    // capture decodes with.
    void TearDown() override { orva::Settings::get().keyLog = orva::test::kTestLogKey; }
    ProgramLogCapture log;
};

TEST_F(ZTPrintStreamTest, PrintlnRecordIsByteExact) {
    // "abc" + LF under the test log key, computed independently: the 4 bytes are
    // XORed with the enciphered all-zero block.
    testing::internal::CaptureStdout();
    ZTPrintStream::println("abc");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc\n");
    // The 4 text bytes give 4 enciphered bytes, so no padding is added before the trailer.
    EXPECT_EQ(log.bytes(), hexBytes("3fbd5239") + kTrailer);
}

TEST_F(ZTPrintStreamTest, RecordShapes) {
    struct Case {
        const char* name;
        void (*write)();
        std::string console;
        std::string record;
    };
    const std::string long1500(1500, 'x');
    // Static, so the captureless lambdas, which must convert to void(*)(), can reach the long
    // text.
    static std::string s_long;
    s_long = long1500;
    // A 1500-byte line is cut to 1023 bytes and its LF is lost from the record, though the console
    // keeps it. 1022 bytes plus LF make 1023 and fit whole. An empty print still writes one empty
    // record.
    std::vector<Case> cases = {
        {"print empty", [] { ZTPrintStream::print("%s", ""); }, "", ""},
        {"print keeps no LF", [] { ZTPrintStream::print("a%db", 7); }, "a7b", "a7b"},
        {"percent through %s", [] { ZTPrintStream::println("%s", "100% %d %s sure"); }, "100% %d %s sure\n",
         "100% %d %s sure\n"},
        {"plain text entry", [] { ZTPrintStream::printlnText(ZTString("50% %n %s")); }, "50% %n %s\n", "50% %n %s\n"},
        {"a text alone is no format", [] { ZTPrintStream::println(ZTString("5% %s")); }, "5% %s\n", "5% %s\n"},
        {"a text format with arguments", [] { ZTPrintStream::print(ZTString("%d/%s"), 4, "x"); }, "4/x", "4/x"},
        {"trace", [] { ZTPrintStream::trace(ZTString("Comm.cpp"), ZTString("run")); }, "Comm.cpp: run()\r\n",
         "Comm.cpp: run()\r\n\n"},
        {"cut to 1023, LF lost", [] { ZTPrintStream::println("%s", s_long.c_str()); }, std::string(1023, 'x') + "\n",
         std::string(1023, 'x')},
        {"1022 keeps its LF", [] { ZTPrintStream::printlnText(ZTString(s_long.substr(0, 1022))); },
         std::string(1022, 'x') + "\n", std::string(1022, 'x') + "\n"},
        {"object logs its text", [] { ZTPrintStream p(ZTString("made")); }, "made\n", "made\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each case, so the log holds only that case's record.
        std::filesystem::remove(log.path());
        testing::internal::CaptureStdout();
        c.write();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        std::string bytes = log.bytes();
        EXPECT_EQ(bytes.size(), c.record.size() + 20);
        auto recs = log.records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0], c.record);
    }
}

TEST_F(ZTPrintStreamTest, EmptyingRuleAtTwoMillionBytes) {
    const std::string oneRecord = hexBytes("3fbd5239") + kTrailer;
    // 1999999 bytes: appended to. 2000000 and more: emptied first.
    struct Case {
        size_t size;
        bool emptied;
    };
    // The size before the write decides: 1999999 is appended to, while 2000000 and above are
    // emptied first.
    for (Case c : {Case{1999999, false}, Case{2000000, true}, Case{2500000, true}}) {
        SCOPED_TRACE(c.size);
        std::string before(c.size, 'q');
        // The 'q' filler is not a record, so only raw bytes and sizes are compared.
        orva::test::writeFile(log.path(), before);
        testing::internal::CaptureStdout();
        ZTPrintStream::println("abc");
        testing::internal::GetCapturedStdout();
        std::string after = log.bytes();
        if (c.emptied) {
            EXPECT_EQ(after, oneRecord);
        } else {
            ASSERT_EQ(after.size(), c.size + oneRecord.size());
            EXPECT_EQ(after.substr(0, c.size), before);
            EXPECT_EQ(after.substr(c.size), oneRecord);
        }
    }
}

TEST_F(ZTPrintStreamTest, MissingFilesFolderStillPrintsOnConsole) {
    // Without the folder the record is lost, but the console still prints and the folder is not
    // made again.
    std::filesystem::remove_all(std::filesystem::path(orva::Settings::get().baseDir) / "files");
    testing::internal::CaptureStdout();
    ZTPrintStream::println("no folder %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no folder 1\n");
    EXPECT_FALSE(std::filesystem::exists(log.path()));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(orva::Settings::get().baseDir) / "files"));
}

// Without its folder the log cannot be written: standard error says so once,
// not per record, and again only after records have been written meanwhile.
TEST_F(ZTPrintStreamTest, UnwritableFolderIsReportedOnceOnStandardError) {
    const std::filesystem::path files = std::filesystem::path(orva::Settings::get().baseDir) / "files";
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    testing::internal::CaptureStdout();
    // A successful write first ends any loss left by an earlier test, so the single report counted
    // below comes from this test.
    ZTPrintStream::println("written");  // whatever an earlier loss left behind is over
    std::filesystem::remove_all(files);
    testing::internal::CaptureStderr();
    ZTPrintStream::println("lost %d", 1);
    ZTPrintStream::println("lost %d", 2);
    std::string err = testing::internal::GetCapturedStderr();
    // Two lost records give one line on standard error, and that line names the log path.
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_NE(err.find(log.path()), std::string::npos) << err;

    std::filesystem::create_directories(files);
    testing::internal::CaptureStderr();
    ZTPrintStream::println("kept");
    // Once the folder is back, the write is silent on standard error and the file holds only
    // "kept".
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.records(), (std::vector<std::string>{"kept\n"}));

    std::filesystem::remove_all(files);
    testing::internal::CaptureStderr();
    ZTPrintStream::println("lost %d", 3);
    ZTPrintStream::println("lost %d", 4);
    err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // A successful write happened in between, so the new loss is reported again, once.
    EXPECT_EQ(lines(err), 1) << err;
    // Recreated so the later tests find the folder.
    std::filesystem::create_directories(files);
}

// The file stays open between records, yet a file removed or replaced by
// someone else gets the next record, and one emptied outside is appended to.
TEST_F(ZTPrintStreamTest, FileReplacedOrEmptiedBetweenRecords) {
    testing::internal::CaptureStdout();
    ZTPrintStream::println("one");
    // Renamed while the stream holds it open. ".old" ends with only "one", so "two" went to a new
    // file at the path and not to the old handle.
    std::filesystem::rename(log.path(), log.path() + ".old");
    ZTPrintStream::println("two");
    orva::test::writeFile(log.path() + ".new", "");
    std::filesystem::rename(log.path() + ".new", log.path());
    ZTPrintStream::println("three");
    std::filesystem::resize_file(log.path(), 0);
    ZTPrintStream::println("four");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(orva::test::decodeLogRecords(orva::test::readFile(log.path() + ".old"), orva::test::kTestLogKey),
              (std::vector<std::string>{"one\n"}));
    EXPECT_EQ(log.records(), (std::vector<std::string>{"four\n"}));
}

// A pass gathers a thread's console text and records and writes them when it
// ends (the console text also when shown early), whole and in order, each
// record still under the emptying rule.
TEST_F(ZTPrintStreamTest, PassWritesItsOutputTogetherAtItsEnd) {
    testing::internal::CaptureStdout();
    {
        ZTPrintStream::Pass pass;
        ZTPrintStream::println("first");
        {
            ZTPrintStream::Pass inner;
            ZTPrintStream::print("second");
        }
        // Nothing yet, on the console or in the file: the outer pass goes on.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(std::filesystem::exists(log.path()));
        // Shown early (before a slow wait), the console text comes out; the
        // records stay gathered.
        testing::internal::CaptureStdout();
        // Puts the gathered console text out now, while the records stay gathered until the pass
        // ends.
        ZTPrintStream::Pass::showConsole();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\nsecond");
        EXPECT_FALSE(std::filesystem::exists(log.path()));
        testing::internal::CaptureStdout();
        ZTPrintStream::trace(ZTString("Comm.cpp"), ZTString("run"));
    }
    // Console text written after showConsole is gathered again and comes out at the pass's end.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Comm.cpp: run()\r\n");
    EXPECT_EQ(log.records(), (std::vector<std::string>{"first\n", "second", "Comm.cpp: run()\r\n\n"}));

    // 1999999 bytes: the first record is appended, the second finds the file
    // too large and empties it first.
    orva::test::writeFile(log.path(), std::string(1999999, 'q'));
    testing::internal::CaptureStdout();
    {
        ZTPrintStream::Pass pass;
        ZTPrintStream::println("abc");
        ZTPrintStream::println("abc");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.bytes(), hexBytes("3fbd5239") + kTrailer);
}

TEST_F(ZTPrintStreamTest, RecordsBeforeTheKeyAreKeptUntilItIsKnown) {
    // With no key, records are held in memory and no file is created.
    orva::Settings::get().keyLog.clear();
    testing::internal::CaptureStdout();
    ZTPrintStream::println("early %d", 1);
    ZTPrintStream::print("early 2");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "early 1\nearly 2");
    EXPECT_FALSE(std::filesystem::exists(log.path()));
    // One held record for each of the two calls.
    EXPECT_EQ(ZTPrintStream::pendingRecords(), 2u);

    orva::Settings::get().keyLog = orva::test::kTestLogKey;
    testing::internal::CaptureStdout();
    ZTPrintStream::println("later");
    testing::internal::GetCapturedStdout();
    // The first write with a key puts the held records out ahead of the new one, in their order.
    EXPECT_EQ(ZTPrintStream::pendingRecords(), 0u);
    EXPECT_EQ(log.records(), (std::vector<std::string>{"early 1\n", "early 2", "later\n"}));
}

TEST_F(ZTPrintStreamTest, KeyChangeTakesEffectOnTheNextRecord) {
    orva::Settings::get().keyLog = "another-log-key";
    testing::internal::CaptureStdout();
    ZTPrintStream::println("abc");
    testing::internal::GetCapturedStdout();
    std::string bytes = log.bytes();
    // The same text under another key gives other bytes, so the key is read for each record.
    EXPECT_NE(bytes, hexBytes("3fbd5239") + kTrailer);
    EXPECT_EQ(orva::test::decodeLogRecords(bytes, "another-log-key"), (std::vector<std::string>{"abc\n"}));
}

TEST_F(ZTPrintStreamTest, NoticesGoIntoTheLog) {
    testing::internal::CaptureStderr();
    // The notice goes to standard error and also into the log as "[UWAGA] …". Its "%s" stays as
    // written, so the notice text is not used as a format.
    orva::notice("UWAGA", "no table %s");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.records(), (std::vector<std::string>{"[UWAGA] no table %s\n"}));
}

TEST_F(ZTPrintStreamTest, SizeFile) {
    orva::test::writeFile(log.path(), std::string(1234, 'z'));
    EXPECT_EQ(ZTPrintStream::sizeFile(ZTString(log.path())), 1234);
    // A missing file gives 0.
    EXPECT_EQ(ZTPrintStream::sizeFile(ZTString(log.path() + ".none")), 0);
}

// Six threads log at once; with `passes`, the even ones gather their records
// in passes of five. Every record stays whole, each thread's in its order.
void concurrentRecords(bool passes) {
    // Discarded here as well, because the threaded tests run without the fixture.
    ZTPrintStream::discardPending();
    ProgramLogCapture log;
    constexpr int kThreads = 6;
    constexpr int kEach = 40;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, passes] {
            // Each step writes five lines. With passes, the even threads gather those five and
            // write them when the pass ends.
            for (int i = 0; i < kEach; i += 5) {
                std::optional<ZTPrintStream::Pass> pass;
                if (passes && t % 2 == 0) pass.emplace();
                for (int j = i; j < i + 5; ++j)
                    ZTPrintStream::println("thread %d line %d %s", t, j, "padding-text-0123456789");
            }
        });
    }
    for (auto& th : threads) th.join();
    testing::internal::GetCapturedStdout();
    auto recs = log.records();
    // 6 × 40 = 240 records, so none is lost or merged.
    ASSERT_EQ(recs.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const std::string& r : recs) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(r.c_str(), "thread %d line %d", &t, &i), 2) << r;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Records of different threads may interleave, but each thread's line numbers must run 0,
        // 1, 2 … in order.
        EXPECT_EQ(i, next[t]++);  // each thread's records in its own order
        // The full comparison proves that no record was cut or mixed with another.
        EXPECT_EQ(r, "thread " + std::to_string(t) + " line " + std::to_string(i) + " padding-text-0123456789\n");
    }
}

TEST(ZTPrintStreamThreaded, ConcurrentRecordsStayWhole) { concurrentRecords(false); }

// The same check, with the even threads' records written as groups of five when each pass ends.
TEST(ZTPrintStreamThreaded, ConcurrentPassesStayWholeAndInOrder) { concurrentRecords(true); }

}  // namespace
