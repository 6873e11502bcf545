/*
 * Registers replacements for SQLite's instr, like, glob, replace, trim, ltrim and rtrim that give
 * the built-ins' results but end with SQLITE_INTERRUPT once a deadline has passed.
 * registerBoundedFunctions hands each function the shared atomic deadline as its user data. Each
 * call builds a Budget from it, charges it about one unit per byte or character examined, and
 * reads the clock only once kCheckEvery units have built up. A deadline of 0 means no limit. like
 * and glob share patternCompare, told apart by a CompareInfo.
 */
#include "DataBase/BoundedFunctions.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/Clock.h"

// Each function follows its built-in step by step (the same reads of the
// arguments in the same order, the same treatment of NULLs, blobs, numbers
// and malformed UTF-8, the same errors), so that a statement gives the same
// answer whichever is registered; the one addition is the deadline.
namespace {

// Work between two looks at the clock: about a tenth of a millisecond of
// byte comparisons.
constexpr uint64_t kCheckEvery = 1u << 20;

// The deadline of the statement that calls a function, and the work done
// since the clock was last read.
class Budget {
public:
    // The deadline is loaded once, when the call begins, so a change to the atomic affects only
    // later calls. The user data must be the pointer given to registerBoundedFunctions.
    explicit Budget(sqlite3_context* ctx)
        : deadline_(static_cast<const std::atomic<int64_t>*>(sqlite3_user_data(ctx))->load(std::memory_order_relaxed)) {}

    // Counts `work` units: false once the deadline has passed.
    bool spend(uint64_t work) {
        // A zero deadline never expires, and the clock is then never read.
        if (deadline_ == 0) return true;
        used_ += work;
        // Until kCheckEvery units have built up no clock read happens: 1048575 calls of spend(1)
        // all return true, and the next one resets the count and compares. A call can therefore
        // run up to that much work past the deadline.
        if (used_ < kCheckEvery) return true;
        used_ = 0;
        // The deadline is inclusive: ticks equal to it still count as in time.
        return orva::Clock::ticksMs() <= deadline_;
    }

private:
    int64_t deadline_;
    uint64_t used_ = 0;
};

void interrupted(sqlite3_context* ctx) { sqlite3_result_error_code(ctx, SQLITE_INTERRUPT); }

// ----- UTF-8 as SQLite reads it -----

const unsigned char kUtf8Trans1[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// One character; malformed sequences and surrogates read as U+FFFD.
uint32_t utf8Read(const unsigned char** pz) {
    // Bytes below 0xc0 (ASCII, and stray continuation bytes) come back unchanged. A lead byte is
    // mapped through kUtf8Trans1, then each following continuation byte adds its low six bits,
    // with no limit on how many.
    uint32_t c = *((*pz)++);
    if (c >= 0xc0) {
        c = kUtf8Trans1[c - 0xc0];
        while ((**pz & 0xc0) == 0x80) c = (c << 6) + (0x3f & *((*pz)++));
        // Overlong results below 0x80, surrogates, and values whose low bits read 0xFFFE or 0xFFFF
        // all become U+FFFD.
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    return c;
}

// ASCII is returned directly. A NUL reads as 0 and the pointer still moves past it, so callers
// must stop at 0.
uint32_t utf8ReadFast(const unsigned char** pz) { return **pz < 0x80 ? *((*pz)++) : utf8Read(pz); }

// Moves past one character by the same rule utf8Read uses, without building its value.
void skipUtf8(const unsigned char** pz) {
    if (*((*pz)++) >= 0xc0)
        while ((**pz & 0xc0) == 0x80) ++*pz;
}

// Case folding covers ASCII letters only.
uint32_t asciiLower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
char asciiUpper(uint32_t c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); }

// ----- instr(X, Y) -----

void instrFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int typeHaystack = sqlite3_value_type(argv[0]);
    const int typeNeedle = sqlite3_value_type(argv[1]);
    // Returning without setting a result yields SQL NULL.
    if (typeHaystack == SQLITE_NULL || typeNeedle == SQLITE_NULL) return;
    int nHaystack = sqlite3_value_bytes(argv[0]);
    int nNeedle = sqlite3_value_bytes(argv[1]);
    // n numbers the candidate positions from 1, so an empty needle gives 1.
    int n = 1;
    if (nNeedle > 0) {
        using Copy = std::unique_ptr<sqlite3_value, decltype(&sqlite3_value_free)>;
        Copy copy1(nullptr, sqlite3_value_free), copy2(nullptr, sqlite3_value_free);
        const unsigned char* haystack;
        const unsigned char* needle;
        bool isText;
        if (typeHaystack == SQLITE_BLOB && typeNeedle == SQLITE_BLOB) {
            haystack = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
            needle = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
            isText = false;
        } else if (typeHaystack != SQLITE_BLOB && typeNeedle != SQLITE_BLOB) {
            haystack = sqlite3_value_text(argv[0]);
            needle = sqlite3_value_text(argv[1]);
            isText = true;
        } else {
            // A blob and a text: both compared as texts.
            copy1.reset(sqlite3_value_dup(argv[0]));
            // Copies are converted to text so that argv's own values keep their type. The
            // unique_ptrs free the copies on every return.
            haystack = sqlite3_value_text(copy1.get());
            if (!haystack) return sqlite3_result_error_nomem(ctx);
            nHaystack = sqlite3_value_bytes(copy1.get());
            copy2.reset(sqlite3_value_dup(argv[1]));
            needle = sqlite3_value_text(copy2.get());
            if (!needle) return sqlite3_result_error_nomem(ctx);
            nNeedle = sqlite3_value_bytes(copy2.get());
            isText = true;
        }
        // An empty haystack may leave a null pointer: with nNeedle > 0 the loop below then exits
        // at once without reading it.
        if (!needle || (nHaystack && !haystack)) return sqlite3_result_error_nomem(ctx);
        Budget budget(ctx);
        const unsigned char first = needle[0];
        // The loop runs while the needle still fits and does not match here. The first-byte test
        // spares most memcmp calls.
        while (nNeedle <= nHaystack &&
               (haystack[0] != first || std::memcmp(haystack, needle, static_cast<size_t>(nNeedle)) != 0)) {
            // The charge is nNeedle when memcmp ran, 1 otherwise.
            if (!budget.spend(haystack[0] == first ? static_cast<uint64_t>(nNeedle) : 1)) return interrupted(ctx);
            ++n;
            // For text, continuation bytes are skipped so n counts characters. For example, bytes
            // C3 A9 78 with needle "x" miss at n=1, skip C3 and A9, and match at n=2.
            do {
                --nHaystack;
                ++haystack;
            } while (isText && (haystack[0] & 0xc0) == 0x80);
        }
        // When the needle no longer fits, nothing matched, so the result is 0.
        if (nNeedle > nHaystack) n = 0;
    }
    sqlite3_result_int(ctx, n);
}

// ----- like(P, X [, E]) and glob(P, X) -----

struct CompareInfo {
    // matchAll, matchOne and matchSet are 0 when disabled, and 0 never equals a character read
    // before the pattern's end.
    uint32_t matchAll;  // "*" or "%"
    uint32_t matchOne;  // "?" or "_"
    uint32_t matchSet;  // "[" or 0
    bool noCase;
};

const CompareInfo kGlobInfo = {'*', '?', '[', false};
const CompareInfo kLikeInfo = {'%', '_', 0, true};

// kNoWildcardMatch means a "*" failed at every later position, so no earlier position can succeed
// either. The recursive callers pass it, like kInterrupted, straight up, which ends the whole
// search.
enum { kMatch = 0, kNoMatch = 1, kNoWildcardMatch = 2, kInterrupted = 3 };

// matchOther is the ESCAPE character for like and "[" for glob. Each "*" adds recursion for each
// candidate position.
int patternCompare(const unsigned char* pattern, const unsigned char* string, const CompareInfo& info,
                   uint32_t matchOther, Budget& budget) {
    const uint32_t matchOne = info.matchOne;
    const uint32_t matchAll = info.matchAll;
    const bool noCase = info.noCase;
    // Used below so that a "?" or "_" just escaped is matched literally.
    const unsigned char* escaped = nullptr;  // one past the last escaped pattern character
    uint32_t c, c2;
    while ((c = utf8ReadFast(&pattern)) != 0) {
        if (!budget.spend(1)) return kInterrupted;
        if (c == matchAll) {
            // Runs of "*" and "?" after it: each "?" takes one character.
            while ((c = utf8ReadFast(&pattern)) == matchAll || (c == matchOne && matchOne != 0)) {
                // Each "?" consumes one string character. Running out of string means no later
                // position can match.
                if (c == matchOne && utf8Read(&string) == 0) return kNoWildcardMatch;
            }
            // A trailing "*" matches whatever is left.
            if (c == 0) return kMatch;
            if (c == matchOther) {
                if (info.matchSet == 0) {
                    // For like, an escape after "%" makes the escaped character the literal to
                    // search for.
                    c = utf8Read(&pattern);
                    if (c == 0) return kNoWildcardMatch;
                } else {
                    // "[...]" right after "*": try every position.
                    while (*string) {
                        // pattern[-1] backs up to the "[" just read, which is a single byte.
                        const int m = patternCompare(&pattern[-1], string, info, matchOther, budget);
                        if (m != kNoMatch) return m;
                        skipUtf8(&string);
                    }
                    return kNoWildcardMatch;
                }
            }
            // For an ASCII literal, strcspn jumps to the next occurrence (either case for like),
            // and the rest of the pattern is tried after each one. For example, "%b" on "aXbB"
            // skips "aX", fails with "B" left over, then matches at the end.
            if (c < 0x80) {
                char stop[3];
                if (noCase) {
                    stop[0] = asciiUpper(c);
                    stop[1] = static_cast<char>(asciiLower(c));
                    stop[2] = 0;
                } else {
                    stop[0] = static_cast<char>(c);
                    stop[1] = 0;
                }
                for (;;) {
                    const size_t skipped = std::strcspn(reinterpret_cast<const char*>(string), stop);
                    if (!budget.spend(skipped)) return kInterrupted;
                    string += skipped;
                    if (string[0] == 0) break;
                    ++string;
                    const int m = patternCompare(pattern, string, info, matchOther, budget);
                    if (m != kNoMatch) return m;
                }
            } else {
                // Non-ASCII literals are compared exactly, with no case folding.
                while ((c2 = utf8ReadFast(&string)) != 0) {
                    if (!budget.spend(1)) return kInterrupted;
                    if (c2 != c) continue;
                    const int m = patternCompare(pattern, string, info, matchOther, budget);
                    if (m != kNoMatch) return m;
                }
            }
            return kNoWildcardMatch;
        }
        if (c == matchOther) {
            if (info.matchSet == 0) {
                c = utf8Read(&pattern);
                // A pattern ending in its escape character matches nothing.
                if (c == 0) return kNoMatch;
                escaped = pattern;
            } else {
                // prior holds the previous set character as a range start. It is reset after a
                // range, so "a-c-e" does not chain.
                uint32_t prior = 0;
                bool seen = false;
                bool invert = false;
                c = utf8Read(&string);
                if (c == 0) return kNoMatch;
                c2 = utf8Read(&pattern);
                if (c2 == '^') {
                    invert = true;
                    c2 = utf8Read(&pattern);
                }
                // A "]" right after "[" or "[^" is a literal member of the set.
                if (c2 == ']') {
                    if (c == ']') seen = true;
                    c2 = utf8Read(&pattern);
                }
                while (c2 && c2 != ']') {
                    // A "-" forms a range only between two characters. At the start of a set, or
                    // before "]" or the end, it is a literal.
                    if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
                        c2 = utf8Read(&pattern);
                        if (c >= prior && c <= c2) seen = true;
                        prior = 0;
                    } else {
                        if (c == c2) seen = true;
                        prior = c2;
                    }
                    c2 = utf8Read(&pattern);
                }
                // An unterminated set never matches. seen equal to invert means the test failed.
                if (c2 == 0 || seen == invert) return kNoMatch;
                continue;
            }
        }
        c2 = utf8ReadFast(&string);
        if (c == c2) continue;
        // Case folding applies only when both characters are ASCII.
        if (noCase && asciiLower(c) == asciiLower(c2) && c < 0x80 && c2 < 0x80) continue;
        // A "?" or "_" matches any character except the string's end, unless it was just escaped.
        if (c == matchOne && pattern != escaped && c2 != 0) continue;
        return kNoMatch;
    }
    // With the pattern used up, it is a match only if the string is used up too.
    return *string == 0 ? kMatch : kNoMatch;
}

bool likeSkipsBlobs() { return sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0; }

void compareFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv, const CompareInfo& base) {
    // The compile option is looked up once per process.
    static const bool skipBlobs = likeSkipsBlobs();
    // Built with that option, SQLite's like gives 0 for any blob argument, and so does this.
    if (skipBlobs && (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const unsigned char* string = sqlite3_value_text(argv[1]);
    const int nPattern = sqlite3_value_bytes(argv[0]);
    // The limit counts pattern bytes. Passing -1 reads the limit without changing it.
    if (nPattern > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    CompareInfo info = base;
    uint32_t escape;
    if (argc == 3) {
        const unsigned char* esc = sqlite3_value_text(argv[2]);
        // A NULL escape gives a NULL result.
        if (!esc) return;
        // Exactly one character.
        const unsigned char* p = esc;
        int chars = 0;
        while (*p) {
            skipUtf8(&p);
            ++chars;
        }
        // Characters are counted, not bytes, so a multi-byte escape is accepted.
        if (chars != 1) {
            sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
            return;
        }
        escape = utf8Read(&esc);
        // An escape equal to a wildcard turns that wildcard off, so it can only appear escaped.
        if (escape == info.matchAll) info.matchAll = 0;
        if (escape == info.matchOne) info.matchOne = 0;
    } else {
        // For glob this is "[". For like without ESCAPE it is 0, which never triggers.
        escape = info.matchSet;
    }
    if (pattern && string) {
        Budget budget(ctx);
        const int m = patternCompare(pattern, string, info, escape, budget);
        if (m == kInterrupted) {
            interrupted(ctx);
            return;
        }
        // kNoMatch and kNoWildcardMatch both give 0.
        sqlite3_result_int(ctx, m == kMatch);
    }
}

void likeFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) { compareFunc(ctx, argc, argv, kLikeInfo); }
void globFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) { compareFunc(ctx, argc, argv, kGlobInfo); }

// ----- replace(X, Y, Z) -----

void replaceFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* str = sqlite3_value_text(argv[0]);
    if (!str) return;
    const int nStr = sqlite3_value_bytes(argv[0]);
    const unsigned char* pattern = sqlite3_value_text(argv[1]);
    if (!pattern) return;
    if (pattern[0] == 0) {
        // With an empty pattern X is returned as it is, type included.
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const int nPattern = sqlite3_value_bytes(argv[1]);
    const unsigned char* rep = sqlite3_value_text(argv[2]);
    if (!rep) return;
    const int nRep = sqlite3_value_bytes(argv[2]);
    const int64_t limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
    // nOut is the result length plus one. It grows only when the replacement is longer than the
    // pattern.
    int64_t nOut = static_cast<int64_t>(nStr) + 1;
    std::vector<unsigned char> out;
    try {
        out.reserve(static_cast<size_t>(nOut));
    } catch (std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    Budget budget(ctx);
    const int loopLimit = nStr - nPattern;
    int i = 0;
    try {
        for (; i <= loopLimit; ++i) {
            if (!budget.spend(str[i] == pattern[0] ? static_cast<uint64_t>(nPattern) : 1)) {
                interrupted(ctx);
                return;
            }
            if (str[i] != pattern[0] || std::memcmp(&str[i], pattern, static_cast<size_t>(nPattern)) != 0) {
                out.push_back(str[i]);
            } else {
                if (nRep > nPattern) {
                    nOut += nRep - nPattern;
                    // For example, nStr 10, nPattern 1, nRep 3 with two hits gives nOut 15 and a
                    // 14-byte result, checked against SQLITE_LIMIT_LENGTH.
                    if (nOut - 1 > limit) {
                        sqlite3_result_error_toobig(ctx);
                        return;
                    }
                }
                out.insert(out.end(), rep, rep + nRep);
                // Scanning resumes after the match, so matches never overlap. Matching is by
                // bytes, not by characters.
                i += nPattern - 1;
            }
        }
        // Appends the bytes after the last place the pattern could start.
        out.insert(out.end(), str + i, str + nStr);
    } catch (std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because the vector is freed on return.
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(out.data()), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// ----- trim, ltrim, rtrim (X [, Y]) -----

enum { kTrimLeft = 1, kTrimRight = 2 };

void trimFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv, int flags) {
    // A NULL X gives NULL.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const unsigned char* in = sqlite3_value_text(argv[0]);
    if (!in) return;
    unsigned nIn = static_cast<unsigned>(sqlite3_value_bytes(argv[0]));
    // The characters to trim, each as its bytes.
    std::vector<const unsigned char*> chars;
    std::vector<unsigned> lengths;
    static const unsigned char kBlank[] = " ";
    // With one argument only the space character is trimmed.
    if (argc == 1) {
        chars.push_back(kBlank);
        lengths.push_back(1);
    } else {
        const unsigned char* set = sqlite3_value_text(argv[1]);
        // A NULL set gives NULL.
        if (!set) return;
        for (const unsigned char* z = set; *z;) {
            chars.push_back(z);
            skipUtf8(&z);
            lengths.push_back(static_cast<unsigned>(z - chars.back()));
        }
    }
    const size_t nChar = chars.size();
    Budget budget(ctx);
    // The length of the first character of the set that the text begins
    // (or ends) with, 0 for none.
    auto match = [&](bool atEnd) -> unsigned {
        for (size_t i = 0; i < nChar; ++i) {
            const unsigned len = lengths[i];
            // Set characters are tried in set order, and the first whose bytes fit and match wins.
            if (len <= nIn && std::memcmp(atEnd ? &in[nIn - len] : in, chars[i], len) == 0) return len;
        }
        return 0;
    };
    // The left side is trimmed first, then the right, each only if its flag is set.
    for (const bool atEnd : {false, true}) {
        if (!(flags & (atEnd ? kTrimRight : kTrimLeft))) continue;
        while (nIn > 0) {
            // Each removed character costs nChar units, one per set member tried.
            if (!budget.spend(nChar)) return interrupted(ctx);
            const unsigned len = match(atEnd);
            if (len == 0) break;
            if (!atEnd) in += len;
            nIn -= len;
        }
    }
    // nIn fits in an int because it never exceeds the input's byte count.
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(in), static_cast<int>(nIn), SQLITE_TRANSIENT);
}

void trimBoth(sqlite3_context* ctx, int argc, sqlite3_value** argv) { trimFunc(ctx, argc, argv, kTrimLeft | kTrimRight); }
void trimLeft(sqlite3_context* ctx, int argc, sqlite3_value** argv) { trimFunc(ctx, argc, argv, kTrimLeft); }
void trimRight(sqlite3_context* ctx, int argc, sqlite3_value** argv) { trimFunc(ctx, argc, argv, kTrimRight); }

}  // namespace

// Returns the first failing return code. Functions registered before the failure stay registered.
// Budget reads `deadline` on every call, so it must stay valid while the connection runs
// statements.
int registerBoundedFunctions(sqlite3* db, const std::atomic<int64_t>* deadline) {
    using Function = void (*)(sqlite3_context*, int, sqlite3_value**);
    struct Entry {
        const char* name;
        int args;
        Function function;
    };
    // The two- and three-argument like share one function, which tells them apart by argc.
    static const Entry kEntries[] = {
        {"instr", 2, instrFunc},   {"like", 2, likeFunc},    {"like", 3, likeFunc},   {"glob", 2, globFunc},
        {"replace", 3, replaceFunc}, {"trim", 1, trimBoth},  {"trim", 2, trimBoth},   {"ltrim", 1, trimLeft},
        {"ltrim", 2, trimLeft},    {"rtrim", 1, trimRight},  {"rtrim", 2, trimRight},
    };
    // As the built-ins: the same result for the same arguments, and safe in
    // the schema's views, triggers and index expressions.
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    for (const Entry& e : kEntries) {
        // No destructor is given, so the connection never frees the deadline.
        const int rc = sqlite3_create_function_v2(db, e.name, e.args, flags,
                                                  const_cast<std::atomic<int64_t>*>(deadline), e.function, nullptr,
                                                  nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}
