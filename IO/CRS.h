#pragma once
// One serial port of the server: opened by name with the line profile of the
// receiver behind it, read by polling (a pause after each empty poll), written
// plainly or with a confirmation the device must send back, cleared of stray
// input, and guarded by a recursive lock of its own. Every byte read or written
// is copied into the port's traffic log.
//
// Port names are those stored in the configuration (such as "COM3"). A name is
// looked up in the [serial] map of the settings; a name that is not mapped is
// accepted only as an absolute path under /dev/ to a terminal. The port is
// always raw and is held exclusively (flock + TIOCEXCL) while open.
//
// Operations of one port must not run on two threads at once: every user holds
// the port lock (lock/unlock) first. Only lock and unlock may be called freely.
//
// Every pause of the port (the empty polls of a read, the wait for a
// confirmation, the clearing passes, the DTR drop) ends early when the Thread
// that runs it is being stopped: a read then fails as a time-out, a clearing
// stops where it is, and DTR raises the lines again without its pauses, so a
// line stopped in the middle of a pass lets go of its port lock soon.
#include <termios.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Util/ByteArray.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class PrintStream;

class CRS {
public:
    // The line profiles open applies; any other value keeps the port's speed and parity.
    enum LineMode { CARDS = 1, GSM = 2, MODEM = 3, VISONIC = 4, KELTA = 5 };

    // Upper bound of readLine, CR LF included: a device that streams without
    // a line end cannot make a line grow without limit.
    static constexpr int kMaxLine = 1024;

    CRS();
    ~CRS();
    CRS(const CRS&) = delete;
    CRS& operator=(const CRS&) = delete;

    void setMode(int m) { mode = m; }
    int getMode() const { return mode; }
    // The pause after an empty poll while reading, in milliseconds.
    void setTimeOut(int ms) { timeOut = ms; }
    int getTimeOut() const { return timeOut; }

    // Opens the port (closing it first when open) with the profile of the mode.
    bool open(ZTString portName);
    // Opens the port again under the name it has (it never changes then).
    bool reopen();
    // The device behind the open port is gone (unplugged: the port hangs
    // up or fails, and reads would end in EIO or ENODEV).
    bool isGone();
    // True when a valid handle was closed.
    bool close();
    bool isOpen() const { return handle >= 0; }
    ZTString getName() const { return name; }

    void lock();
    void unlock();

    // Bytes waiting in the input queue (0 when the port is not open), those
    // given back (unread) included.
    int queue_in();
    // Whether a byte waits to be read, given at most one empty poll's pause
    // to come (with wakeOnInput the pause ends as it comes): the bytes a
    // device sends in one go follow each other far closer, so a pause
    // without one says they have ended. False at once when the calling
    // Thread is being stopped.
    bool awaitByte();
    // Gives bytes read from the port back: the next reads take them first,
    // before anything the port holds. Clearing the input or closing the
    // port drops them. The traffic log notes how many ("UNREAD: n").
    void unread(const std::string& bytes);
    // The bytes given back and not read again, taken out (a line handing
    // its port to the next one). Under the port lock.
    std::string takeGivenBack();
    // Notes in the traffic log that `count` bytes just read were line noise,
    // bytes that can begin no answer of the device, and were dropped
    // ("NOISE: n").
    void noteNoise(size_t count);
    // Reads exactly size bytes by polling; returns 1, or raises CommException
    // "Comm timeout" after six empty polls in a row (at the first empty poll
    // once the calling Thread is being stopped).
    int readRS(char* buffer, unsigned long size);
    // With wakeOnInput an empty poll of a read ends as soon as a byte
    // arrives instead of sleeping its whole pause, which stays the longest
    // wait for a byte (six of them still make a time-out). For a device that
    // answers at once and whose every exchange would otherwise wait a pause
    // (a picture device's frames on a modem call). Off by default; under a
    // test's manual clock the pause is the clock's sleep either way.
    void setWakeOnInput(bool on) { wakeOnInput = on; }
    // Keeps a copy of every byte read from now on, until takeCapture returns
    // the copy and ends it: one answer's bytes as the device sent them.
    void startCapture();
    std::string takeCapture();
    ByteArray read(int n);
    // Exactly n bytes for which `noise` is false: the others, line noise
    // inside an answer, are dropped as they come, left out of the capture
    // and counted in the traffic log ("NOISE: n"). Times out as readRS, and
    // so (CommException "Comm timeout") once more than maxNoise bytes were
    // dropped: a babbling port does not hold the read for ever.
    ByteArray readSkipping(int n, bool (*noise)(char), size_t maxNoise);
    // Bytes up to and including CR LF; CommException "Read terminated max len"
    // when kMaxLine bytes came without one.
    ByteArray readLine();

    // Logs and writes the bytes. False when the port is not open or the bytes
    // could not all be written within the write deadline.
    bool writeRS(const void* buffer, unsigned long size);
    bool write(const ByteArray& data);
    // Writes data but copies `logAs` (as long as data, its secret digits
    // masked) into the traffic log, so a password never reaches the file.
    bool writeMasked(const ByteArray& data, const ByteArray& logAs);
    // The confirmed write: true, or OrvaException "Comm timeout",
    // "Niewlasciwe potwierdzenie danych przez urzadzenie RS: " or "Zasmiecony port".
    bool write(const ByteArray& data, const ByteArray& ack);

    // Reads and logs whatever is waiting, then purges the input.
    void clear_in();
    // Clears until the input stays empty; after 50 busy passes closes the port
    // and raises OrvaException "Zasmiecony port".
    void waitForClear_in();
    // The number of busy clearing passes after which a port is noisy.
    static constexpr int kNoisyPasses = 50;
    // Closes the port for its noise and raises OrvaException "Zasmiecony port".
    [[noreturn]] void closeAsNoisy();
    // The last byte the last waitForClear_in read and dropped, -1 when it
    // dropped none: a device's line it cut leaves the rest of that line.
    int lastByteCleared() const { return lastCleared; }
    // Whether the port was last closed for its noise (closeAsNoisy)
    // and has not been opened since; then *atMs is when (orva::Clock::ticksMs)
    // and *beforeMs when it was so closed the time before (-1: never).
    bool closedForNoise(int64_t* atMs, int64_t* beforeMs) const;
    // Drops DTR and RTS, waits, raises them, waits (a modem hang-up).
    void DTR();

    // Reads as many bytes as expected holds plus two more, and compares the first ones.
    bool readEcho(const ByteArray& expected);
    // Opens the port under the name when closed, closes it when open.
    bool change(ZTString portName);
    // Applies the mode's profile again; false for a mode that is no profile.
    bool config();
    // Applies a speed (4800, 9600, ... 38400) and parity (0 none, 1 odd, 2 even).
    bool config(int baud, int parity);
    termios getDCB() const { return dcb; }
    // Bytes 0 to 15 of the first n become their hexadecimal digit; buffer[n] becomes 0.
    static ZTString fixBuffer(char* buffer, int n);

    // Named waits (settings [timing]) with their defaults in milliseconds.
    static constexpr const char* kAckStepSetting = "serial_ack_step";      // 5: confirmation poll step
    static constexpr const char* kClearStepSetting = "serial_clear_step";  // 50: waitForClear_in pass
    static constexpr const char* kDtrPauseSetting = "serial_dtr_pause";    // 1000: each half of DTR()

private:
    // Reads up to count bytes within the read deadline; returns how many came.
    size_t readSome(char* buffer, size_t count);
    bool applyTermios(const termios& t);
    void logTraffic(const char* head, const char* bytes, size_t n);
    bool writeUnlogged(const void* buffer, unsigned long size);
    // One empty poll's pause of a read: false when the calling Thread is
    // being stopped. With wakeOnInput it ends early when the port turns
    // readable (*woke true); otherwise it sleeps the whole pause.
    bool pollPause(bool* woke);

    int mode = 0;
    int handle = -1;
    // The last close was closeAsNoisy's, at noiseClosedMs; the one
    // before that was at noiseClosedBeforeMs (-1: none). Under the port lock.
    bool noiseClosed = false;
    int64_t noiseClosedMs = -1;
    int64_t noiseClosedBeforeMs = -1;
    termios dcb{};
    // Bytes given back by unread, read again first; under the port lock.
    std::string givenBack;
    // See lastByteCleared; under the port lock.
    int lastCleared = -1;
    // The bytes read since startCapture; under the port lock.
    bool capturing = false;
    std::string captured;
    ZTString name;
    Critical portLock;
    std::atomic<int> lockCount{0};
    // The traffic log is replaced by open while another thread may be waiting
    // in lock() and writing its RS_LOCK line; logGuard covers the swap.
    std::mutex logGuard;
    std::unique_ptr<PrintStream> portLog;
    int timeOut = 10;
    bool wakeOnInput = false;
};
