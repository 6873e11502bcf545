#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Settings.h"
#include "support/TestEnv.h"

using orva::Settings;
using orva::test::TempDir;
using orva::test::writeFile;

TEST(Settings, ReadsEverySection) {
    TempDir dir;
    std::string path = dir.file("orva2.conf");
    writeFile(path,
              "[keys]\ndatabase = dbkey12345\nlanguage = langkey\nlog = logkey\nlink = linkkey\nupdate = upd\n"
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
    EXPECT_EQ(s.keyUpdate, "upd");
    EXPECT_EQ(s.codepageAnsi, "CP1252");
    EXPECT_EQ(s.logDirPath(), "/var/log/orva");
    EXPECT_EQ(s.gsmHelperPath(), "/opt/helper");
    EXPECT_EQ(s.lockDirPath(), "/run/orva");
    // Port names are matched without regard to case.
    EXPECT_EQ(s.serialDevice("com3"), "/dev/ttyUSB0");
    EXPECT_EQ(s.serialDevice("COM4"), "");
    EXPECT_EQ(s.timingMs("db_backoff_step", 50), 5);
    EXPECT_EQ(s.timingMs("unknown", 77), 77);
    EXPECT_EQ(s.limit("MAX_NOTICE_BYTES", 1000), 12);
    EXPECT_EQ(s.limit("max_resends", 10), 10);
    // Setting names are matched without regard to case, however spelled.
    EXPECT_EQ(s.limit("line_requests", 1), 7);
    EXPECT_EQ(s.limit("LINE_requests", 1), 7);
    EXPECT_EQ(s.controlSocketPath(), "/run/orva/ctl");
    EXPECT_TRUE(s.allowSetTime);
    EXPECT_TRUE(s.operatorSchemaChanges);
}

// The old notice cap counted notices; a file that still names it is told so
// once, and the cap in bytes keeps its default.
TEST(Settings, OldNoticeCapGetsOneWarning) {
    TempDir dir;
    std::string path = dir.file("orva2.conf");
    writeFile(path, "[limits]\nmax_notices = 12\n");
    chmod(path.c_str(), 0600);
    Settings s;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.load(path));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: settings file " + path +
                       " names [limits] max_notices, which is no longer read; the notice cap is max_notice_bytes\n");
    EXPECT_EQ(s.limit("max_notice_bytes", 16 << 20), 16 << 20);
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
