// The safe replacement of a whole file, by an unnamed unfinished file and by
// a named one: the target is the old file or the whole new one, owner-only,
// and nothing else is left in its folder; every name the unfinished file is
// to get is told before it gets it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "support/TestDatabase.h"

using orva::test::readFile;
using orva::test::TempDir;
using orva::test::writeFile;

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An unnamed or a named unfinished file whose every name is added to *told
// (checked to be free when told).
orva::UnfinishedFile recordingTo(std::vector<std::string>* told, bool unnamed) {
    orva::UnfinishedFile how;
    how.unnamed = unnamed;
    how.record = [told](const std::string& path, std::string*) {
        // Told before the file of that name is there.
        EXPECT_FALSE(orva::pathExists(path)) << path;
        told->push_back(path);
        return true;
    };
    return how;
}

// Writes "new" as `target` the safe way.
::testing::AssertionResult writeNew(const std::string& target, const orva::UnfinishedFile& how) {
    std::string error;
    if (orva::writeFileDurably(
            target, [](int fd, std::string*) { return orva::writeAll(fd, "new", 3); }, &error, how))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

TEST(Files, AReplacementIsWholeOwnerOnlyAndLeavesNothingElse) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TempDir d;
        const std::string target = d.file("t.bak");
        writeFile(target, "old");
        chmod(target.c_str(), 0644);
        std::vector<std::string> told;
        orva::UnfinishedFile how = recordingTo(&told, unnamed);
        ASSERT_TRUE(writeNew(target, how));
        EXPECT_EQ(readFile(target), "new");
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"t.bak"});
        ASSERT_EQ(told.size(), 1u);
        EXPECT_TRUE(orva::isRandomName(told[0], d.file(".t.bak."), "")) << told[0];

        // A fill that gives up, or a record that cannot be kept, leaves the
        // old file and nothing else.
        std::string error;
        EXPECT_FALSE(orva::writeFileDurably(
            target, [](int, std::string* why) { *why = "given up"; return false; }, &error, how));
        EXPECT_EQ(error, "given up");
        how.record = [](const std::string&, std::string* why) {
            *why = "no record";
            return false;
        };
        EXPECT_FALSE(orva::writeFileDurably(
            target, [](int fd, std::string*) { return orva::writeAll(fd, "x", 1); }, &error, how));
        EXPECT_EQ(error, "no record");
        EXPECT_EQ(readFile(target), "new");
        EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"t.bak"});
    }
}

// A target name as long as the folder takes (and one whose shortening falls
// inside a two-byte letter) is written too: its unfinished file's name is
// shortened to fit, keeping the shape a later sweep recognises.
TEST(Files, ATargetOfTheLongestNameIsWritten) {
    for (const bool unnamed : {true, false}) {
        for (const size_t length : {size_t{248}, size_t{255}}) {
            SCOPED_TRACE(std::string(unnamed ? "unnamed " : "named ") + std::to_string(length));
            TempDir d;
            // "ó" is two bytes: the cut at 247 bytes falls inside one.
            std::string name = "ab";
            while (name.size() + 2 <= length - 4) name += "\xC3\xB3";
            name += std::string(length - 4 - name.size(), 'x') + ".bak";
            ASSERT_EQ(name.size(), length);
            const std::string target = d.file(name);
            std::vector<std::string> told;
            ASSERT_TRUE(writeNew(target, recordingTo(&told, unnamed)));
            EXPECT_EQ(readFile(target), "new");
            EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{name});
            ASSERT_EQ(told.size(), 1u);
            const std::string temp = told[0].substr(d.path().size() + 1);
            EXPECT_LE(temp.size(), 255u);
            const std::string kept = temp.substr(1, temp.size() - 8);
            EXPECT_TRUE(name.starts_with(kept)) << temp;
            EXPECT_TRUE(orva::isRandomName(temp, "." + kept + ".", "")) << temp;
            // Whole letters only.
            EXPECT_NE(static_cast<unsigned char>(kept.back()), 0xC3u) << temp;
        }
    }
}

}  // namespace
