// The container's login checks and small workstation requests: versions,
// addresses, picture-device logins, ident reservation, the port, INFO and
// the serial port list.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <future>
#include <chrono>
#include <string>
#include <vector>

#include "Util/CException.h"
#include "support/ProgramLog.h"
#include "support/TestKontener.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"
#include "tests/app/ShellTestSupport.h"

using orva::test::ContainerTest;

namespace {

TEST(ClientVersion, OnlyFourNumbersOneOneZeroEight) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1.1.0.8", true},
        {"01.1.0.08", true},
        {"1.1.0.18", false},
        {"1.1.0", false},
        {"1.1.0.8.1", false},
        {"", false},
        {"1..0.8", false},
        {"+1.1.0.8", false},
        {" 1.1.0.8", false},
        {"1.1.0.8 ", false},
        {"1.1.x.8", false},
        {"9999999999.1.0.8", false},
        {"1.1.0.8.", false},
        {"-1.1.0.8", false},
    };
    for (const auto& [version, passes] : cases) {
        SCOPED_TRACE("version \"" + version + "\"");
        EXPECT_EQ(CKontener::checkClientVersion(ZTString(version)), passes);
    }
    // A long version is read only as far as the five parts it needs.
    std::string longVersion;
    while (longVersion.size() < 8000) longVersion += "1.";
    // The string ends in a digit, so it is refused for its count of parts, not for a trailing dot,
    // even with about four thousand parts.
    longVersion += "1";
    EXPECT_FALSE(CKontener::checkClientVersion(ZTString(longVersion)));
}

// stringTokenizer returns how many values it stored and fills no more slots than the capacity:
// "7.08.9.10.11" gives 7, 8, 9 and returns 3, not 5. Text without the separator yields one value.
TEST(ClientVersion, TokenizerStopsAtItsCapacity) {
    int values[3] = {-1, -1, -1};
    EXPECT_EQ(CKontener::stringTokenizer(values, 3, ZTString("7.08.9.10.11"), '.'), 3);
    EXPECT_EQ(values[0], 7);
    EXPECT_EQ(values[1], 8);
    EXPECT_EQ(values[2], 9);
    EXPECT_EQ(CKontener::stringTokenizer(values, 3, ZTString("123456789"), '.'), 1);
    EXPECT_EQ(values[0], 123456789);
    EXPECT_EQ(CKontener::stringTokenizer(values, 3, ZTString("1;2"), ';'), 2);
    // An empty part between two separators makes the whole call fail with -1.
    EXPECT_EQ(CKontener::stringTokenizer(values, 3, ZTString("1;;2"), ';'), -1);
}

// Builds an IPv4 peer from dotted text. The port stays zero from the value-initialisation, since
// the filter only looks at the address.
sockaddr_in address(const char* dotted) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

TEST_F(ContainerTest, AddressFilter) {
    struct Case {
        const char* rows;  // statements run before the check
        const char* peer;
        bool accepted;
    };
    const Case cases[] = {
        {"", "127.0.0.8", true},
        {"", "127.0.0.0", true},
        {"", "127.0.0.9", false},
        {"", "127.0.1.1", false},
        {"", "192.168.1.20", false},
        {"INSERT INTO IPAccept (a, b, c, d) VALUES ('*', '*', '*', '*');", "10.20.30.40", true},
        {"INSERT INTO IPAccept (a, b, c, d) VALUES ('192', '168', '1', '*');", "192.168.1.20", true},
        {"INSERT INTO IPAccept (a, b, c, d) VALUES ('192', '168', '1', '*');", "192.168.2.20", false},
        {"INSERT INTO IPAccept (a, b, c, d) VALUES ('192', '168', '1', '*');", "193.168.1.20", false},
        {"INSERT INTO IPAccept (a, b, c, d) VALUES ('10', '0', '0', '5');", "10.0.0.5", true},
        {"INSERT INTO IPAccept (a, b, c, d) VALUES ('10', '0', '0', '5');", "10.0.0.50", false},
        // A failed query refuses.
        {"DROP TABLE IPAccept;", "10.0.0.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rows) + " " + c.peer);
        // Each case starts from an empty table, so rows from an earlier case can't accept a later
        // peer.
        tdb->exec("DELETE FROM IPAccept;");
        if (*c.rows) tdb->exec(c.rows);
        sockaddr_in peer = address(c.peer);
        EXPECT_EQ(kontener->isAcceptIP(&peer), c.accepted);
        // The DROP case removes the table, so it is created again with its five columns for every
        // case after it.
        if (std::string(c.rows).rfind("DROP", 0) == 0)
            tdb->exec("CREATE TABLE IPAccept (a TEXT, b TEXT, c TEXT, d TEXT, opis TEXT);");
    }
}

// A login is accepted only when login, password and duv_id match one row whose ident is not 0. The
// doubled quote in the SQL stores p'w, which the caller passes as it is. The last call puts
// quote-laden text in every argument and must still be refused.
TEST_F(ContainerTest, PictureDeviceLogin) {
    tdb->exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('D1', 5, 'cam', 'p''w');"
              "INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('D2', 0, 'cam2', 'pw');");
    EXPECT_TRUE(kontener->isCorrectLoginDUV("cam", "p'w", "D1"));
    EXPECT_FALSE(kontener->isCorrectLoginDUV("cam", "pw", "D1"));
    EXPECT_FALSE(kontener->isCorrectLoginDUV("cam", "p'w", "D2"));
    EXPECT_FALSE(kontener->isCorrectLoginDUV("cam2", "pw", "D2"));  // ident 0
    EXPECT_FALSE(kontener->isCorrectLoginDUV("cam' OR '1'='1", "x' OR '1'='1", "D1' OR '1'='1"));
}

// The reservation, from the edge cases of the ident search.
TEST_F(ContainerTest, ReservedIdents) {
    struct Case {
        const char* name;
        std::vector<int> present;
        int start;
        int count;
        std::vector<int> expected;  // empty: none
    };
    // From 14 the result jumps over 16, and a window must be free idents in a row: with 2 taken,
    // start 1 gives 3, 4, 5, not 1, 3, 4. 65535 is the highest ident, so start 65534 with count 3
    // has no room. With 65533 taken, no window from 65531 fits. A count of 0 or below, or a
    // negative start, gives nullptr.
    const Case cases[] = {
        {"empty table", {}, 1, 3, {1, 2, 3}},
        {"skips the hex zero", {}, 14, 3, {14, 15, 17}},
        {"moves past an existing ident", {2}, 1, 3, {3, 4, 5}},
        {"start above the room", {}, 65536 - 2, 3, {}},
        {"last possible window", {}, 65533, 3, {65533, 65534, 65535}},
        {"no room left below the limit", {65533}, 65531, 3, {}},
        {"count 0", {}, 1, 0, {}},
        {"count -1", {}, 1, -1, {}},
        {"start -1", {}, -1, 3, {}},
        {"one", {1, 2}, 1, 1, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdb->exec("DELETE FROM Stacje;");
        for (int ident : c.present)
            tdb->exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (?, 9, 1);", {std::to_string(ident)});
        // The returned array is owned by the test. Both it and nullptr are compared directly.
        std::unique_ptr<int[]> idents(kontener->reservedIdent(c.start, c.count, 42));
        // The row count is taken right after the call: a refusal must insert nothing, and a
        // success exactly count rows.
        const std::string rowsAfter = tdb->scalar("SELECT count(*) FROM Stacje;");
        if (c.expected.empty()) {
            EXPECT_EQ(idents, nullptr);
            EXPECT_EQ(rowsAfter, std::to_string(c.present.size()));
            continue;
        }
        ASSERT_NE(idents, nullptr);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(idents[i], c.expected[i]);
            // Each reserved row carries the given abonent_id 42, typ 2 and confirm 0, unlike the
            // rows placed beforehand with typ 1.
            EXPECT_EQ(tdb->query("SELECT abonent_id, typ, confirm FROM Stacje WHERE ident=?;",
                                 {std::to_string(c.expected[i])}),
                      (std::vector<std::vector<std::string>>{{"42", "2", "0"}}));
        }
        EXPECT_EQ(rowsAfter, std::to_string(c.present.size() + c.expected.size()));
    }
}

// The trigger aborts the insert of ident 3, the third of the window 1..3. The call must return
// nullptr and leave no rows for idents 1 and 2 either.
TEST_F(ContainerTest, ReservationIsAllOrNothing) {
    tdb->exec("CREATE TRIGGER refuse_third BEFORE INSERT ON Stacje WHEN NEW.ident = 3 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(kontener->reservedIdent(1, 3, 42), nullptr);
    EXPECT_EQ(tdb->scalar("SELECT count(*) FROM Stacje;"), "0");
    // The database lock was released on the way out.
    std::unique_ptr<int[]> two(kontener->reservedIdent(1, 2, 42));
    ASSERT_NE(two, nullptr);
    // The second element being 2 shows the window again starts at 1, so the earlier rows for 1 and
    // 2 were really undone.
    EXPECT_EQ(two[1], 2);
}

// The port comes from the config row 'port', 3000 in the test setup. 0, 65536, a negative or
// non-numeric value, an empty value and a missing row all throw CException. 65535 is the highest
// value accepted.
TEST_F(ContainerTest, WorkstationPort) {
    EXPECT_EQ(kontener->getTCPPort(), 3000);
    const std::vector<std::string> bad = {"0", "65536", "-5", "abc", ""};
    for (const std::string& value : bad) {
        SCOPED_TRACE(value);
        tdb->exec("UPDATE config SET value=? WHERE name='port';", {value});
        EXPECT_THROW(kontener->getTCPPort(), CException);
    }
    tdb->exec("UPDATE config SET value='65535' WHERE name='port';");
    EXPECT_EQ(kontener->getTCPPort(), 65535);
    tdb->exec("DELETE FROM config WHERE name='port';");
    EXPECT_THROW(kontener->getTCPPort(), CException);
}

TEST_F(ContainerTest, InfoReply) {
    // The reply is framed by "##" and "||$$", as the serial port list below is.
    EXPECT_EQ(kontener->getInfoOrva().str(), "##0/100||$$");
}

// A fake /sys/class/tty: each device a folder, with a "device" entry when a
// real port stands behind it and a "type" file for the 8250 ports.
class SerialTree {
public:
    // Creates the device folder, adds a "device" folder when asked, and writes the type followed
    // by a newline, as a sysfs file reads.
    void add(const std::string& name, bool device, const char* type = nullptr) {
        const std::filesystem::path entry = std::filesystem::path(dir.path()) / name;
        std::filesystem::create_directories(entry);
        if (device) std::filesystem::create_directories(entry / "device");
        if (type) orva::test::writeFile((entry / "type").string(), std::string(type) + "\n");
    }
    std::string root() const { return dir.path(); }

private:
    // Each SerialTree has its own temporary folder, so the trees in one test share no entries.
    orva::test::TempDir dir;
};

// Mapped names come first: COM3, because ttyUSB0 is there, while COM9 is left out because ttyUSB7
// has no folder. Then come devices with a "device" entry as /dev paths, without ttyUSB0, which
// COM3 already stands for. tty1 and ptmx have no device entry, and ttyS1 is dropped for its type 0
// while ttyS0 with type 4 stays.
TEST(SerialPorts, MappedNamesThenUnmappedDevices) {
    orva::Settings& s = orva::Settings::get();
    s.setSerialDevice("COM3", "/dev/ttyUSB0");
    s.setSerialDevice("COM9", "/dev/ttyUSB7");  // its device is not there
    SerialTree tree;
    tree.add("ttyUSB0", true);
    tree.add("ttyACM0", true);
    tree.add("tty1", false);         // a console: no device
    tree.add("ttyS0", true, "4");    // a real UART
    tree.add("ttyS1", true, "0");    // an unused 8250 slot
    tree.add("ptmx", false);
    EXPECT_EQ(CKontener::getAllSerialComm(tree.root()).str(), "##COM3||/dev/ttyACM0||/dev/ttyS0||$$");
    // The mappings live in the process-wide Settings, so they are set back to empty before the
    // test ends to keep other tests unaffected.
    s.setSerialDevice("COM3", "");
    s.setSerialDevice("COM9", "");
}

TEST(SerialPorts, TheIssueTree) {
    orva::Settings::get().setSerialDevice("COM3", "/dev/ttyUSB0");
    SerialTree tree;
    tree.add("ttyUSB0", true);
    tree.add("ttyACM0", true);
    EXPECT_EQ(CKontener::getAllSerialComm(tree.root()).str(), "##COM3||/dev/ttyACM0||$$");
    orva::Settings::get().setSerialDevice("COM3", "");
}

TEST(SerialPorts, NoPortsGiveAnEmptyText) {
    SerialTree empty;
    // With no qualifying port the reply is an empty text, not an empty frame, and a root that
    // doesn't exist gives the same rather than an exception.
    EXPECT_EQ(CKontener::getAllSerialComm(empty.root()).str(), "");
    SerialTree consoles;
    consoles.add("tty0", false);
    consoles.add("ttyS3", true, "0");
    EXPECT_EQ(CKontener::getAllSerialComm(consoles.root()).str(), "");
    EXPECT_EQ(CKontener::getAllSerialComm(empty.root() + "/missing").str(), "");
}

// Every test here starts with operator anna, password pw, rights 6.
class OperatorLogin : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        tdb->exec("INSERT INTO Pracownik (imie, password, upr, status) VALUES ('anna', 'pw', 6, 3)");
    }
};

// isCorrectLogin returns 1 on a match and 0 on a wrong password. Given a connection, it also
// copies the rights and the login onto it. Once a connection holds the login, every other caller
// gets 2.
TEST_F(OperatorLogin, RightsOnlyForAGivenConnection) {
    EXPECT_EQ(kontener->isCorrectLogin("anna", "pw", nullptr), 1);
    EXPECT_EQ(kontener->isCorrectLogin("anna", "wrong", nullptr), 0);
    CClient* mine = kontener->addClient("");
    EXPECT_EQ(kontener->isCorrectLogin("anna", "pw", mine), 1);
    EXPECT_EQ(mine->getUprawnienia(), 6);
    EXPECT_EQ(mine->getLogin().str(), "anna");
    // Now in use: 2 for anyone else, whatever the password.
    EXPECT_EQ(kontener->isCorrectLogin("anna", "wrong", nullptr), 2);
    EXPECT_EQ(kontener->isCorrectLogin("anna", "pw", kontener->addClient("")), 2);
}

// The look-up waits for a busy database without holding the workstation
// list, and a connection that takes the login meanwhile wins it.
TEST_F(OperatorLogin, ThreadedLookupLeavesTheListFreeAndChecksAgain) {
    CClient* mine = kontener->addClient("", 0);
    CClient* other = kontener->addClient("");
    // The test holds the database lock, so the look-up has to wait. A lock count of 2 means the
    // test's hold plus the waiting look-up, polled for up to 2000 × 5 ms = 10 s.
    db.lock();
    auto login = std::async(std::launch::async, [&] { return kontener->isCorrectLogin("anna", "pw", mine); });
    // The look-up waits for the database lock once it counts as a waiter.
    for (int i = 0; i < 2000 && db.getCountLock() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(db.getCountLock(), 2);
    // This takes the workstation list's lock and gives the login to another connection. If the
    // waiting look-up held the list, the 10-second wait would time out and listFree would be
    // false.
    auto takeOver = std::async(std::launch::async, [&] {
        std::lock_guard<ArrayList> list(*kontener->getArrayClient());
        other->setLogin("anna");
    });
    const bool listFree = takeOver.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The database is released before the checks, so the look-up finishes whichever way the race
    // went.
    db.unlock();
    EXPECT_TRUE(listFree);
    // After the wait the look-up checks again, finds anna held by the other connection and returns
    // 2. It leaves this connection with no login and rights 0.
    EXPECT_EQ(login.get(), 2);
    EXPECT_EQ(mine->getLogin().str(), "");
    EXPECT_EQ(mine->getUprawnienia(), 0);
}

TEST_F(OperatorLogin, UnknownLoginRecordTypeStillStoresAServerEvent) {
    const std::string before = tdb->scalar("SELECT count(*) FROM Zdarzenie");
    kontener->insertLogin(9, "anna", Date(ZTString("now")));
    // Record type 9 is not one the login handling names, yet exactly one Zdarzenie row is still
    // added.
    EXPECT_EQ(std::stoi(tdb->scalar("SELECT count(*) FROM Zdarzenie")), std::stoi(before) + 1);
}

// Logins and passwords are compared in the installation's code page
// (CP1250), in which a workstation sends them; the exit check of orvactl and
// the tray brings them in UTF-8. An operator an older orva-installer stored
// in UTF-8 is found by either and converted once, with a log line.
TEST_F(OperatorLogin, NationalLettersInTheCodePageAndOperatorsStoredInUtf8) {
    const std::string jozef = "J\xF3zef", zolw = "\xAF\xF3\xB3w-12";  // "Józef", "Żółw-12" in CP1250
    tdb->exec("INSERT INTO Pracownik (imie, password, upr) VALUES (?, ?, 2)", {jozef, zolw});
    // The shell backend works on the same database, so both look-ups see the same Pracownik rows.
    shelltest::TestServerBackend shell(&db);
    EXPECT_EQ(kontener->isCorrectLogin(jozef.c_str(), zolw.c_str(), nullptr), 1);
    EXPECT_TRUE(shell.loginExists("J\xC3\xB3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-12"));
    EXPECT_FALSE(shell.loginExists("J\xC3\xB3zef", "\xC5\xBB\xC3\xB3\xC5\x82w-13"));
    EXPECT_FALSE(shell.loginExists(jozef, zolw));  // code-page bytes are no UTF-8

    // "Gość" / "Wąż-2" and "Łucja" / "Ćma-3", as an older orva-installer
    // stored them: in UTF-8.
    const std::string gosc8 = "Go\xC5\x9B\xC4\x87", waz8 = "W\xC4\x85\xC5\xBC-2";
    const std::string lucja8 = "\xC5\x81ucja", cma8 = "\xC4\x86ma-3";
    tdb->exec("INSERT INTO Pracownik (imie, password, upr) VALUES (?, ?, 2), (?, ?, 2)", {gosc8, waz8, lucja8, cma8});
    // The same two operators' names and passwords, in the code page, as a workstation sends them.
    const std::string gosc = "Go\x9C\xE6", waz = "W\xB9\xBF-2", lucja = "\xA3ucja", cma = "\xC6ma-3";
    const auto stored = [&](const std::string& login) {
        // The password is read back as hex, so the stored bytes are compared exactly, whatever
        // their encoding.
        return tdb->scalar("SELECT hex(password) FROM Pracownik WHERE imie=?", {login});
    };
    orva::test::ProgramLogCapture log;
    // From a workstation, in the code page.
    EXPECT_EQ(kontener->isCorrectLogin(gosc.c_str(), waz.c_str(), nullptr), 1);
    // After the workstation's login, the row is found under the code-page name with a code-page
    // password. The UTF-8 name no longer finds a row, so the row was converted rather than copied.
    EXPECT_EQ(stored(gosc), "57B9BF2D32");
    EXPECT_EQ(stored(gosc8), "");
    // From the exit check, in UTF-8.
    EXPECT_TRUE(shell.loginExists(lucja8, cma8));
    EXPECT_EQ(stored(lucja), "C66D612D33");
    // Converted once: found as any other from then on, by both.
    EXPECT_EQ(kontener->isCorrectLogin(lucja.c_str(), cma.c_str(), nullptr), 1);
    EXPECT_TRUE(shell.loginExists(gosc8, waz8));
    // A wrong password is still refused after the conversion.
    EXPECT_EQ(kontener->isCorrectLogin(gosc.c_str(), "W\xB9\xBF-3", nullptr), 0);
    int converted = 0;
    for (const std::string& line : log.records())
        converted += line.find("login and password stored in UTF-8, converted to CP1250") != std::string::npos;
    // One log line per operator converted: the two stored in UTF-8. None comes for the operator
    // stored in the code page from the start, nor for the later look-ups.
    EXPECT_EQ(converted, 2);
}

TEST_F(OperatorLogin, UserListIsTraced) {
    orva::test::ProgramLogCapture log;
    kontener->addClient("anna");
    // The reply text is logged after "USERS - text: " in full, so a log line must contain it
    // exactly.
    const std::string text = kontener->getUserOrva().str();
    bool traced = false;
    for (const std::string& line : log.records()) traced |= line.find("USERS - text: " + text) != std::string::npos;
    EXPECT_TRUE(traced) << text;
}

}  // namespace
