// The tray in its own process: the real server on a virtual display starts
// `orva-tray`; the display dies with the tray on it, and the server serves
// on. A build without GTK 3 has no tray program and reports the test skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "support/DuvDevice.h"
#include "support/ServerProcess.h"
#include "support/VirtualDisplay.h"
#include "support/WorkstationClient.h"

namespace orva::test {
namespace {

constexpr int kPictureDevicePort = 3010;

// DISPLAY for the programs started while it lives.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& name) {
        const char* old = std::getenv("DISPLAY");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~DisplayVariable() {
        if (had_)
            setenv("DISPLAY", old_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

private:
    bool had_ = false;
    std::string old_;
};

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether the process has ended (gone, or a zombie waiting to be reaped).
bool ended(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A display of the test's own, and the server started on it with its tray shown.
class TrayProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pathExists(ServerProcess::buildProgram("orva-tray"))) GTEST_SKIP() << "built without GTK 3: no tray";
        std::string why;
        if (!display.start(&why, false, false)) GTEST_SKIP() << why;
    }

    // Callers ASSERT_TRUE it: a server that did not start ends the test.
    [[nodiscard]] ::testing::AssertionResult startServer() {
        {
            DisplayVariable variable(display.name());
            server = std::make_unique<ServerProcess>(inst);
        }
        return server->started({"Tray shown on " + display.name()});
    }

    VirtualDisplay display;
    TestInstallation inst;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(TrayProcess, LosingTheDisplayEndsOnlyTheTray) {
    inst.exec("INSERT INTO Pracownik (imie, password, upr) VALUES ('op1', 'secret1', 1)");
    inst.exec("INSERT INTO Abonent (number, active, imie) VALUES ('18979', 'true', 'sub')");
    inst.exec("INSERT INTO Stacje (ident, abonent_id, typ) VALUES (18979, (SELECT max(abonent_id) FROM Abonent), 1)");
    inst.exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES ('CAM00001', 18979, 'cam1', 'pw1')");
    inst.exec("INSERT INTO DUV_def (duv_id, input, Q, XYZ, SS, CCC, active) "
              "VALUES ('CAM00001', '3', '1', '130', '01', '005', 'true')");

    ASSERT_TRUE(startServer());

    display.stop();
    ASSERT_TRUE(server->waitFor("Tray ended")) << server->output();
    EXPECT_TRUE(server->running());

    WorkstationClient ws({.port = inst.port()});
    ws.connect();
    EXPECT_EQ(ws.open("op1", "secret1"), "#OK");

    DuvDevice device(kPictureDevicePort);
    const std::vector<std::string> login = device.login("CAM00001", "cam1", "pw1");
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login.back(), "#OK");
    const std::string before = inst.scalar("SELECT count(*) FROM Zdarzenie WHERE ident = 18979");
    EXPECT_EQ(device.input("CAM00001", 5, 3), "#OK");
    EXPECT_TRUE(eventually([&] { return inst.scalar("SELECT count(*) FROM Zdarzenie WHERE ident = 18979") != before; }))
        << server->output();

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
    // The tray's end was logged once and it was not started again.
    const std::string out = server->output();
    EXPECT_EQ(out.find("Tray ended", out.find("Tray ended") + 1), std::string::npos);
    EXPECT_EQ(out.find("Tray started", out.find("Tray started") + 1), std::string::npos);
}

// Even a server killed outright takes its tray with it.
TEST_F(TrayProcess, TheTrayEndsWithTheServer) {
    ASSERT_TRUE(startServer());
    const std::string out = server->output();
    const std::string started = "Tray started, process ";
    const pid_t tray = std::atoi(out.c_str() + out.find(started) + started.size());
    ASSERT_GT(tray, 0);
    EXPECT_FALSE(ended(tray));
    server->signal(SIGKILL);
    server->wait();
    EXPECT_TRUE(eventually([&] { return ended(tray); })) << "tray process " << tray << " still runs";
}

}  // namespace
}  // namespace orva::test
