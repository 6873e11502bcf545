#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "support/TestEnv.h"

using orva::NumericSetting;
using orva::SettingSection;
using orva::Settings;
using orva::test::TempDir;
using orva::test::writeFile;

namespace {

std::string sectionOf(const NumericSetting& n) { return n.section == SettingSection::Timing ? "timing" : "limits"; }

// A settings file holding `text` (owner-only, as an installation's is).
struct SettingsFile {
    explicit SettingsFile(const std::string& text) : path(dir.file("orva2.conf")) {
        writeFile(path, text);
        chmod(path.c_str(), 0600);
    }
    TempDir dir;
    std::string path;
};

// Loads the text; what load() said, and what went to standard error.
struct Loaded {
    bool ok;
    std::string error;
    std::string warnings;
};

Loaded load(Settings& s, const std::string& text) {
    SettingsFile file(text);
    Loaded l;
    testing::internal::CaptureStderr();
    l.ok = s.load(file.path, &l.error);
    l.warnings = testing::internal::GetCapturedStderr();
    return l;
}

}  // namespace

TEST(Settings, ReadsEverySection) {
    TempDir dir;
    std::string path = dir.file("orva2.conf");
    writeFile(path,
              "[keys]\ndatabase = dbkey12345\nlanguage = langkey\nlog = logkey\nlink = linkkey\n"
              "[codepage]\nansi = CP1252\n"
              "[paths]\nlog_dir = /var/log/orva\ngsm_helper = /opt/helper\nlock_dir = /run/orva\n"
              "control_socket = /run/orva/ctl\n"
              "[serial]\nCOM3 = /dev/ttyUSB0\n"
              "[timing]\ndb_backoff_step = 5\n"
              "[limits]\nmax_notice_bytes = 12\nLine_Requests = 7\n"
              "[system]\nallow_set_time = true\noperator_schema_changes = yes\n");
    chmod(path.c_str(), 0600);
    Settings s;
    std::string err;
    ASSERT_TRUE(s.load(path, &err)) << err;
    EXPECT_EQ(s.keyDatabase, "dbkey12345");
    EXPECT_EQ(s.keyLanguage, "langkey");
    EXPECT_EQ(s.keyLog, "logkey");
    EXPECT_EQ(s.keyLink, "linkkey");
    EXPECT_EQ(s.codepageAnsi, "CP1252");
    EXPECT_EQ(s.logDirPath(), "/var/log/orva");
    EXPECT_EQ(s.gsmHelperPath(), "/opt/helper");
    EXPECT_EQ(s.lockDirPath(), "/run/orva");
    // Port names are matched without regard to case.
    EXPECT_EQ(s.serialDevice("com3"), "/dev/ttyUSB0");
    EXPECT_EQ(s.serialDevice("COM4"), "");
    EXPECT_EQ(s.timingMs("db_backoff_step"), 5);
    EXPECT_EQ(s.limit("max_notice_bytes"), 12);
    EXPECT_EQ(s.limit("max_resends"), 10);
    // Setting names are matched without regard to case, however spelled.
    EXPECT_EQ(s.limit("line_requests"), 7);
    EXPECT_EQ(s.value(SettingSection::Limits, "LINE_requests"), 7);
    EXPECT_EQ(s.controlSocketPath(), "/run/orva/ctl");
    EXPECT_TRUE(s.allowSetTime);
    EXPECT_TRUE(s.operatorSchemaChanges);
}

// A name older installations still carry is told to be no longer read, once,
// and changes nothing.
TEST(Settings, RetiredNamesGetOneWarning) {
    struct Case {
        std::string text;
        std::string warning;
    } cases[] = {
        {"[limits]\nmax_notices = 12\n",
         "names [limits] max_notices, which is no longer read; the notice cap is max_notice_bytes"},
        {"[keys]\nupdate = 0123456789abcdef0123456789abcdef\n",
         "names [keys] update, which is no longer read; the server reads no update file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SettingsFile file(c.text);
        Settings s;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.load(file.path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "warning: settings file " + file.path + " " + c.warning + "\n");
        EXPECT_EQ(s.limit("max_notice_bytes"), 16 << 20);
    }
}

// A typo must not pass silently: a name the program does not know, in any
// section it reads, gives one warning line naming it; the file still loads.
TEST(Settings, UnknownNameGivesOneWarningAndLoads) {
    const std::string sections[] = {"keys", "codepage", "paths", "timing", "limits", "system"};
    for (const std::string& section : sections) {
        SCOPED_TRACE(section);
        Settings s;
        const Loaded l = load(s, "[" + section + "]\nmax_notice = 5\n");
        EXPECT_TRUE(l.ok) << l.error;
        EXPECT_NE(l.warnings.find("names [" + section + "] max_notice, which this program does not know"),
                  std::string::npos)
            << l.warnings;
        EXPECT_EQ(std::count(l.warnings.begin(), l.warnings.end(), '\n'), 1) << l.warnings;
    }
    Settings s;
    const Loaded l = load(s, "[limit]\nmax_args = 5\nmax_resends = 3\n");
    EXPECT_TRUE(l.ok);
    EXPECT_NE(l.warnings.find("section [limit] this program does not know"), std::string::npos) << l.warnings;
    EXPECT_EQ(std::count(l.warnings.begin(), l.warnings.end(), '\n'), 1) << l.warnings;
}

// A name given twice in one section gives one warning line naming it and
// both lines; the last value holds, good or bad alike. The same name in two
// sections is no repeat.
TEST(Settings, ANameGivenTwiceIsSaidAndTheLastHolds) {
    Settings s;
    Loaded l = load(s, "[limits]\nmax_resends = 3\n; a comment\n\nMAX_RESENDS = 4\n[paths]\nlock_dir = /a\n");
    EXPECT_TRUE(l.ok) << l.error;
    EXPECT_EQ(s.limit("max_resends"), 4);
    EXPECT_NE(l.warnings.find("names [limits] MAX_RESENDS, which is given twice, at lines 2 and 5; the value at line "
                              "5 holds\n"),
              std::string::npos)
        << l.warnings;
    EXPECT_EQ(std::count(l.warnings.begin(), l.warnings.end(), '\n'), 1) << l.warnings;

    Settings bad;
    l = load(bad, "[timing]\nbackup_wait = 5\n[limits]\nbackup_wait2 = 1\n[timing]\nbackup_wait = x\n");
    EXPECT_FALSE(l.ok);
    EXPECT_NE(l.error.find("[timing] backup_wait = \"x\" must be"), std::string::npos) << l.error;
    EXPECT_NE(l.warnings.find("names [timing] backup_wait, which is given twice, at lines 2 and 6"), std::string::npos)
        << l.warnings;

    Settings twoSections;
    l = load(twoSections, "[keys]\ndatabase = abcdef\n[paths]\nlock_dir = /a\n[serial]\nCOM1 = /dev/ttyS0\n");
    EXPECT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.warnings, "");
}

// A settings path that is no regular file is refused with the cause, before
// anything is read from it.
TEST(Settings, APathThatIsNoFileIsRefusedWithItsCause) {
    TempDir dir;
    Settings s;
    std::string err;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.load(dir.path(), &err));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(err, "cannot read settings file " + dir.path() + ": it is a folder");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(s.load(dir.file("fifo"), &err));  // and does not wait for a writer
    EXPECT_EQ(err, "cannot read settings file " + dir.file("fifo") + ": it is not a regular file");
}

// Every numeric setting takes a whole number within its range and nothing
// else; a refused value is named with its section, setting, value and range.
TEST(Settings, EveryNumericSettingIsCheckedStrictly) {
    for (const NumericSetting& n : orva::kNumericSettings) {
        const std::string section = sectionOf(n);
        const std::string name(n.name);
        SCOPED_TRACE("[" + section + "] " + name);
        const std::string range = "from " + std::to_string(n.min) + " to " + std::to_string(n.max);
        const std::string refused[] = {
            "", "abc", "5s", "-1", "1.5", "0x10", "+5", "1 2", std::to_string(n.min - 1), std::to_string(n.max + 1),
            "9223372036854775808",  // 2^63
        };
        for (const std::string& value : refused) {
            SCOPED_TRACE("value \"" + value + "\"");
            Settings s;
            const Loaded l = load(s, "[" + section + "]\n" + name + " = " + value + "\n");
            EXPECT_FALSE(l.ok);
            EXPECT_NE(l.error.find("[" + section + "] " + name + " = \"" + value + "\" must be a whole number " +
                                   range),
                      std::string::npos)
                << l.error;
            EXPECT_EQ(l.error.find('\n'), std::string::npos) << l.error;
        }
        for (int64_t value : {n.min, n.max, n.defaultValue}) {
            Settings s;
            const Loaded l = load(s, "[" + section + "]\n" + name + " = " + std::to_string(value) + "\n");
            EXPECT_TRUE(l.ok) << l.error;
            EXPECT_EQ(s.value(n.section, name), value);
        }
        EXPECT_EQ(Settings().value(n.section, name), n.defaultValue);
    }
}

// The bound on each wait of the end of the process never cuts a receiver
// line's grace to finish an acknowledgement it has begun.
TEST(Settings, TheEndsBoundIsNoShorterThanTheLinesStopGrace) {
    const NumericSetting* bound = Settings::numericSetting(orva::SettingSection::Timing, "exit_thread_wait");
    ASSERT_NE(bound, nullptr);
    EXPECT_GE(bound->min, orva::kStopGraceMs);
    for (const char* value : {"0", "2999"}) {
        Settings s;
        const Loaded l = load(s, std::string("[timing]\nexit_thread_wait = ") + value + "\n");
        EXPECT_FALSE(l.ok) << value;
        EXPECT_NE(l.error.find("must be a whole number from 3000 to 600000"), std::string::npos) << l.error;
    }
}

// The line names the file, and every refused value has a line of its own.
TEST(Settings, EachRefusedValueHasItsLine) {
    SettingsFile file("[timing]\ncard_timer_tick = 0\ncontrol_read = 5s\n[limits]\nmax_args = 64\n");
    Settings s;
    std::string error;
    EXPECT_FALSE(s.load(file.path, &error));
    EXPECT_EQ(error, "settings file " + file.path +
                         ": [timing] card_timer_tick = \"0\" must be a whole number from 1 to 60000\n"
                         "settings file " +
                         file.path + ": [timing] control_read = \"5s\" must be a whole number from 100 to 600000");
}

TEST(Settings, SwitchesAndTheCodePageAreChecked) {
    struct Case {
        std::string text;
        bool ok;
        std::string error;
    } cases[] = {
        {"[system]\nallow_set_time = on\noperator_schema_changes = 0\n", true, ""},
        {"[system]\nallow_set_time = maybe\n", false, "[system] allow_set_time = \"maybe\" must be true or false"},
        {"[system]\noperator_schema_changes =\n", false,
         "[system] operator_schema_changes = \"\" must be true or false"},
        {"[codepage]\nansi = CP1252\n", true, ""},
        {"[codepage]\nansi = CP99999\n", false, "[codepage] ansi = \"CP99999\" must be a code page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Settings s;
        const Loaded l = load(s, c.text);
        EXPECT_EQ(l.ok, c.ok) << l.error;
        if (!c.ok) {
            EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
        }
    }
}

// A name without its row is a programming error wherever it is given at run
// time (the names the program itself uses are checked while it is built).
TEST(Settings, NameWithoutItsRowIsAProgrammingError) {
    Settings s;
    EXPECT_THROW(s.setTimingMs("no_such_wait", 1), std::invalid_argument);
    EXPECT_THROW(s.setLimit("accept_delay", 1), std::invalid_argument);  // a [timing] name
    EXPECT_THROW(s.value(SettingSection::Limits, "max_notices"), std::invalid_argument);
    s.setTimingMs("ACCEPT_DELAY", 7);
    EXPECT_EQ(s.timingMs("accept_delay"), 7);
    s.reset();
    EXPECT_EQ(s.timingMs("accept_delay"), 5000);
}

// The README's [timing] and [limits] tables give each setting's default and
// range: they list exactly the table's settings, with the same figures.
TEST(Settings, ReadmeTablesMatchTheSettingsTable) {
    std::ifstream readme(std::string(ORVA_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme) << "README.md not found";
    const std::regex heading(R"(^### `\[(\w+)\]`)");
    const std::regex row(R"(^\| `(\w+)` \| (\d+)[^|]*\| (\d+) to (\d+)[^|]*\|)");
    // (section, name) -> (default, min, max)
    using Rows = std::map<std::pair<std::string, std::string>, std::vector<int64_t>>;
    Rows documented;
    std::string section, line;
    std::smatch m;
    while (std::getline(readme, line)) {
        if (std::regex_search(line, m, heading)) section = m[1];
        else if (line.rfind("## ", 0) == 0) section.clear();
        if ((section != "timing" && section != "limits") || line.rfind("| `", 0) != 0) continue;
        ASSERT_TRUE(std::regex_search(line, m, row)) << "a row without default and range: " << line;
        documented[{section, m[1].str()}] = {std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
    }
    Rows table;
    for (const NumericSetting& n : orva::kNumericSettings)
        table[{sectionOf(n), std::string(n.name)}] = {n.defaultValue, n.min, n.max};
    EXPECT_EQ(documented, table);
}

// A relative path means a place beside the settings file, wherever the
// program runs; an absolute one is taken as it is, and one not given keeps
// its default under the base directory.
TEST(Settings, RelativePathsAreTakenFromTheSettingsFilesFolder) {
    // "@" stands for the settings file's folder.
    struct Case {
        std::string paths;
        std::string logDir, gsmHelper, lockDir, controlSocket;
    } cases[] = {
        {"log_dir = logs\ngsm_helper = /opt/helper\nlock_dir = run/locks\n", "@/logs", "/opt/helper", "@/run/locks",
         "@/run/locks/orvaserver.ctl"},
        {"control_socket = ctl/orvaserver.ctl\n", "/srv/orva/LOGORVA", "/srv/orva/Tolmek.exe", "/srv/orva",
         "@/ctl/orvaserver.ctl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths);
        SettingsFile file("[paths]\n" + c.paths);
        const auto at = [&file](std::string p) { return p[0] == '@' ? file.dir.path() + p.substr(1) : p; };
        Settings s;
        s.baseDir = "/srv/orva";
        ASSERT_TRUE(s.load(file.path));
        EXPECT_EQ(s.logDirPath(), at(c.logDir));
        EXPECT_EQ(s.gsmHelperPath(), at(c.gsmHelper));
        EXPECT_EQ(s.lockDirPath(), at(c.lockDir));
        EXPECT_EQ(s.controlSocketPath(), at(c.controlSocket));
    }
}

TEST(Settings, DefaultsAndMissingFile) {
    Settings s;
    s.baseDir = "/srv/orva";
    std::string err;
    EXPECT_FALSE(s.load("/nonexistent/orva2.conf", &err));
    EXPECT_NE(err.find("cannot open"), std::string::npos);
    EXPECT_EQ(s.codepageAnsi, "CP1250");
    EXPECT_EQ(s.logDirPath(), "/srv/orva/LOGORVA");
    EXPECT_EQ(s.gsmHelperPath(), "/srv/orva/Tolmek.exe");
    EXPECT_FALSE(s.allowSetTime);
    EXPECT_FALSE(s.operatorSchemaChanges);
    EXPECT_EQ(s.controlSocketPath(), "/srv/orva/orvaserver.ctl");
}

// The serial names keep the spelling and order of the file; an empty device
// removes a name, and setting a name again keeps its first spelling and place.
TEST(Settings, SerialNamesInFileOrder) {
    TempDir dir;
    std::string path = dir.file("orva2.conf");
    writeFile(path, "[serial]\nCom7 = /dev/ttyUSB1\nCOM3 = /dev/ttyUSB0\ncom5 = /dev/ttyACM0\n");
    chmod(path.c_str(), 0600);
    Settings s;
    ASSERT_TRUE(s.load(path));
    using Ports = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(s.serialPorts(),
              (Ports{{"Com7", "/dev/ttyUSB1"}, {"COM3", "/dev/ttyUSB0"}, {"com5", "/dev/ttyACM0"}}));
    s.setSerialDevice("COM7", "/dev/ttyS1");
    s.setSerialDevice("com3", "");
    EXPECT_EQ(s.serialPorts(), (Ports{{"Com7", "/dev/ttyS1"}, {"com5", "/dev/ttyACM0"}}));
    EXPECT_EQ(s.serialDevice("COM3"), "");
}
