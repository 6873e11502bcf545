// The language text source (lang/data.txt) is the plain form of the language
// file: UTF-8 with a byte-order mark, a header line, then "NNN;text;" lines.
// Every number the system shows must have exactly one well-formed text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace orva::test {
namespace {

std::string sourcePath() {
#ifdef ORVA_SOURCE_DIR
    return std::string(ORVA_SOURCE_DIR) + "/lang/data.txt";
#else
    return "lang/data.txt";
#endif
}

// Number -> text, as the loader reads the lines after the header.
std::map<int, std::string> readTexts(const std::string& bytes, int* duplicates) {
    std::map<int, std::string> texts;
    *duplicates = 0;
    size_t pos = bytes.find('\n') + 1;  // the header line is never looked up
    const std::regex line("^([0-9]{3});([^;]*);\r?$");
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        std::string l = bytes.substr(pos, end - pos);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, line)) << "malformed line: " << l;
        if (!m.empty()) {
            int n = std::stoi(m[1].str());
            if (!texts.emplace(n, m[2].str()).second) ++*duplicates;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return texts;
}

TEST(LanguageSource, PlainFormWithMarkHeaderAndFinalLineEnd) {
    std::string bytes = readFile(sourcePath());
    ASSERT_GT(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    // The last line is only found when it ends with a line end; no zero bytes.
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    // The header does not start like a text line.
    EXPECT_FALSE(std::regex_search(bytes.substr(3, 4), std::regex("^[0-9]{3};")));
}

TEST(LanguageSource, EveryNumberInUseHasOneText) {
    int duplicates = 0;
    auto texts = readTexts(readFile(sourcePath()), &duplicates);
    EXPECT_EQ(duplicates, 0);
    std::vector<std::pair<int, int>> ranges = {{1, 93}, {504, 507}, {600, 625}};
    size_t expected = 0;
    for (auto [from, to] : ranges) {
        for (int n = from; n <= to; ++n) {
            ++expected;
            auto it = texts.find(n);
            ASSERT_NE(it, texts.end()) << "missing text " << n;
            EXPECT_FALSE(it->second.empty()) << n;
        }
    }
    EXPECT_EQ(texts.size(), expected) << "texts outside the numbers in use";
}

TEST(LanguageSource, FormatTextsHoldOneIntegerConversionAndOthersNone) {
    int duplicates = 0;
    auto texts = readTexts(readFile(sourcePath()), &duplicates);
    // 57 and 58 are used as formats with the line number as their one argument.
    const std::regex oneInteger("^[^%]*%[dXx][^%]*$");
    for (int n : {57, 58}) EXPECT_TRUE(std::regex_match(texts[n], oneInteger)) << n << ": " << texts[n];
    for (const auto& [n, text] : texts) {
        if (n == 57 || n == 58) continue;
        EXPECT_EQ(text.find('%'), std::string::npos) << n << ": " << text;
    }
}

}  // namespace
}  // namespace orva::test
