#include <algorithm>
#include "IO/CRS.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "IO/PrintStream.h"
#include "IO/SerialLine.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "Util/Thread.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

// Each transfer may take 10 ms per byte plus 100 ms before it is given up.
constexpr int64_t kDeadlinePerByteMs = 10;
constexpr int64_t kDeadlineConstMs = 100;

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point deadlineFor(size_t bytes) {
    int64_t ms = kDeadlinePerByteMs * static_cast<int64_t>(bytes) + kDeadlineConstMs;
    return SteadyClock::now() + std::chrono::milliseconds(ms);
}

int msUntil(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The device behind a port name, or "" when the name may not be opened.
std::string devicePath(const std::string& portName) {
    std::string mapped = orva::Settings::get().serialDevice(portName);
    if (!mapped.empty()) return mapped;
    // Unmapped names are taken only as device paths; resolving them first keeps
    // "/dev/../home/..." or a link out of /dev from passing as a device.
    if (portName.rfind("/dev/", 0) != 0) return std::string();
    char resolved[PATH_MAX];
    if (!realpath(portName.c_str(), resolved)) return std::string();
    std::string real = resolved;
    if (real.rfind("/dev/", 0) != 0) return std::string();
    // Opening a device can already act (a watchdog arms on open), so what is
    // opened unmapped must be known as a terminal before it is opened: a
    // character device that the kernel lists among its terminals, or a
    // pseudo-terminal.
    struct stat st {};
    if (stat(real.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::string();
    if (real.rfind("/dev/pts/", 0) == 0) return real;
    const std::string leaf = real.substr(real.rfind('/') + 1);
    if (leaf.empty() || access(("/sys/class/tty/" + leaf).c_str(), F_OK) != 0) return std::string();
    return real;
}

speed_t speedOf(int baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return B0;
    }
}

void setModemLines(int fd, int lines, bool on) {
    if (fd < 0) return;
    // A pseudo-terminal has no modem lines (ENOTTY/EINVAL): nothing to raise there.
    ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &lines);
}

}  // namespace

CRS::CRS() : name("---"), portLock(ZTString("RS")) {}

CRS::~CRS() { close(); }

bool CRS::open(ZTString portName) {
    // Other threads read the name (a line is found by it) without the port
    // lock: a port opened again under its own name leaves it untouched.
    if (name.str() != portName.str()) {
        portLock.setName(ZTString("RS-") + portName);
        name = portName;
    }
    {
        std::lock_guard<std::mutex> g(logGuard);
        portLog = std::make_unique<PrintStream>(PrintStream::trafficLogPath(portName));
    }
    close();

    const std::string path = devicePath(portName.str());
    if (path.empty()) {
        ZTPrintStream::println("RS open %s: not a mapped port and not a terminal device under /dev/", portName.cstr());
        return false;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        ZTPrintStream::println("RS open %s: %s", portName.cstr(), std::strerror(errno));
        return false;
    }
    if (!isatty(fd)) {
        ::close(fd);
        ZTPrintStream::println("RS open %s: not a terminal device", portName.cstr());
        return false;
    }
    // Exclusive use, as a port that cannot be shared: the lock refuses a second
    // open of this port by anybody who asks for it too, TIOCEXCL any other opener.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        ZTPrintStream::println("RS open %s: port in use", portName.cstr());
        return false;
    }
    ioctl(fd, TIOCEXCL);
    handle = fd;

    termios current{};
    if (tcgetattr(fd, &current) == 0) dcb = current;
    applyTermios(orva::lineTermios(dcb, mode));
    if (orva::profileSpeed(mode) != B0) setModemLines(fd, TIOCM_DTR, true);
    return true;
}

bool CRS::reopen() { return open(name); }

bool CRS::isGone() {
    if (handle < 0) return false;
    pollfd p{handle, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool CRS::close() {
    noiseClosed = false;
    givenBack.clear();
    if (handle < 0) return false;
    ::close(handle);  // also ends the flock
    handle = -1;
    return true;
}

bool CRS::applyTermios(const termios& t) {
    if (handle < 0) return false;
    if (tcsetattr(handle, TCSANOW, &t) != 0) return false;
    termios now{};
    if (tcgetattr(handle, &now) == 0) dcb = now;
    return true;
}

void CRS::lock() {
    int count = ++lockCount;
    if (count > 1) {
        std::lock_guard<std::mutex> g(logGuard);
        if (portLog) portLog->println("RS_LOCK %d", count);
    }
    portLock.lock();
}

void CRS::unlock() {
    int before = lockCount--;
    if (before >= 2) {
        std::lock_guard<std::mutex> g(logGuard);
        if (portLog) portLog->println("RS_UNLOCK %d", before - 1);
    }
    portLock.unlock();
}

int CRS::queue_in() {
    if (handle < 0) return 0;
    int n = 0;
    if (ioctl(handle, FIONREAD, &n) != 0) n = 0;
    return n + static_cast<int>(givenBack.size());
}

bool CRS::awaitByte() {
    if (queue_in() > 0) return true;
    bool woke = false;
    if (!pollPause(&woke)) return false;
    return queue_in() > 0;
}

void CRS::unread(const std::string& bytes) {
    if (handle < 0 || bytes.empty()) return;
    if (portLog) portLog->println("UNREAD: %zu", bytes.size());
    givenBack.insert(0, bytes);
}

std::string CRS::takeGivenBack() {
    std::string bytes;
    bytes.swap(givenBack);
    return bytes;
}

void CRS::noteNoise(size_t count) {
    if (count > 0 && portLog) portLog->println("NOISE: %zu", count);
}

size_t CRS::readSome(char* buffer, size_t count) {
    size_t got = std::min(count, givenBack.size());
    if (got > 0) {
        givenBack.copy(buffer, got);
        givenBack.erase(0, got);
    }
    const auto deadline = deadlineFor(count);
    while (got < count) {
        pollfd p{handle, POLLIN, 0};
        int r = ::poll(&p, 1, msUntil(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;  // the read deadline passed
        if (!(p.revents & POLLIN)) break;  // hung up or failed: nothing more comes
        ssize_t n = ::read(handle, buffer + got, count - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        } else {
            break;
        }
    }
    return got;
}

void CRS::logTraffic(const char* head, const char* bytes, size_t n) {
    if (!portLog) return;
    portLog->print("%lld - %s: ", static_cast<long long>(orva::Clock::wallSec()), head);
    ByteArray copy(static_cast<int>(n));
    if (n > 0) copy.setBytes(bytes, 0, 0, static_cast<int>(n));
    portLog->printArray(copy);
}

bool CRS::pollPause(bool* woke) {
    *woke = false;
    if (!wakeOnInput || handle < 0 || orva::Clock::isManual()) return Thread::sleepCurrent(timeOut);
    // Beside the port: the stop of the Thread that reads, so a line being
    // stopped gives the read up at once.
    pollfd p[2] = {{handle, POLLIN, 0}, {Thread::currentStopFd(), POLLIN, 0}};
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeOut);
    int r = 0;
    do {
        r = ::poll(p, 2, msUntil(deadline));
    } while (r < 0 && errno == EINTR);
    if (p[1].revents & POLLIN) return false;
    *woke = r > 0;
    return !Thread::currentStopped();
}

int CRS::readRS(char* buffer, unsigned long size) {
    unsigned long missing = size;
    int emptyPolls = 0;
    // The last pause ended early on the port turning readable.
    bool woke = false;
    while (missing > 0) {
        size_t got = 0;
        if (queue_in() > 0) {
            ZTPrintStream::println("ReadFile %lu", size);
            got = readSome(buffer + (size - missing), missing);
            ZTPrintStream::println("ReadFile %lu", missing);
            missing -= got;
        }
        if (got > 0) {
            emptyPolls = 0;
            woke = false;
            continue;
        }
        // Nothing came (bytes announced but unreadable count the same, so a
        // dead line is polled at the pace of the time-out, never in a tight loop).
        ZTPrintStream::println("TimeOut RS %d", emptyPolls);
        if (woke) {
            // Readable, yet nothing to read (hung up or failed): the whole
            // pause, as without wakeOnInput.
            woke = false;
            if (!Thread::sleepCurrent(timeOut)) ORVA_THROW(CommException, "Comm timeout");
        } else {
            // A line being stopped gives the read up at once.
            if (!pollPause(&woke)) ORVA_THROW(CommException, "Comm timeout");
            // A pause that a byte ended is no empty poll: the byte is read next.
            if (woke) continue;
        }
        ++emptyPolls;
        if (emptyPolls > 5) ORVA_THROW(CommException, "Comm timeout");
    }
    if (capturing) captured.append(buffer, size);
    logTraffic("READ ", buffer, size);
    return 1;
}

void CRS::startCapture() {
    captured.clear();
    capturing = true;
}

std::string CRS::takeCapture() {
    capturing = false;
    std::string bytes;
    bytes.swap(captured);
    return bytes;
}

ByteArray CRS::read(int n) {
    ByteArray bytes(n);
    if (n > 0) readRS(bytes.getArray(), static_cast<unsigned long>(n));
    return bytes;
}

ByteArray CRS::readSkipping(int n, bool (*noise)(char), size_t maxNoise) {
    std::string kept;
    size_t dropped = 0;
    // The capture gets the bytes kept, whether or not the read completes.
    struct Restore {
        CRS& port;
        const bool capture;
        const std::string& kept;
        const size_t& dropped;
        ~Restore() {
            port.capturing = capture;
            if (capture) port.captured += kept;
            port.noteNoise(dropped);
        }
    } restore{*this, capturing, kept, dropped};
    capturing = false;
    while (static_cast<int>(kept.size()) < n) {
        std::string part(static_cast<size_t>(n) - kept.size(), '\0');
        readRS(part.data(), static_cast<unsigned long>(part.size()));
        for (char c : part) {
            if (noise(c)) ++dropped;
            else kept += c;
        }
        if (dropped > maxNoise) ORVA_THROW(CommException, "Comm timeout");
    }
    ByteArray bytes(n);
    kept.copy(bytes.getArray(), kept.size());
    return bytes;
}

ByteArray CRS::readLine() {
    std::vector<char> line;
    line.reserve(64);
    for (;;) {
        if (static_cast<int>(line.size()) >= kMaxLine) ORVA_THROW(CommException, "Read terminated max len");
        char c = 0;
        readRS(&c, 1);
        ZTPrintStream::print("%c", c);
        line.push_back(c);
        size_t n = line.size();
        if (n >= 2 && line[n - 1] == '\n' && line[n - 2] == '\r') break;
    }
    ByteArray bytes(static_cast<int>(line.size()));
    bytes.setBytes(line.data(), 0, 0, static_cast<int>(line.size()));
    return bytes;
}

bool CRS::writeRS(const void* buffer, unsigned long size) {
    if (handle >= 0 && size > 0) logTraffic("WRITE", static_cast<const char*>(buffer), size);
    return writeUnlogged(buffer, size);
}

bool CRS::writeMasked(const ByteArray& data, const ByteArray& logAs) {
    const unsigned long size = static_cast<unsigned long>(data.getLength());
    if (handle >= 0 && size > 0)
        logTraffic("WRITE", reinterpret_cast<const char*>(logAs.getArray()),
                   static_cast<size_t>(std::min(logAs.getLength(), data.getLength())));
    return writeUnlogged(data.getArray(), size);
}

bool CRS::writeUnlogged(const void* buffer, unsigned long size) {
    // Nothing sent is not "sent": callers treat false as an unacknowledged send.
    if (handle < 0) return false;
    if (size == 0) return true;
    const char* bytes = static_cast<const char*>(buffer);

    size_t done = 0;
    const auto deadline = deadlineFor(size);
    while (done < size) {
        ssize_t n = ::write(handle, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{handle, POLLOUT, 0};
            int left = msUntil(deadline);
            if (left == 0 || ::poll(&p, 1, left) <= 0 || !(p.revents & POLLOUT)) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool CRS::write(const ByteArray& data) {
    return writeRS(data.getArray(), static_cast<unsigned long>(data.getLength()));
}

bool CRS::write(const ByteArray& data, const ByteArray& ack) {
    clear_in();
    writeRS(data.getArray(), static_cast<unsigned long>(data.getLength()));

    const int ackLen = ack.getLength();
    const int64_t step = orva::Settings::get().timingMs(kAckStepSetting);
    int failures = 0;
    for (;;) {
        for (int i = 0; i < 100 && queue_in() < ackLen; ++i) {
            if (!Thread::sleepCurrent(step)) break;  // stopping: the read below fails at once
        }

        ByteArray answer(ackLen);
        try {
            if (ackLen > 0) readRS(answer.getArray(), static_cast<unsigned long>(ackLen));
        } catch (CommException&) {
            if (++failures >= 3) ORVA_THROW(OrvaException, "Comm timeout");
            continue;
        }
        if (answer.equals(ack)) break;
        if (ackLen <= data.getLength() && std::memcmp(answer.getArray(), data.getArray(), ackLen) == 0) break;
        if (ackLen > data.getLength()) waitForClear_in();
        if (++failures >= 3) {
            answer.printf();
            ORVA_THROW(OrvaException, "Niewlasciwe potwierdzenie danych przez urzadzenie RS: ");
        }
    }
    ZTPrintStream::println("Wlasciwe potwierdzenie RS");
    return true;
}

void CRS::clear_in() {
    int n = queue_in();
    if (n > 0) {
        if (portLog) portLog->println("CLEAR: %d  :", n);
        std::vector<char> junk(static_cast<size_t>(n));
        readRS(junk.data(), static_cast<unsigned long>(n));
        lastCleared = static_cast<unsigned char>(junk.back());
        ZTPrintStream::println("%s() %d", "clear_in", n);
    }
    givenBack.clear();
    if (handle >= 0) tcflush(handle, TCIFLUSH);
}

void CRS::waitForClear_in() {
    const int64_t step = orva::Settings::get().timingMs(kClearStepSetting);
    int passes = 0;
    lastCleared = -1;
    while (queue_in() > 0) {
        ZTPrintStream::println("%s(): %d -- CONTINUE", "waitForClear_in", queue_in());
        clear_in();
        if (!Thread::sleepCurrent(step)) break;  // stopping: leave the rest
        if (++passes >= kNoisyPasses) closeAsNoisy();
    }
    ZTPrintStream::println("%s(): %d -- BREAK", "waitForClear_in", queue_in());
}

void CRS::closeAsNoisy() {
    close();
    noiseClosed = true;
    noiseClosedBeforeMs = noiseClosedMs;
    noiseClosedMs = orva::Clock::ticksMs();
    ORVA_THROW(OrvaException, "Zasmiecony port");
}

bool CRS::closedForNoise(int64_t* atMs, int64_t* beforeMs) const {
    if (!noiseClosed || handle >= 0) return false;
    *atMs = noiseClosedMs;
    *beforeMs = noiseClosedBeforeMs;
    return true;
}

void CRS::DTR() {
    const int64_t pause = orva::Settings::get().timingMs(kDtrPauseSetting);
    // A stop cuts the pauses short; the lines are raised again all the same.
    setModemLines(handle, TIOCM_DTR | TIOCM_RTS, false);
    Thread::sleepCurrent(pause);
    setModemLines(handle, TIOCM_DTR | TIOCM_RTS, true);
    Thread::sleepCurrent(pause);
}

bool CRS::readEcho(const ByteArray& expected) {
    ByteArray echo = read(expected.getLength());
    read(2);
    return echo.equals(expected);
}

bool CRS::change(ZTString portName) {
    if (handle < 0) return open(portName);
    return close();
}

bool CRS::config() {
    if (handle < 0 || orva::profileSpeed(mode) == B0) return false;
    return applyTermios(orva::lineTermios(dcb, mode));
}

bool CRS::config(int baud, int parity) {
    speed_t speed = speedOf(baud);
    if (handle < 0 || speed == B0 || parity < 0 || parity > 2) return false;
    // The common settings of every profile (raw, 8 data bits, 1 stop bit), then
    // the asked speed and parity.
    termios t = orva::lineTermios(dcb, orva::kProfileGsm);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (parity != 0) {
        t.c_cflag |= PARENB;
        if (parity == 1) t.c_cflag |= PARODD;
        t.c_iflag |= INPCK;
    }
    return applyTermios(t);
}

ZTString CRS::fixBuffer(char* buffer, int n) {
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c <= 15) buffer[i] = static_cast<char>(Integer::toHexString(c).charAt(0));
    }
    buffer[n] = 0;
    return ZTString(buffer);
}
