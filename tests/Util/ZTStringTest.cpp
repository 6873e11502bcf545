/*
 * Pins the behaviour of ZTString, a byte string that can also hold no text at all. The tests cover
 * null versus empty, equality by content, deep copies, bounds, search at the edges, appending to
 * itself, formatting in growing passes, ASCII folding and code-page conversion. The helper
 * indexError runs a lambda, hides the log line an exception prints, and returns the
 * StringIndexOutOfBoundsException message or nothing. Cases then compare that result with
 * outOfRange(i). Table-driven tests use SCOPED_TRACE so that a failing row names its inputs.
 */
#include "Util/ZTString.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Util/CException.h"
#include "platform/Settings.h"

namespace {

// Runs f and returns the message of the index exception it throws, if any.
template <typename F>
std::optional<std::string> indexError(F f) {
    // Capture starts before f runs so that the exception's console line stays out of the test
    // output, and it is discarded below whether or not f threw.
    testing::internal::CaptureStdout();  // the exception's log line
    std::optional<std::string> r;
    try {
        f();
    } catch (const StringIndexOutOfBoundsException& e) {
        // Only StringIndexOutOfBoundsException is caught; any other exception reaches gtest as a
        // test failure.
        r = e.getMessage().str();
    }
    testing::internal::GetCapturedStdout();
    return r;
}

// Builds the exact expected message, e.g. outOfRange(-1) gives "String index out of range: -1".
std::string outOfRange(int i) { return "String index out of range: " + std::to_string(i); }

// A default ZTString holds no buffer, yet most operations treat it as empty text: appending, +,
// indexOf of "" returning 0, and charAt returning 0.
TEST(ZTString, NullText) {
    ZTString n;
    EXPECT_EQ(n.length(), 0);
    EXPECT_EQ(n.c_str(), nullptr);
    EXPECT_TRUE(n == nullptr);
    EXPECT_FALSE(n.equals(ZTString("")));
    // Two null strings are not equal under equals or !=, while comparing a null string with
    // nullptr is true.
    EXPECT_FALSE(n.equals(ZTString()));
    EXPECT_TRUE(n != ZTString());
    EXPECT_EQ(ZTString(n).c_str(), nullptr);
    EXPECT_EQ(ZTString(static_cast<const char*>(nullptr)).c_str(), nullptr);
    ZTString assigned("x");
    assigned = n;
    EXPECT_EQ(assigned.c_str(), nullptr);

    ZTString a;
    a += ZTString("a");
    EXPECT_EQ(a.str(), "a");
    // A substring of null text is empty but has a real buffer, unlike its source.
    ZTString s = n.substring(0, 0);
    EXPECT_NE(s.c_str(), nullptr);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ((n + ZTString("b")).str(), "b");
    EXPECT_EQ(n.indexOf(ZTString("")), 0);
    EXPECT_EQ(n.getASCII().length(), 0);
    EXPECT_EQ(n.charAt(0), 0);
}

TEST(ZTString, EqualityIsByContent) {
    char one[] = "abc";
    char two[] = "abc";
    ZTString a(one), b(two);
    // The two arrays give distinct buffers, so the == checks that follow must compare bytes, not
    // pointers.
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a == ZTString("abc"));
    EXPECT_FALSE(a == ZTString("abd"));
    EXPECT_FALSE(a == ZTString("ab"));
    EXPECT_TRUE(ZTString("") == ZTString(""));
    EXPECT_EQ(ZTString(true).str(), "true");
    EXPECT_EQ(ZTString(false).str(), "false");
}

TEST(ZTString, CopiesAreDeepAndSelfAssignmentKeepsTheText) {
    ZTString a("hello");
    ZTString b(a);
    // Changing the copy leaves the source intact, so the copy constructor duplicates the bytes.
    b.setCharAt(0, 'j');
    EXPECT_EQ(a.str(), "hello");
    EXPECT_EQ(b.str(), "jello");
    ZTString& ref = a;
    a = ref;
    EXPECT_EQ(a.str(), "hello");
    // The text survives being assigned from its own buffer, so assignment reads the source before
    // it gives up the old buffer.
    a = a.getString();  // own buffer as a C string
    EXPECT_EQ(a.str(), "hello");
}

TEST(ZTString, CharAtAndSetCharAt) {
    ZTString s("a\xB9z");
    // charAt answers 0 outside the range instead of throwing, while setCharAt throws and leaves
    // the text unchanged.
    EXPECT_EQ(s.charAt(-1), 0);
    EXPECT_EQ(s.charAt(3), 0);
    EXPECT_EQ(s.charAt(1), 0xB9);  // bytes above 0x7F are positive
    EXPECT_EQ(indexError([&] { s.setCharAt(3, 'x'); }), outOfRange(3));
    EXPECT_EQ(indexError([&] { s.setCharAt(-1, 'x'); }), outOfRange(-1));
    EXPECT_EQ(s.str(), "a\xB9z");
}

TEST(ZTString, Substring) {
    const ZTString s("abc");
    struct Case {
        int begin, end;
        std::optional<std::string> result;
        std::optional<std::string> error;
    };
    // A failing row's message names the offending value. For {2,1} it is end minus begin, 1-2 =
    // -1. For {-2,9} begin is checked first and is reported. For {5,4}, end 4 exceeds the length 3
    // and is reported before the order check.
    const Case cases[] = {
        {0, 3, "abc", {}},     {1, 2, "b", {}},
        {3, 3, "", {}},        {0, 0, "", {}},
        {2, 1, {}, outOfRange(-1)},
        {0, 4, {}, outOfRange(4)},
        {-1, 2, {}, outOfRange(-1)},
        {-2, 9, {}, outOfRange(-2)},  // begin is tested first
        {5, 4, {}, outOfRange(4)},    // then end, before the order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin) + "," + std::to_string(c.end));
        std::string got;
        // got stays empty when substring throws, so the result is compared only for rows that
        // expect one.
        auto err = indexError([&] { got = s.substring(c.begin, c.end).str(); });
        EXPECT_EQ(err, c.error);
        if (c.result) {
            EXPECT_EQ(got, *c.result);
        }
    }
    EXPECT_EQ(s.substring(3).str(), "");
    EXPECT_EQ(s.substring(1).str(), "bc");
}

TEST(ZTString, SearchAtTheEnds) {
    const ZTString s("abcab");
    struct Case {
        const char* text;
        const char* needle;
        int from;
        int index;
    };
    // from is clamped: an empty needle from 9 in a five-byte text gives 5, and from -4 acts as 0,
    // finding "b" at 1.
    const Case cases[] = {
        {"abcab", "ab", 0, 0},  {"abcab", "ab", 1, 3}, {"abcab", "ab", 4, -1},
        {"abcab", "", 2, 2},    {"abcab", "", 5, 5},   {"abcab", "", 9, 5},
        {"abcab", "b", -4, 1},  {"abc", "a", 10, -1},  {"", "a", 0, -1},
        {"", "", 0, 0},         {"ab", "abc", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + c.needle + "/" + std::to_string(c.from));
        EXPECT_EQ(ZTString(c.text).indexOf(ZTString(c.needle), c.from), c.index);
    }
    EXPECT_EQ(ZTString("").indexOf(ZTString("")), 0);
    EXPECT_TRUE(ZTString("").contains(ZTString("")));
    EXPECT_TRUE(ZTString("xyz").contains(ZTString("")));
    EXPECT_TRUE(ZTString("xyz").contains(ZTString("yz")));
    EXPECT_FALSE(ZTString("xyz").contains(ZTString("zy")));

    EXPECT_TRUE(s.startWith(ZTString("")));
    EXPECT_TRUE(s.startWith(ZTString("abc")));
    EXPECT_FALSE(s.startWith(ZTString("abcabc")));
    // The offset sets where the prefix must begin. At the length 5 only the empty prefix matches,
    // and a negative offset never matches.
    EXPECT_TRUE(s.startWith(ZTString("ab"), 3));
    EXPECT_TRUE(s.startWith(ZTString(""), 5));
    EXPECT_FALSE(s.startWith(ZTString("b"), 5));
    EXPECT_FALSE(s.startWith(ZTString("a"), -1));
}

TEST(ZTString, AppendingToItself) {
    ZTString s("ab");
    s += s;
    EXPECT_EQ(s.str(), "abab");
    // Appending from offset 2 of "abab" adds "ab", so append keeps its source readable while the
    // buffer grows.
    s.append(s.c_str() + 2);  // a pointer into the own buffer
    EXPECT_EQ(s.str(), "ababab");
    s.append(nullptr);
    EXPECT_EQ(s.str(), "ababab");
    // A C string on the left also concatenates, so operator+ accepts a const char* first operand.
    EXPECT_EQ(("x" + ZTString("y") + ZTString("z")).str(), "xyz");
}

TEST(ZTString, FormatLongTextsInLoggedPasses) {
    struct Case {
        size_t size;
        int passesLogged;
    };
    // A result below 8190 characters fits the first 8192-byte buffer; 8190
    // already needs the second pass; 20000 needs 8192, 16384 and then 32768.
    for (Case c : {Case{8189, 0}, Case{8190, 1}, Case{20000, 2}}) {
        SCOPED_TRACE(c.size);
        // The argument is two shorter than c.size, so with the angle brackets the result is
        // exactly c.size characters; for 20000 that takes two logged retries.
        std::string arg(c.size - 2, 'x');
        testing::internal::CaptureStdout();
        ZTString r = ZTString::format("<%s>", arg.c_str());
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.str(), "<" + arg + ">");
        // Each pass logs its cut text (the log line is cut at 1023 characters).
        std::string line = "<" + std::string(1022, 'x') + "\n";
        std::string expected;
        for (int i = 0; i < c.passesLogged; ++i) expected += line;
        EXPECT_EQ(console, expected);
    }
}

TEST(ZTString, FormatRepeatsArgumentsOnEveryPass) {
    // Several arguments of each kind, read again on the third pass.
    std::string big(9000, 'q');
    testing::internal::CaptureStdout();
    // The result is 9000+5+9000+16 = 18021 characters, past 16384, so every argument is read again
    // on the third, 32768-byte pass.
    ZTString r = ZTString::format("%s|%d|%s|%lld|%c", big.c_str(), -42, big.c_str(), 1234567890123LL, 'z');
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.str(), big + "|-42|" + big + "|1234567890123|z");
    ZTString fmt("%d-%s");
    // The format may itself be a ZTString.
    EXPECT_EQ(ZTString::format(fmt, 7, "x").str(), "7-x");
    EXPECT_EQ(ZTString::format(ZTString()).str(), "");
    // Outside text alone is never a format.
    EXPECT_EQ(ZTString::format(ZTString("100%s %n %d")).str(), "100%s %n %d");
}

TEST(ZTString, GetAsciiFoldsPolishLetters) {
    // Windows-1250: Ż Ó Ł Ć
    EXPECT_EQ(ZTString("\xAF\xD3\xA3\xC6").getASCII().str(), "ZOLC");
    EXPECT_EQ(ZTString("\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF").getASCII().str(), "ACELNOSZZ");
    EXPECT_EQ(ZTString("\xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF").getASCII().str(), "acelnoszz");
    // Printable ASCII up to 0x7F passes through unchanged.
    EXPECT_EQ(ZTString("Ala 12 ~\x7F").getASCII().str(), "Ala 12 ~\x7F");
    // Control characters and bytes outside the folded set each become one '?', so six such bytes
    // give six marks and the length is kept.
    EXPECT_EQ(ZTString("a\tb\r\n\x80\xFF\xE4").getASCII().str(), "a?b?????");
}

TEST(ZTString, SwapPairs) {
    ZTString even("1234");
    // Adjacent bytes trade places pairwise.
    even.swap();
    EXPECT_EQ(even.str(), "2143");

    ZTString odd("123");
    // With an odd length the first pair is swapped before the index error for 3 is raised; the
    // test pins that partial result.
    EXPECT_EQ(indexError([&] { odd.swap(); }), outOfRange(3));
    ASSERT_EQ(odd.length(), 3);
    EXPECT_EQ(odd.charAt(0), '2');
    EXPECT_EQ(odd.charAt(1), '1');
    EXPECT_EQ(odd.charAt(2), 0);

    ZTString empty("");
    empty.swap();
    EXPECT_EQ(empty.str(), "");
}

TEST(ZTString, ChangeCharset) {
    // "Zażółć gęślą" in UTF-8 and in Windows-1250.
    const char* utf8 = "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85";
    const char* ansi = "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9";
    EXPECT_EQ(ZTString(utf8).changeCharset(CP_UTF8, CP_ACP).str(), ansi);
    EXPECT_EQ(ZTString(ansi).changeCharset(CP_ACP, CP_UTF8).str(), utf8);
    // A character the code page lacks becomes '?'; a byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(ZTString("a\xE6\x97\xA5" "b").changeCharset(CP_UTF8, CP_ACP).str(), "a?b");
    EXPECT_EQ(ZTString("a\xFF" "b").changeCharset(CP_UTF8, CP_UTF8).str(), "a\xEF\xBF\xBD" "b");
    // Never more than 2999 bytes, and never half a character.
    EXPECT_EQ(ZTString(std::string(4000, 'a')).changeCharset(CP_UTF8, CP_ACP).length(), 2999);
    std::string manyA;
    for (int i = 0; i < 2000; ++i) manyA += "\xB9";  // ą: two bytes in UTF-8
    ZTString u = ZTString(manyA).changeCharset(CP_ACP, CP_UTF8);
    // 2000 two-byte characters would need 4000 bytes; 1499 whole characters fill 2998, and a
    // 2999th byte would split one.
    EXPECT_EQ(u.length(), 2998);
    EXPECT_EQ(ZTString("").changeCharset(CP_UTF8, CP_ACP).str(), "");
}

TEST(ZTString, ToUpperCaseUsesTheAnsiCodePage) {
    ZTString s("za\xBF\xF3\xB3\xE6 1\x9C\xB9");  // zażółć 1śą
    // The text is upper-cased in place and a separate copy is returned, as the setCharAt on the
    // copy shows.
    ZTString copy = s.toUpperCase();
    EXPECT_EQ(s.str(), "ZA\xAF\xD3\xA3\xC6 1\x8C\xA5");  // in place
    EXPECT_EQ(copy.str(), s.str());
    copy.setCharAt(0, 'q');
    EXPECT_EQ(s.charAt(0), 'Z');
}

TEST(ZTString, GetUtf16) {
    wchar_t out[8] = {};
    // The result counts UTF-16 units written: 'A' plus one two-byte UTF-8 sequence give 2.
    EXPECT_EQ(ZTString("A\xC5\x82").getUTF16(CP_UTF8, out, 8), 2);  // Ał
    EXPECT_EQ(out[0], L'A');
    EXPECT_EQ(static_cast<unsigned>(out[1]), 0x142u);
    wchar_t small[2];
    // Six letters into a two-unit buffer still report 2, so the count never exceeds the capacity
    // given.
    EXPECT_EQ(ZTString("abcdef").getUTF16(CP_UTF8, small, 2), 2);
    EXPECT_EQ(ZTString("x").getUTF16(CP_UTF8, nullptr, 4), 0);
}

}  // namespace
