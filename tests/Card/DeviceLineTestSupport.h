#pragma once
// Fixture of the single-device lines (GSM module, modem, Visonic, KELTA):
// the receiver line fixture with the device lines' own waits shortened, a
// scripted device mapped as the line's port, and the line built and started
// as the registry does it. Passes are counted by the lines, not timed.
#include <memory>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "DataBase/QueryRows.h"
#include "DataBase/SQLStatement.h"
#include "LineTestSupport.h"

namespace linetest {

class DeviceLineTest : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        for (const Wait& w : kShortWaits) waits.push_back(std::make_unique<ScopedTiming>(w.name, 1, w.defaultMs));
        for (const Wait& w : kReadPolls) waits.push_back(std::make_unique<ScopedTiming>(w.name, 20, w.defaultMs));
        dev.mapAs(kPort);
    }
    void TearDown() override {
        for (char** t : tables) db.FreeTable(t);
        // Last set, first put back: a wait set twice ends at its default.
        while (!waits.empty()) waits.pop_back();
        LineTest::TearDown();
    }
    // A test's own waits over the fixture's short ones (call after SetUp).
    void overrideWaits(std::initializer_list<std::pair<const char*, int64_t>> own) {
        for (const auto& [name, ms] : own) waits.push_back(std::make_unique<ScopedTiming>(name, ms));
    }

    // initCards under the port lock, as the registry runs it.
    static bool init(OrvaComm& line, bool find, CClient* asking = nullptr) {
        OrvaComm::PortHold hold(&line);
        return line.initCards(find, asking);
    }
    // A line of the port's configuration rows (one card row of the kind at
    // address 0), initialised; the expectation is that it was kept.
    template <typename Line>
    std::unique_ptr<Line> configuredLine(int kind, int ring = 1, int failure = 0, const char* port = kPort) {
        addCardRow(0, kind, port, false, failure);
        tdb->exec("UPDATE config SET ring = ? WHERE name = 'card' AND serial = ?", {std::to_string(ring), port});
        auto line = std::make_unique<Line>(portRows(port), registry());
        EXPECT_TRUE(init(*line, false));
        return line;
    }
    // Such a line against the script started, until the events of `ident`
    // stored number `times`; then the line is stopped.
    template <typename Line>
    void runUntilStored(int kind, int ident, int times) {
        auto line = configuredLine<Line>(kind);
        EXPECT_EQ(dev.finish(10000), "");
        EXPECT_TRUE(waitFor([&] { return stored(ident) == times; }));
        line.reset();
    }
    // The events stored of `ident`.
    int stored(int ident) { return count("SELECT count(*) FROM Zdarzenie WHERE ident=" + std::to_string(ident)); }
    // The port's rows as the registry hands them to a line; freed by the fixture.
    DataBase::ResultStruct portRows(const char* port = kPort) {
        DataBase::ResultStruct rows;
        db.getTable(SQLStatement("SELECT * FROM config WHERE name='card' AND serial='%s';", {ZTString(port)}), &rows);
        tables.push_back(rows.result);
        return rows;
    }
    // A count through the server's own connection, which the lines write
    // on at the same time (a second connection would find it locked); -1
    // when the query failed.
    int count(const std::string& sql) {
        QueryRows rows(&db, sql.c_str());
        return rows.size() == 1 ? std::stoi(rows.text(0, 0).str()) : -1;
    }
    // How often `bytes` occur in what the device received.
    int received(const std::string& bytes) const { return occurrences(dev.received(), bytes); }

public:
    static int occurrences(const std::string& all, const std::string& bytes) {
        int n = 0;
        for (size_t at = all.find(bytes); at != std::string::npos; at = all.find(bytes, at + 1)) ++n;
        return n;
    }

protected:

    static constexpr const char* kPort = "COM12";
    // The lines' waits with their defaults (put back after the test).
    struct Wait {
        const char* name;
        int64_t defaultMs;
    };
    static constexpr Wait kShortWaits[] = {
        {"gsm_pass_pause", 250},     {"gsm_settle_pause", 1000},   {"gsm_sms_send_pause", 100},
        {"gsm_restart_pause", 10000}, {"gsm_id_pause", 100},        {"gsm_sms_pause", 2000},
        {"modem_pass_pause", 50},    {"modem_quiet_pause", 300},   {"modem_hangup_pause", 3000},
        {"modem_ring_show", 300},    {"modem_reset_pause", 5000},  {"modem_init_pause", 500},
        {"visonic_pass_pause", 250}, {"visonic_quiet_pause", 1000}, {"visonic_short_pause", 300},
        {"kelta_pass_pause", 250},   {"serial_clear_step", 50},
    };
    // The pause between empty reads: a read gives up after six of them.
    static constexpr Wait kReadPolls[] = {
        {"gsm_read_poll", 300}, {"modem_read_poll", 1000}, {"visonic_read_poll", 300}, {"kelta_read_poll", 300}};

    FakeSerialDevice dev;
    std::vector<std::unique_ptr<ScopedTiming>> waits;
    std::vector<char**> tables;
};

}  // namespace linetest
