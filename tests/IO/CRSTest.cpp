#include "IO/CRS.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "IO/SerialTestUtil.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "Util/Thread.h"
#include "support/ClockStepper.h"
#include "support/FakeSerialDevice.h"
#include "support/ScopedTiming.h"
#include "support/TestEnv.h"

using orva::test::bytesOf;
using orva::test::ClockStepper;
using orva::test::failureOf;
using orva::test::FakeSerialDevice;
using orva::test::sendVisible;
using orva::test::textOf;

namespace {

constexpr int kPollMs = 7;  // the port's pause after an empty poll in these tests

// A port opened on a fresh fake device under the name "COM7".
class SerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        dev.mapAs("COM7");
        port.setMode(CRS::GSM);
        port.setTimeOut(kPollMs);
        ASSERT_TRUE(port.open("COM7"));
    }
    void TearDown() override {
        orva::Clock::setReal();
    }

    FakeSerialDevice dev;
    CRS port;
};

// ---- reading: the empty-poll rule ----

using CRSThreaded = SerialPort;

struct PollCase {
    const char* what;
    std::set<int64_t> byteBeforeSleepEnds;  // the device sends one byte during these pauses
    int readCount;
    bool timesOut;
    int64_t sleeps;
};

TEST_F(CRSThreaded, SixEmptyPollsInARowTimeOut) {
    const PollCase cases[] = {
        {"six empty polls", {}, 1, true, 6},
        {"five empty, a byte, five more", {5, 10}, 2, false, 10},
        {"a byte after the sixth pause is too late", {6}, 1, true, 6},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string got;
        std::string failure;
        {
            ClockStepper stepper([&](int64_t n) {
                if (c.byteBeforeSleepEnds.count(n)) {
                    ASSERT_TRUE(sendVisible(dev, port, "x"));
                }
            });
            failure = failureOf<CommException>([&] { got = textOf(port.read(c.readCount)); });
            EXPECT_EQ(stepper.sleeps(), c.sleeps);
            EXPECT_EQ(stepper.sleptMs(), c.sleeps * kPollMs) << "every empty poll pauses for the time-out";
        }
        if (c.timesOut) {
            EXPECT_EQ(failure, "Comm timeout");
        } else {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(got, std::string(static_cast<size_t>(c.readCount), 'x'));
        }
        port.clear_in();
    }
}

TEST_F(SerialPort, ReadsBytesThatAreAlreadyWaitingWithoutPausing) {
    ASSERT_TRUE(sendVisible(dev, port, "\r\nA\x11\x13\x03\xff"));
    orva::Clock::setManual(0);
    // Raw line: CR, LF, XON/XOFF, ^C and 0xFF come through unchanged.
    EXPECT_EQ(textOf(port.read(7)), std::string("\r\nA\x11\x13\x03\xff"));
    EXPECT_EQ(orva::Clock::sleepCount(), 0);
}

// Noise inside an answer: the bytes it names are dropped where they come
// (also after the first n came, when they were among them), left out of the
// answer's capture and counted; past the bound the read fails as a time-out.
TEST_F(SerialPort, ReadSkippingDropsTheNoiseInsideAnAnswer) {
    auto high = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    struct Case {
        const char* what;
        std::string input;
        int n;
        size_t bound;
        const char* read;  // nullptr: the read fails
        const char* left;
    } cases[] = {
        {"no noise", "d2015", 3, 4, "d20", "15"},
        {"noise inside", "d\x85\xfe" "20" "\x90" "15", 4, 4, "d201", "5"},
        {"noise at the end is left", "d20\x85", 3, 4, "d20", "\x85"},
        {"as much noise as the bound", "\x81\x82\x83\x84" "d20", 3, 4, "d20", ""},
        {"more noise than the bound", "\x81\x82\x83\x84\x85" "d20", 3, 4, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sendVisible(dev, port, c.input));
        port.startCapture();
        std::string got;
        const std::string failure = failureOf<CommException>([&] { got = textOf(port.readSkipping(c.n, high, c.bound)); });
        const std::string captured = port.takeCapture();
        if (!c.read) {
            EXPECT_EQ(failure, "Comm timeout");
        } else {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(got, c.read);
            EXPECT_EQ(captured, c.read);
            EXPECT_EQ(port.queue_in(), static_cast<int>(std::string(c.left).size()));
            if (*c.left) {
                EXPECT_EQ(textOf(port.read(static_cast<int>(std::string(c.left).size()))), c.left);
            }
        }
        port.clear_in();
    }
}

TEST_F(SerialPort, ReadLineEndsAtCrLfOnly) {
    struct Case {
        const char* input;
        const char* line;
    } cases[] = {
        {"A\r\n", "A\r\n"},
        {"\nA\r\n", "\nA\r\n"},
        {"\r\r\n", "\r\r\n"},
        {"A\rB\nC\r\nrest", "A\rB\nC\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_TRUE(sendVisible(dev, port, c.input));
        EXPECT_EQ(textOf(port.readLine()), c.line);
        port.clear_in();
    }
}

TEST_F(SerialPort, ReadLineIsBoundedAt1024Bytes) {
    std::string longest = std::string(1022, 'a') + "\r\n";
    ASSERT_TRUE(sendVisible(dev, port, longest));
    EXPECT_EQ(textOf(port.readLine()), longest);

    ASSERT_TRUE(sendVisible(dev, port, std::string(1025, 'b') + "\r\n"));
    EXPECT_EQ(failureOf<CommException>([&] { port.readLine(); }), "Read terminated max len");
}

// ---- writing ----

TEST(SerialPortClosed, WriteOnAPortThatIsNotOpenReportsFailure) {
    CRS never;
    EXPECT_FALSE(never.write(bytesOf("AB")));
    EXPECT_FALSE(never.close());
    EXPECT_EQ(never.getName().str(), "---");

    CRS failed;
    EXPECT_FALSE(failed.open("COM99"));
    EXPECT_FALSE(failed.write(bytesOf("AB")));
    EXPECT_FALSE(failed.close());
    EXPECT_EQ(failed.getName().str(), "COM99");
    orva::Clock::setManual(0);
    EXPECT_EQ(failureOf<CommException>([&] { failed.read(1); }), "Comm timeout");
    orva::Clock::setReal();
}

TEST_F(SerialPort, WriteSendsTheBytesUnchanged) {
    std::string data("\x01SUS\r\n\x11\x13\xff", 9);
    EXPECT_TRUE(port.write(bytesOf(data)));
    EXPECT_TRUE(port.write(ByteArray()));
    EXPECT_EQ(dev.readBytes(data.size()), data);
}

TEST(CRSWriteThreaded, ConfirmedWriteSucceedsOnTheAckOrAnEchoOfTheDataHead) {
    struct Case {
        const char* what;
        std::string data, ack, answer;
    } cases[] = {
        {"acknowledgement", "\x01STT", "OK", "OK"},
        {"echo of the whole data", "\x01STT", "\x01STT", "\x01STT"},
        {"echo of the data head", "\x01STT", "\x01S", "\x01S"},
        {"empty acknowledgement", "\x01!", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSerialDevice dev;
        dev.mapAs("COM5");
        CRS port;
        port.setTimeOut(kPollMs);
        ASSERT_TRUE(port.open("COM5"));
        ASSERT_TRUE(sendVisible(dev, port, "stale"));  // cleared before the data goes out
        dev.expect(c.data).answer(c.answer).start();
        EXPECT_TRUE(port.write(bytesOf(c.data), bytesOf(c.ack)));
        EXPECT_EQ(dev.finish(), "");
        EXPECT_EQ(port.queue_in(), 0);
    }
}

// Three failed attempts, of either kind, end the confirmed write. The device's
// answers arrive during chosen pauses: an attempt that times out takes 100
// answer waits and 6 empty polls, so pause 107 is the first of attempt 2.
TEST_F(CRSThreaded, ConfirmedWriteFailsOnTheThirdFailureOfEitherKind) {
    struct Case {
        const char* what;
        std::string data, ack;
        std::map<int64_t, std::string> answers;  // by pause number
        std::string failure;
        int written;
    } cases[] = {
        {"silent device", "\x01STT", "OK", {}, "Comm timeout", 1},
        {"three wrong answers", "\x01STT", "OK", {{1, "NONONO"}}, "Niewlasciwe potwierdzenie danych przez urzadzenie RS: ", 1},
        {"wrong, wrong, silent", "\x01STT", "OK", {{1, "NONO"}}, "Comm timeout", 1},
        {"silent, wrong, wrong", "\x01STT", "OK", {{107, "NONO"}}, "Niewlasciwe potwierdzenie danych przez urzadzenie RS: ", 1},
        {"wrong, silent, silent", "\x01STT", "OK", {{1, "NO"}}, "Comm timeout", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string failure;
        {
            ClockStepper stepper([&](int64_t n) {
                auto it = c.answers.find(n);
                if (it != c.answers.end()) {
                    ASSERT_TRUE(sendVisible(dev, port, it->second));
                }
            });
            failure = failureOf<OrvaException>([&] { port.write(bytesOf(c.data), bytesOf(c.ack)); });
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(dev.readFor(50), c.data) << "the data goes out once, never again";
        port.clear_in();
    }
}

TEST_F(CRSThreaded, EchoWithALongerAckIsNoConfirmationAndClearsTheLine) {
    std::string failure;
    {
        ClockStepper stepper([&](int64_t n) {
            if (n == 1) {
                ASSERT_TRUE(sendVisible(dev, port, "\x01SUS" "\x01SUS"));
            }
        });
        failure = failureOf<OrvaException>([&] { port.write(bytesOf("\x01SUS"), bytesOf("\x01SUS!")); });
    }
    EXPECT_EQ(failure, "Comm timeout") << "the echo was read as a wrong answer, the rest cleared away";
    EXPECT_TRUE(port.isOpen());
}

// ---- clearing ----

TEST_F(CRSThreaded, WaitForClearClosesThePortAfter50BusyPasses) {
    for (int busyPasses : {49, 50}) {
        SCOPED_TRACE(busyPasses);
        ASSERT_TRUE(sendVisible(dev, port, "junk"));
        std::string failure;
        int64_t slept = 0;
        {
            ClockStepper stepper([&](int64_t n) {
                if (n < busyPasses) {
                    ASSERT_TRUE(sendVisible(dev, port, "more junk"));
                }
            });
            failure = failureOf<OrvaException>([&] { port.waitForClear_in(); });
            slept = stepper.sleptMs();
        }
        EXPECT_EQ(slept, busyPasses * 50) << "one 50 ms pause per pass";
        if (busyPasses == 50) {
            EXPECT_EQ(failure, "Zasmiecony port");
            EXPECT_FALSE(port.isOpen());
        } else {
            EXPECT_EQ(failure, "no exception");
            EXPECT_TRUE(port.isOpen());
            EXPECT_EQ(port.queue_in(), 0);
        }
    }
}

TEST_F(SerialPort, ClearInEmptiesTheInput) {
    ASSERT_TRUE(sendVisible(dev, port, "noise"));
    port.clear_in();
    EXPECT_EQ(port.queue_in(), 0);
    port.clear_in();  // nothing waiting: only the purge
    EXPECT_EQ(port.queue_in(), 0);
}

// ---- a line that is gone ----

TEST_F(SerialPort, ClosedMasterGivesTimeOutsAndFalseWritesNeverABusyLoop) {
    dev.closeMaster();
    orva::Clock::setManual(0);
    EXPECT_FALSE(port.write(bytesOf("AB")));
    EXPECT_EQ(failureOf<CommException>([&] { port.read(1); }), "Comm timeout");
    EXPECT_EQ(orva::Clock::sleepCount(), 6) << "each poll of a dead line pauses";
    orva::Clock::resetSleepLog();
    EXPECT_EQ(failureOf<OrvaException>([&] { port.write(bytesOf("AB"), bytesOf("OK")); }), "Comm timeout");
    EXPECT_EQ(orva::Clock::sleepCount(), 3 * (100 + 6));
}

// A port that wakes on input: a byte ends the read's pause at once, while a
// dead line (readable, yet nothing to read) still pauses whole pauses.
TEST_F(SerialPort, WakingOnInputEndsAPauseAtTheFirstByteButADeadLineStillPauses) {
    port.setWakeOnInput(true);
    port.setTimeOut(3000);
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dev.send("x");
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(textOf(port.read(1)), "x");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    device.join();
    EXPECT_LT(took, 2000) << "well before the pause ends";

    port.setTimeOut(20);
    dev.closeMaster();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf<CommException>([&] { port.read(1); }), "Comm timeout");
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 6 * 20) << "six whole pauses, never a busy loop";
}

// ---- opening ----

TEST_F(SerialPort, OpenRefusesWhatIsNoFreeTerminal) {
    orva::test::TempDir dir;
    orva::test::writeFile(dir.file("plain"), "x");
    orva::Settings::get().setSerialDevice("COM8", dir.file("plain"));
    orva::Settings::get().setSerialDevice("COM9", "/dev/null");
    for (const char* name : {"COM8", "COM9", "COM99", "/dev/null", "/dev/../tmp", "tmp/x", "", "COM7"}) {
        SCOPED_TRACE(name);
        CRS other;
        EXPECT_FALSE(other.open(name));
        EXPECT_FALSE(other.isOpen());
    }
    orva::Settings::get().setSerialDevice("COM8", "");
    orva::Settings::get().setSerialDevice("COM9", "");
    // Free again once the holder closes it.
    port.close();
    CRS other;
    EXPECT_TRUE(other.open("COM7"));
}

// An unmapped name is checked before it is opened: opening a device may act
// by itself (a watchdog arms on open), so what is not known as a terminal is
// never opened. A FIFO under /dev/ shows it: its reader wakes up the moment
// anybody opens the other end.
TEST(SerialPortPath, WhatIsNoTerminalIsNeverOpened) {
    const std::string fifo = "/dev/shm/orva-crs-" + std::to_string(getpid());
    ::unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::atomic<bool> opened{false};
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);  // returns once a writer opens it
        opened = true;
        if (fd >= 0) ::close(fd);
    });
    for (const std::string& name : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        CRS port;
        EXPECT_FALSE(port.open(ZTString(name.c_str())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a wrongly opened FIFO wakes the reader at once
    EXPECT_FALSE(opened.load());
    const int release = ::open(fifo.c_str(), O_RDWR);  // a writer at last: lets the reader go
    reader.join();
    if (release >= 0) ::close(release);
    ::unlink(fifo.c_str());
}

TEST_F(SerialPort, OpenTakesMappedNamesCaseInsensitivelyAndUnmappedDevicePaths) {
    port.close();
    CRS byName;
    EXPECT_TRUE(byName.open("com7"));
    EXPECT_EQ(byName.getName().str(), "com7") << "the name stays as given";
    byName.close();
    CRS byPath;
    EXPECT_TRUE(byPath.open(dev.slavePath()));
}

TEST_F(SerialPort, OpenSetsTheSpeedOfEachProfile) {
    struct Case {
        int mode;
        speed_t speed;
    } cases[] = {{CRS::CARDS, B4800}, {CRS::GSM, B4800}, {CRS::MODEM, B38400}, {CRS::VISONIC, B4800},
                 {CRS::KELTA, B4800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        port.setMode(c.mode);
        ASSERT_TRUE(port.open("COM7")) << "an open port is reopened";
        termios t = dev.lineSettings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    }
    // Any other mode keeps the speed the port has.
    port.setMode(0);
    ASSERT_TRUE(port.open("COM7"));
    termios t = dev.lineSettings();
    EXPECT_EQ(cfgetospeed(&t), B4800);
}

TEST_F(SerialPort, TrafficLogHoldsEveryReadAndWrite) {
    orva::test::TempDir logs;
    orva::Settings::get().logDir = logs.path();
    ASSERT_TRUE(port.open("COM7"));  // a new log starts with the open
    EXPECT_TRUE(port.write(bytesOf("AB")));
    ASSERT_TRUE(sendVisible(dev, port, "C\nD"));
    port.read(3);
    orva::Settings::get().logDir.clear();
    EXPECT_EQ(orva::test::readFile(logs.file("logRS_COM7.txt")), "AB\r\nC\r\nD\r\n");
}

TEST_F(SerialPort, DtrPausesTwiceEvenWithoutModemLines) {
    orva::Clock::setManual(0);
    port.DTR();
    EXPECT_EQ(orva::Clock::sleptMs(), 2000);
    EXPECT_TRUE(port.isOpen());
}

TEST(CRSStatic, FixBufferShowsLowBytesAsHexDigits) {
    char buf[] = {0, 9, 10, 15, 16, 'A', 'Z', 'Z'};
    EXPECT_EQ(CRS::fixBuffer(buf, 7).str(), std::string("09af\x10" "AZ"));
}

// ---- the port lock ----

TEST(CRSLockThreaded, PortLockIsRecursiveAndExcludesOtherThreads) {
    CRS port;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            port.lock();
            port.lock();
            ++counter;
            port.unlock();
            port.unlock();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
}

// ---- stopping a line thread that holds its port ----

// A line thread that holds its port lock through one operation of the port.
// It is deleted with a short grace while inside the operation: the port and
// its lock (members of the object) are freed only after the thread has let
// go of them. A pause that hears the stop ends at once; one that cannot is
// waited out, with the overrun logged.
class PortHolder : public Thread {
public:
    using Operation = std::function<void(CRS&)>;
    PortHolder(Operation op, std::atomic<bool>& locked, std::atomic<bool>& released)
        : op_(std::move(op)), locked_(locked), released_(released) {}
    ~PortHolder() override { endThread(); }

    int threadMain(void*) override {
        port.lock();
        locked_ = true;
        try {
            op_(port);
        } catch (CException&) {
            // a read or a confirmation given up on stop
        }
        port.unlock();
        released_ = true;
        return 0;
    }

    CRS port;

private:
    Operation op_;
    std::atomic<bool>& locked_;
    std::atomic<bool>& released_;
};

TEST(CRSStopThreaded, ALineStoppedInsideAPortPauseLetsGoOfItsPortBeforeItIsFreed) {
    using orva::test::ScopedTiming;
    ScopedTiming grace("thread_destroy_grace", 50, 2000);
    // Every port pause far longer than the grace: only a stop can end them early.
    ScopedTiming dtr(CRS::kDtrPauseSetting, 60000, 1000);
    ScopedTiming ack(CRS::kAckStepSetting, 60000, 5);
    ScopedTiming clear(CRS::kClearStepSetting, 60000, 50);
    struct Case {
        const char* what;
        bool strayInput;  // the device has sent bytes before the operation
        PortHolder::Operation op;
        bool hearsStop;
    } cases[] = {
        {"DTR drop", false, [](CRS& p) { p.DTR(); }, true},
        {"read from a silent device", false, [](CRS& p) { p.read(1); }, true},
        {"read from a silent device, waking on input", false,
         [](CRS& p) {
             p.setWakeOnInput(true);
             p.read(1);
         },
         true},
        {"confirmed write never confirmed", false, [](CRS& p) { p.write(bytesOf("AT"), bytesOf("OK")); }, true},
        {"clearing a port that keeps sending", true, [](CRS& p) { p.waitForClear_in(); }, true},
        {"a pause deaf to the stop", false,
         [](CRS&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSerialDevice dev;
        dev.mapAs("COM8");
        std::atomic<bool> locked{false}, released{false};
        auto line = std::make_unique<PortHolder>(c.op, locked, released);
        line->port.setMode(CRS::GSM);
        line->port.setTimeOut(60000);
        ASSERT_TRUE(line->port.open("COM8"));
        if (c.strayInput) {
            ASSERT_TRUE(sendVisible(dev, line->port, "noise"));
        }
        ASSERT_TRUE(line->threadStart(false));
        for (int i = 0; i < 10000 && !locked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(locked.load());
        if (c.strayInput) dev.send("more");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside the operation's pause

        testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        line.reset();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        const bool releasedOnReturn = released.load();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(releasedOnReturn);
        const bool overrun = log.find("did not end within 50 ms") != std::string::npos;
        if (c.hearsStop) {
            EXPECT_LT(took, 5000) << "far below the pause: it ended on the stop";
        } else {
            EXPECT_GE(took, 200);
            EXPECT_TRUE(overrun) << log;
        }
    }
}

}  // namespace
