#pragma once
// A scripted serial device for tests: a pseudo-terminal pair in raw mode.
// The code under test opens the slave side (slavePath(), or a port name mapped
// to it with mapAs) like any serial port; the device plays its part on the
// master side, either step by step from the test thread (send, readFor) or
// from a script run on a thread of its own:
//
//   FakeSerialDevice dev;
//   dev.mapAs("COM7");
//   dev.expect("\x01SUS").answer("OK").start();
//   ... code under test talks to "COM7" ...
//   EXPECT_EQ(dev.finish(), "");   // "" when every step was met
//
// Standing replies answer polls and the like whenever they come, beside the
// script and after it, until finish():
//
//   dev.reply("$059A\r\n", "$85...").start();
//
// Everything the device receives is recorded (received()).
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orva::test {

class FakeSerialDevice {
public:
    // Opens the pair; throws std::runtime_error when the system has no pseudo-terminals.
    FakeSerialDevice();
    ~FakeSerialDevice();
    FakeSerialDevice(const FakeSerialDevice&) = delete;
    FakeSerialDevice& operator=(const FakeSerialDevice&) = delete;

    // The device path the code under test opens (/dev/pts/N).
    const std::string& slavePath() const { return slavePath_; }
    // Maps a port name (such as "COM7") to this device in the settings; the
    // mapping is dropped again when the device goes.
    void mapAs(const std::string& portName) const;
    // The line settings the port side set last (speed, size; parity is not
    // carried by a pseudo-terminal's data).
    termios lineSettings() const;

    // --- script steps, added before start() and run in order ---
    // Waits until the bytes arrive (anything received before them is skipped).
    FakeSerialDevice& expect(const std::string& bytes, int deadlineMs = 2000);
    // Sends the bytes.
    FakeSerialDevice& answer(const std::string& bytes);
    // Sends the answer, then sends it again every everyMs until the
    // acknowledgement arrives (a device that repeats a report until it is
    // acknowledged). Fails when no acknowledgement comes within deadlineMs.
    FakeSerialDevice& repeatUntil(const std::string& answer, int everyMs, const std::string& ack,
                                  int deadlineMs = 5000);
    // Waits without reading (input still arrives and is recorded later).
    FakeSerialDevice& pause(int ms);
    // Closes the master side: the line is gone for the port.
    FakeSerialDevice& hangUp();

    // --- standing replies, added before start() ---
    // Each time `trigger` arrives, the device sends `reply`; at most `times`
    // times (-1: without limit). The replies watch everything the device
    // receives, independently of the script's expect steps (which still see
    // the same bytes). Where triggers overlap, the one that ends first in the
    // input answers, the earlier-added one on a tie. They are served while
    // the script runs and after it has ended, until finish().
    FakeSerialDevice& reply(const std::string& trigger, const std::string& reply, int times = -1);
    // A standing reply served until `until` arrives (a module that offers a
    // message at every status until it is told to delete it).
    FakeSerialDevice& replyUntil(const std::string& trigger, const std::string& reply, const std::string& until);
    // How many standing replies have been sent, in all.
    int replies() const { return replies_.load(); }

    // Runs the script (and serves the standing replies) on the device's thread.
    void start();
    // Waits up to timeoutMs for the script to end, then stops serving the
    // standing replies. "" when every step was met, otherwise a description
    // of the first step that was not (or of the time-out).
    std::string finish(int timeoutMs = 5000);
    // How many times repeatUntil steps sent their answer, in all.
    int repeats() const { return repeats_.load(); }

    // --- direct use from the test thread (no script running) ---
    // Sends the bytes; what the port side has not taken within 2 s is lost.
    void send(const std::string& bytes);
    // Reads what arrives within ms, records it and returns it.
    std::string readFor(int ms);
    // Reads what has arrived already, without waiting; records it and returns it.
    std::string readWaiting();
    // Reads until at least n bytes arrived since the call or deadlineMs passed.
    std::string readBytes(size_t n, int deadlineMs = 2000);
    void closeMaster();
    bool masterOpen() const { return master_.load() >= 0; }

    // Everything received so far, in order.
    std::string received() const;

    // "41 42 0D" for tests' messages.
    static std::string hex(const std::string& bytes);

private:
    struct Step {
        enum Kind { Expect, Answer, Repeat, Pause, HangUp } kind;
        std::string bytes;
        std::string ack;
        int everyMs = 0;
        int deadlineMs = 0;
    };

    struct StandingReply {
        std::string trigger;
        std::string reply;
        int left;          // -1: without limit
        int ends = -1;     // the index of the reply this one's trigger ends (it sends nothing), or -1
    };

    void run();
    // Answers every trigger complete in standing_; device thread only.
    void serveReplies();
    std::string runStep(size_t index, const Step& step);
    // Reads for at most waitMs into pending_ and the record; false on a dead master.
    bool pump(int waitMs);
    // Finds and consumes `bytes` in pending_.
    bool consume(const std::string& bytes);
    void writeAll(const std::string& bytes);

    std::atomic<int> master_{-1};
    int slaveHold_ = -1;  // keeps the slave side alive so the master never reads EIO between opens
    std::string slavePath_;
    mutable std::vector<std::string> mappedNames_;
    std::vector<Step> script_;
    std::thread thread_;
    std::string pending_;  // received and not yet matched by an expect step (device thread only)
    std::vector<StandingReply> standingReplies_;
    std::string standing_;  // received and not yet matched by a standing reply (device thread only)
    std::atomic<int> replies_{0};
    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::string result_;
    std::string received_;
    std::atomic<int> repeats_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace orva::test
