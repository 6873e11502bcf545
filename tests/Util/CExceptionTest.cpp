/*
 * Checks the exception classes: the log line each constructor prints and the message, file and
 * line each keeps. It also checks that ORVA_THROW records its throw site and can be caught as
 * CException, and that ErrorMessage::show writes a tagged line to stderr and raises one notice.
 * make runs a factory with stdout captured, so the constructor's output can be compared with the
 * fields of the exception it built.
 */
#include "Util/CException.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Notice.h"
#include "support/ProgramLog.h"

namespace {

struct Made {
    std::string console;  // what the constructor printed (its log line)
    std::string message, file;
    // line is 0 when no file and line were given.
    int line;
};

template <typename E>
Made make(std::function<E()> f) {
    testing::internal::CaptureStdout();
    // The capture starts before construction, so only the constructor's output is caught.
    E e = f();
    Made m{testing::internal::GetCapturedStdout(), e.getMessage().str(), e.getFile().str(), e.getLine()};
    return m;
}

TEST(CException, EachClassWritesItsLogLine) {
    struct Case {
        const char* name;
        std::function<Made()> build;
        Made expected;
    };
    const std::vector<Case> cases = {
        {"ArrayListException",
         [] { return make<ArrayListException>([] { return ArrayListException("List.cpp", 12, "no element 4"); }); },
         {"ArrayListException()\tList.cpp:12 - no element 4\n", "no element 4", "List.cpp", 12}},
        {"ClientException",
         [] { return make<ClientException>([] { return ClientException("Cl.cpp", 1, ZTString("bad word")); }); },
         {"ClientException()\tCl.cpp:1 \t\n", "bad word", "Cl.cpp", 1}},
        {"CommException",
         [] { return make<CommException>([] { return CommException("CRS.cpp", 200, ZTString("Comm timeout")); }); },
         {"CommException()\tCRS.cpp:200 \t\n", "Comm timeout", "CRS.cpp", 200}},
        {"SocketException",
         [] { return make<SocketException>([] { return SocketException("T.cpp", 3, ZTString("closed")); }); },
         {"SocketException()\tT.cpp:3 \t\n", "closed", "T.cpp", 3}},
        {"OrvaException",
         [] { return make<OrvaException>([] { return OrvaException("C.cpp", 44, ZTString("bad ack")); }); },
         {"OrvaException()\tC.cpp:44 \t\n", "bad ack", "C.cpp", 44}},
        {"NumberFormatException (message not logged)",
         [] {
             return make<NumberFormatException>(
                 [] { return NumberFormatException("Integer.cpp", 9, ZTString("For input string")); });
         },
         {"NumberFormatException()\tInteger.cpp:9 \t\n", "For input string", "Integer.cpp", 9}},
        {"StringIndexOutOfBoundsException",
         [] {
             // The message is built from the index: 7 gives "String index out of range: 7".
             return make<StringIndexOutOfBoundsException>(
                 [] { return StringIndexOutOfBoundsException("S.cpp", 5, 7); });
         },
         {"StringIndexOutOfBoundsException()\tS.cpp:5 \t\n", "String index out of range: 7", "S.cpp", 5}},
        {"NullPointerException",
         [] { return make<NullPointerException>([] { return NullPointerException(ZTString("Save Event Error")); }); },
         {"NullPointerException(ZTString message)\n", "Save Event Error", "", 0}},
        {"FileNotFoundException",
         [] { return make<FileNotFoundException>([] { return FileNotFoundException(ZTString("a/b.dat")); }); },
         {"FileNotFoundException(ZTString message)\n", "File not found: \na/b.dat", "", 0}},
        {"CException writes nothing",
         [] { return make<CException>([] { return CException("X.cpp", 2, ZTString("plain")); }); },
         {"", "plain", "X.cpp", 2}},
        {"CException without arguments",
         [] { return make<CException>([] { return CException(); }); },
         {"", "", "", 0}},
    };
    // SCOPED_TRACE names the case in any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made m = c.build();
        EXPECT_EQ(m.console, c.expected.console);
        EXPECT_EQ(m.message, c.expected.message);
        EXPECT_EQ(m.file, c.expected.file);
        EXPECT_EQ(m.line, c.expected.line);
    }
    // The empty texts of a bare exception are empty, not null.
    EXPECT_NE(CException().getMessage().c_str(), nullptr);
    EXPECT_NE(CException("f", 1).getMessage().c_str(), nullptr);
}

TEST(CException, LogLineReachesTheProgramLogAndCatchingByBase) {
    // Collects the program log lines written while the capture exists.
    orva::test::ProgramLogCapture log;
    testing::internal::CaptureStdout();
    int line = 0;
    try {
        // __LINE__ + 1 is the line of ORVA_THROW, which must record it as the throw site.
        line = __LINE__ + 1;
        // The %s stays in the message as written.
        ORVA_THROW(SocketException, "peer closed 100%s");
    } catch (CException& e) {
        EXPECT_EQ(e.getMessage().str(), "peer closed 100%s");
        EXPECT_EQ(e.getLine(), line);
        EXPECT_EQ(e.getFile().str(), __FILE__);
    }
    // Discards the stdout copy of the log line; the log capture below is what gets checked.
    testing::internal::GetCapturedStdout();
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u);
    // There is a single record, the constructor's line, with no message text.
    EXPECT_EQ(recs[0], "SocketException()\t" + std::string(__FILE__) + ":" + std::to_string(line) + " \t\n");
}

TEST(ErrorMessage, ShowIsANonBlockingNotice) {
    struct Case {
        std::function<void()> show;
        std::string text;
    };
    // Building these exceptions prints their log lines; capturing stdout here keeps those lines
    // out of the checks below.
    testing::internal::CaptureStdout();
    CommException comm("CRS.cpp", 77, ZTString("Comm timeout"));
    NullPointerException npe(ZTString("Save Event Error"));
    CException bare;
    testing::internal::GetCapturedStdout();
    const std::vector<Case> cases = {
        {[&] { ErrorMessage::show(nullptr, comm); }, "Comm timeout\nCRS.cpp:77"},
        {[&] { ErrorMessage::show(nullptr, npe); }, "Save Event Error\n:0"},
        {[&] { ErrorMessage::show(nullptr, bare); }, "\n:0"},
        {[&] { ErrorMessage::show(nullptr, ZTString("50% %s"), ZTString("m.cpp"), 3); }, "50% %s\nm.cpp(3)"},
    };
    // Notices raised while capture is on are collected and returned by takeNotices.
    orva::captureNotices(true);
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        c.show();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Error Message] " + c.text + "\n");
        auto notices = orva::takeNotices();
        // Each show raises exactly one notice, titled "Error Message".
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, "Error Message");
        EXPECT_EQ(notices[0].text, c.text);
    }
    // Capture is switched off again once all cases have run.
    orva::captureNotices(false);
}

}  // namespace
