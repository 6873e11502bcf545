// The protocol's text helpers: paging of result tables into record texts,
// piece numbers and counts, and the top-bit-inverted hex form.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TCP/CText.h"
#include "Util/CException.h"
#include "support/EveryByte.h"

namespace {

// A result table in the getTable layout: names row, then rows of cells
// "a<r>", "b<r>"; the cell named by nullCell is SQL NULL.
class Table {
public:
    // Builds the names row "A", "B" and then, for each row r from 1, the cells "a<r>" and "b<r>";
    // Table(2) holds A, B, a1, b1, a2, b2, and Table(0) holds only the names row.
    explicit Table(int rows, const std::string& nullCell = "") : rows_(rows) {
        text_.push_back("A");
        text_.push_back("B");
        for (int r = 1; r <= rows; ++r) {
            text_.push_back("a" + std::to_string(r));
            text_.push_back("b" + std::to_string(r));
        }
        // The cell pointers are taken only after every text is pushed, so a later push cannot move
        // the strings they point into; a text equal to nullCell becomes nullptr and stands for SQL
        // NULL.
        for (std::string& t : text_) cells_.push_back(t == nullCell ? nullptr : t.data());
    }
    // Every table has two columns, and perPage defaults to 5. In Table(7).page(1), page 1 starts
    // at row 6, so it carries rows 6 and 7 and then "$$".
    std::string page(int page, int perPage = 5) { return CText::GetTextFromTable(cells_.data(), rows_, 2, page, perPage); }

private:
    int rows_;
    std::vector<std::string> text_;
    // Points into text_, which owns the characters, so a Table must outlive any use of these
    // pointers.
    std::vector<char*> cells_;
};

// What a call gives: its text, or the kind of exception it raised.
std::string outcome(const std::function<std::string()>& call) {
    // Turns each of the three expected exception types into its name, so a case can expect a
    // failure as plain text; any other exception escapes and fails the whole test.
    try {
        return call();
    } catch (NumberFormatException&) {
        return "NumberFormatException";
    } catch (StringIndexOutOfBoundsException&) {
        return "StringIndexOutOfBoundsException";
    } catch (std::out_of_range&) {
        return "std::out_of_range";
    }
}

// Renders counts and bools as digits so they compare like any other outcome text.
std::string num(int n) { return std::to_string(n); }

}  // namespace

TEST(CText, EdgeCases) {
    // With 1500-byte slices this 3001-byte blob splits into slices 0 and 1 of 1500 bytes each and
    // slice 2 holding only "z", matching GetSize(3001, 1500) = 3.
    const std::string blob3001 = std::string(1500, 'x') + std::string(1500, 'y') + "z";
    // what labels a failing case; call is run through outcome; expected is either the returned
    // text or the name of the exception raised.
    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::string expected;
    };
    // Worked rules the cases pin down: 7 rows at 5 per page put page 2 at row 11, which is past
    // the end, giving "##$$"; an empty table gives "#PUSTO" for any page. Code XORs each byte with
    // 0x80, so 'a' (0x61) becomes E1 and 0x00 becomes 80.
    const Case cases[] = {
        // Paging.
        {"second page of 7 rows", [] { return Table(7).page(1); }, "##a6||b6||##a7||b7||$$"},
        {"first page of 7 rows", [] { return Table(7).page(0); },
         "##a1||b1||##a2||b2||##a3||b3||##a4||b4||##a5||b5||$$"},
        {"page -1 is every row", [] { return Table(7).page(-1); },
         "##a1||b1||##a2||b2||##a3||b3||##a4||b4||##a5||b5||##a6||b6||##a7||b7||$$"},
        {"page past the last row", [] { return Table(7).page(2); }, "##$$"},
        {"page of 5 ending on the last row", [] { return Table(10).page(1); },
         "##a6||b6||##a7||b7||##a8||b8||##a9||b9||##a10||b10||$$"},
        {"third page of 11 rows holds one", [] { return Table(11).page(2); }, "##a11||b11||$$"},
        {"no rows, page 0", [] { return Table(0).page(0); }, "#PUSTO"},
        {"no rows, page 4", [] { return Table(0).page(4); }, "#PUSTO"},
        {"no rows, page -1", [] { return Table(0).page(-1); }, "#PUSTO"},
        {"page below -1", [] { return Table(7).page(-2); }, "##$$"},
        {"page far below -1", [] { return Table(7).page(INT_MIN); }, "##$$"},
        {"page too large to count rows for", [] { return Table(7).page(INT_MAX); }, "##$$"},
        {"null cell is an empty value", [] { return Table(2, "b1").page(0); }, "##a1||||##a2||b2||$$"},
        {"one row a page", [] { return Table(3).page(1, 1); }, "##a2||b2||$$"},
        // Counts.
        {"GetSize 10/5", [] { return num(CText::GetSize(10, 5)); }, "2"},
        {"GetSize 11/5", [] { return num(CText::GetSize(11, 5)); }, "3"},
        {"GetSize 0/5", [] { return num(CText::GetSize(0, 5)); }, "0"},
        {"GetSize 3001/1500", [] { return num(CText::GetSize(3001, 1500)); }, "3"},
        {"GetSizeBlob 1500", [] { return num(CText::GetSizeBlob(std::string(1500, 'x'), 1500)); }, "1"},
        {"GetSizeBlob empty", [] { return num(CText::GetSizeBlob("", 1500)); }, "0"},
        // Piece numbers and slices.
        {"CRT 7", [] { return CText::CRT(7).str(); }, "00000007"},
        {"CRT 0", [] { return CText::CRT(0).str(); }, "00000000"},
        {"CRT of nine digits is not cut", [] { return CText::CRT(123456789).str(); }, "123456789"},
        {"CRT with a text ignores the text", [] { return CText::CRT("ignored", 10); }, "00000010"},
        {"IntToString", [] { return CText::IntToString(-42); }, "-42"},
        {"slice 0", [&] { return CText::GetTextFromBlob(blob3001, 0); }, "00000000" + std::string(1500, 'x')},
        {"last slice", [&] { return CText::GetTextFromBlob(blob3001, 2); }, "00000002z"},
        {"slice right at the end is empty", [] { return CText::GetTextFromBlob(std::string(3000, 'x'), 2); },
         "00000002"},
        {"slice past the end", [&] { return CText::GetTextFromBlob(blob3001, 3); }, "std::out_of_range"},
        {"negative slice", [&] { return CText::GetTextFromBlob(blob3001, -1); }, "std::out_of_range"},
        // Hex forms.
        {"HexStr 0xAB", [] { char b[3] = {'?', '?', '?'}; CText::HexStr(b, 0xAB); return std::string(b, 3); },
         std::string("AB\0", 3)},
        {"HexStr 0", [] { char b[3]; CText::HexStr(b, 0); return std::string(b); }, "00"},
        {"HexStr 255", [] { char b[3]; CText::HexStr(b, 255); return std::string(b); }, "FF"},
        {"Code abc", [] { return CText::Code("abc"); }, "E1E2E3"},
        {"Code inverts the top bit both ways", [] { return CText::Code(std::string("\x00\x7F\x80\xFF", 4)); },
         "80FF007F"},
        {"Code empty", [] { return CText::Code(""); }, ""},
        {"Decode E1E2E3", [] { return CText::Decode("E1E2E3"); }, "abc"},
        {"Decode ends at a zero byte", [] { return CText::Decode("E180E2"); }, "a"},
        {"Decode lower case", [] { return CText::Decode("e1e2"); }, "ab"},
        {"Decode of Code of high bytes", [] { return CText::Decode(ZTString(CText::Code("\xB1\xEA\x01"))); },
         "\xB1\xEA\x01"},
        {"Decode empty", [] { return CText::Decode(""); }, ""},
        {"Decode odd length", [] { return CText::Decode("E1E"); }, "NumberFormatException"},
        {"Decode a pair that is no hex", [] { return CText::Decode("E1ZZ"); }, "NumberFormatException"},
        {"Decode a signed pair", [] { return CText::Decode("-1"); }, "NumberFormatException"},
        {"Decode a bad pair after the zero byte", [] { return CText::Decode("E180G0"); }, "NumberFormatException"},
        // Words and characters.
        {"StringToBool true", [] { return num(CText::StringToBool("true")); }, "1"},
        {"StringToBool TRUE", [] { return num(CText::StringToBool("TRUE")); }, "0"},
        {"isError ERROR", [] { return num(CText::isError("ERROR")); }, "1"},
        {"isError error", [] { return num(CText::isError("error")); }, "0"},
        {"GetChar last", [] { return std::string(1, CText::GetChar("abc", 2)); }, "c"},
        {"GetChar at the length", [] { return std::string(1, CText::GetChar("abc", 3)); },
         "StringIndexOutOfBoundsException"},
        {"GetChar negative", [] { return std::string(1, CText::GetChar("abc", -1)); },
         "StringIndexOutOfBoundsException"},
        {"unsignedChar copies 4 bytes",
         [] {
             // The zero byte at index 3 and the 'x', 'y' after it show that the copy is a fixed 4
             // bytes and does not stop at a zero byte.
             char source[6] = {'\x01', '\x80', '\xFF', '\x00', 'x', 'y'};
             // Prefilled with 9 so that bytes the call leaves alone stay visible in the result.
             unsigned char target[6] = {9, 9, 9, 9, 9, 9};
             CText::unsignedChar(source, target);
             // Built with an explicit length of 6 so the embedded zero byte and the two untouched
             // bytes are kept in the compared text.
             return std::string(reinterpret_cast<char*>(target), 6);
         },
         std::string("\x01\x80\xFF\x00\x09\x09", 6)},
    };
    // Every case runs on its own, and c.what names the one whose outcome differs.
    for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.what;
}

namespace {

// The workstation's hex texts are printable hex: a pair with any other byte,
// a raw nibble included, is no number.
TEST(CText, DecodeTakesOnlyPrintableHexDigits) {
    // The callback gets one byte and a flag; the test expects Decode to read the pair exactly when
    // the flag is set.
    orva::test::forEveryTextByte([](char c, bool digit) {
        bool read = true;
        try {
            // "E" is a valid hex digit, so whether the pair decodes depends only on c.
            CText::Decode(ZTString(std::string("E") + c));
        } catch (NumberFormatException&) {
            // Only NumberFormatException counts as not read; any other exception leaves the lambda
            // and fails the test.
            read = false;
        }
        EXPECT_EQ(read, digit);
    });
}

}  // namespace
