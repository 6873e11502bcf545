/*
 * Checks the functions that registerBoundedFunctions installs against SQLite's own, then checks
 * that they stop once a deadline has passed. The fixture opens two in-memory connections and
 * registers the replacements on one of them. It gives both connections the same small limits so
 * that the limit errors are compared too. evaluate turns each result or error into a string, so
 * the two connections compare with one EXPECT_EQ. The deadline atomic is handed over by address,
 * so a test that changes it later changes what the registered functions see.
 */
#include "DataBase/BoundedFunctions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace {

// What one expression gives on a connection: its type and value (blobs in
// hex), or the error with its code and message.
std::string evaluate(sqlite3* db, const std::string& expr) {
    // One expression becomes a single-column query; a bad expression fails here and returns before
    // any statement exists to finalise.
    const std::string sql = "SELECT " + expr + ";";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return "prepare error: " + std::string(sqlite3_errmsg(db));
    std::string out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        switch (sqlite3_column_type(st, 0)) {
            case SQLITE_NULL:
                out = "null";
                break;
            case SQLITE_INTEGER:
                out = "integer " + std::to_string(sqlite3_column_int64(st, 0));
                break;
            case SQLITE_FLOAT:
                // std::to_string prints six decimals, so -1.5 reads "real -1.500000" on both
                // connections alike.
                out = "real " + std::to_string(sqlite3_column_double(st, 0));
                break;
            case SQLITE_TEXT:
                out = "text '" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                             static_cast<size_t>(sqlite3_column_bytes(st, 0))) + "'";
                break;
            default: {
                const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
                out = "blob ";
                // Each byte is written as two lowercase hex digits, high nibble first: x'610062'
                // gives "blob 610062". The length comes from column_bytes, so zero bytes are kept.
                for (int i = 0; i < sqlite3_column_bytes(st, 0); ++i) out += "0123456789abcdef"[b[i] >> 4], out += "0123456789abcdef"[b[i] & 15];
            }
        }
    } else {
        // Here an interrupt reads "error 9: interrupted", the text the deadline test expects.
        out = "error " + std::to_string(rc) + ": " + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
}

// Two connections: SQLite's built-ins, and the replacements.
class BoundedFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &builtIn), SQLITE_OK);
        ASSERT_EQ(sqlite3_open(":memory:", &bounded), SQLITE_OK);
        // The address of the fixture's deadline is passed, not its value; it starts at 0.
        ASSERT_EQ(registerBoundedFunctions(bounded, &deadline), SQLITE_OK);
        // Small limits, so their errors are among the cases.
        for (sqlite3* db : {builtIn, bounded}) {
            // A pattern of 40 characters is allowed, so the 41-'a' value in kValues hits the
            // limit; 4000 bytes bounds the replace results.
            sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 40);
            sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 4000);
        }
    }
    void TearDown() override {
        sqlite3_close(builtIn);
        sqlite3_close(bounded);
    }

    // Every expression gives the same on both connections.
    void expectSame(const std::vector<std::string>& exprs) {
        // The failing expression is streamed with the mismatch, so each of the many cases can be
        // told apart.
        for (const std::string& e : exprs) EXPECT_EQ(evaluate(bounded, e), evaluate(builtIn, e)) << e;
    }

    std::atomic<int64_t> deadline{0};
    sqlite3* builtIn = nullptr;
    sqlite3* bounded = nullptr;
};

// Arguments: NULL, numbers, blobs (with a zero byte), empty and multi-byte
// texts, malformed UTF-8, wildcards, sets and escapes.
const std::vector<std::string> kValues = {
    "NULL", "''", "' '", "'  ab  '", "'abc'", "'ABC'", "'aBc'", "'b'", "'abcabc'", "12", "-1.5", "x''",
    "x'610062'", "x'6162'", "'zażółć'", "'ó'", "'żó'", "CAST(x'c3' AS TEXT)", "CAST(x'eda080' AS TEXT)",
    "CAST(x'f8808080' AS TEXT)", "'a%c'", "'%b%'", "'a_c'", "'_'", "'%'", "'%%'", "'a\\%'", "'*b*'", "'a?c'",
    "'[a-c]bc'", "'[^a]*'", "'[]]'", "'[a-]'", "'*[bc]'", "'[z-a]*'", "'[ó]'", "'%ó%'", "'%Ó%'",
    "'" + std::string(41, 'a') + "'",
};

// ESCAPE takes one character, so the empty, two-character, multi-byte and blob entries are meant
// to give errors that must match too.
const std::vector<std::string> kEscapes = {"NULL", "''", "'\\'", "'%'", "'_'", "'ab'", "'ó'", "'a'", "x'5c'"};

TEST_F(BoundedFunctionsTest, ResultsEqualTheBuiltIns) {
    std::vector<std::string> exprs;
    for (const std::string& a : kValues) {
        for (const char* f : {"trim", "ltrim", "rtrim"}) exprs.push_back(std::string(f) + "(" + a + ")");
        for (const std::string& b : kValues) {
            exprs.push_back("instr(" + a + ", " + b + ")");
            // b LIKE a is like(a, b): a is the pattern in every form, b the subject.
            exprs.push_back(b + " LIKE " + a);
            exprs.push_back(b + " NOT LIKE " + a);
            exprs.push_back(b + " GLOB " + a);
            exprs.push_back("like(" + a + ", " + b + ")");
            exprs.push_back("glob(" + a + ", " + b + ")");
            for (const char* f : {"trim", "ltrim", "rtrim"}) exprs.push_back(std::string(f) + "(" + a + ", " + b + ")");
            for (const std::string& e : kEscapes) exprs.push_back(b + " LIKE " + a + " ESCAPE " + e);
            for (const char* rep : {"NULL", "''", "'XY'", "x'00'", "7"})
                exprs.push_back("replace(" + a + ", " + b + ", " + rep + ")");
        }
    }
    // Results over the length limit.
    exprs.push_back("replace(printf('%.*c', 1500, 'a'), 'a', 'aaa')");
    // 1000 × 4 = 4000 bytes sits exactly at the length limit; 999 × 4 = 3996 lies just under it,
    // and 1500 × 3 = 4500 lies over it.
    exprs.push_back("replace(printf('%.*c', 1000, 'a'), 'a', 'aaaa')");
    exprs.push_back("replace(printf('%.*c', 999, 'a'), 'a', 'aaaa')");
    expectSame(exprs);
}

// The replacements are registered under the built-ins' names and arities:
// the SQL spellings reach them too.
TEST_F(BoundedFunctionsTest, EveryFormStopsAtThePassedDeadline) {
    // One millisecond in the past, so the deadline has already passed before any call begins.
    deadline = orva::Clock::ticksMs() - 1;
    const std::string big = "printf('%.*c', 3000, 'a')";
    // Only the bounded connection gets raised limits, so the two-million-character subject and the
    // 3001-character pattern pass the limit checks. The error then comes from the deadline.
    sqlite3_limit(bounded, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50000);
    sqlite3_limit(bounded, SQLITE_LIMIT_LENGTH, 1 << 30);
    const std::string huge = "printf('%.*c', 2000000, 'a')";
    // The needle is 3000 'a' and a 'b', and it never occurs in all-'a' text, so without a stop
    // each call would scan all of it.
    for (const std::string& e : {
             "instr(" + huge + ", " + big + " || 'b')",
             huge + " LIKE '%' || " + big + " || 'b'",
             huge + " LIKE '%' || " + big + " || 'b' ESCAPE '!'",
             huge + " GLOB '*' || " + big + " || 'b'",
             "replace(" + huge + ", " + big + " || 'b', 'x')",
             "trim(" + huge + ", " + big + " || 'b')",
             "ltrim(" + huge + ", " + big + " || 'b')",
             "rtrim(" + huge + ", " + big + " || 'b')",
         })
        EXPECT_EQ(evaluate(bounded, e), "error 9: interrupted") << e;
    // Without a deadline the same calls run to their end.
    deadline = 0;
    // The subject has no 'b', so the needle is never found and instr gives 0.
    EXPECT_EQ(evaluate(bounded, "instr(printf('%.*c', 20000, 'a'), printf('%.*c', 3000, 'a') || 'b')"), "integer 0");
}

}  // namespace
