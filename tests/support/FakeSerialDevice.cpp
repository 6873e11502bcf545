/*
 * Plays a serial device on the master side of a raw pseudo-terminal pair while the code under test
 * uses the slave path. The builder methods queue script steps, and run() executes them in order on
 * the device thread through runStep, which reads only via pump and writes only via writeAll. pump
 * copies each byte read into pending_ for expect and repeat steps, into standing_ for
 * serveReplies, and into received_ under mutex_ for the test thread. finish() waits for run() to
 * publish result_, then sets stop_ and joins the thread.
 */
#include "support/FakeSerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/Settings.h"

namespace orva::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Returns the milliseconds until the deadline, clamped at 0 once it has passed, so callers can
// hand it straight to poll or compare it with 0.
int msLeft(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

FakeSerialDevice::FakeSerialDevice() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling terminal; each
    // later failure closes m before throwing.
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        ::close(m);
        throw std::runtime_error("grantpt/unlockpt failed");
    }
    char name[128];
    if (ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        throw std::runtime_error("ptsname_r failed");
    }
    slavePath_ = name;
    // Raw from the start: the pair's defaults would turn CR into LF, echo the
    // device's answers back to it and treat ^S/^Q and ^C as controls.
    termios t{};
    tcgetattr(m, &t);
    cfmakeraw(&t);
    tcsetattr(m, TCSANOW, &t);
    // Holding a slave descriptor for the device's whole life keeps the master from reading EIO
    // while the code under test closes and reopens the port.
    slaveHold_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slaveHold_ < 0) {
        ::close(m);
        throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(errno));
    }
    // Terminal attributes belong to the slave device rather than to one descriptor, so the port
    // side finds them raw when it opens the path, and lineSettings reads its later changes back
    // through this descriptor.
    tcgetattr(slaveHold_, &t);
    cfmakeraw(&t);
    tcsetattr(slaveHold_, TCSANOW, &t);
    // The master is non-blocking: pump polls before it reads and writeAll waits on EAGAIN, so
    // neither can hang beyond its own time limit.
    int flags = fcntl(m, F_GETFL);
    fcntl(m, F_SETFL, flags | O_NONBLOCK);
    master_ = m;
}

FakeSerialDevice::~FakeSerialDevice() {
    // The thread is stopped and joined before the master is closed, so it never uses a descriptor
    // that is being closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closeMaster();
    if (slaveHold_ >= 0) ::close(slaveHold_);
    // An empty mapping reads as no mapping.
    for (const std::string& name : mappedNames_) orva::Settings::get().setSerialDevice(name, "");
}

// mappedNames_ is mutable so this const method can record the name, which the destructor later
// clears.
void FakeSerialDevice::mapAs(const std::string& portName) const {
    orva::Settings::get().setSerialDevice(portName, slavePath_);
    mappedNames_.push_back(portName);
}

termios FakeSerialDevice::lineSettings() const {
    termios t{};
    tcgetattr(slaveHold_, &t);
    return t;
}

FakeSerialDevice& FakeSerialDevice::expect(const std::string& bytes, int deadlineMs) {
    script_.push_back({Step::Expect, bytes, {}, 0, deadlineMs});
    return *this;
}

FakeSerialDevice& FakeSerialDevice::answer(const std::string& bytes) {
    script_.push_back({Step::Answer, bytes, {}, 0, 0});
    return *this;
}

FakeSerialDevice& FakeSerialDevice::repeatUntil(const std::string& answerBytes, int everyMs, const std::string& ack,
                                                int deadlineMs) {
    script_.push_back({Step::Repeat, answerBytes, ack, everyMs, deadlineMs});
    return *this;
}

FakeSerialDevice& FakeSerialDevice::pause(int ms) {
    script_.push_back({Step::Pause, {}, {}, 0, ms});
    return *this;
}

FakeSerialDevice& FakeSerialDevice::hangUp() {
    script_.push_back({Step::HangUp, {}, {}, 0, 0});
    return *this;
}

FakeSerialDevice& FakeSerialDevice::reply(const std::string& trigger, const std::string& replyBytes, int times) {
    // An empty trigger would match at offset 0 every time without consuming anything, so
    // serveReplies would answer it without end.
    if (trigger.empty()) throw std::logic_error("a standing reply needs a trigger");
    standingReplies_.push_back({trigger, replyBytes, times});
    return *this;
}

FakeSerialDevice& FakeSerialDevice::replyUntil(const std::string& trigger, const std::string& replyBytes,
                                               const std::string& until) {
    if (until.empty()) throw std::logic_error("a reply's end needs a trigger");
    reply(trigger, replyBytes);
    // The index is size() - 1, taken before this push, which names the reply just added; this
    // entry sends nothing and fires once. With no earlier replies, the reply is index 0 and this
    // entry, at index 1, holds ends = 0.
    standingReplies_.push_back({until, {}, 1, static_cast<int>(standingReplies_.size()) - 1});
    return *this;
}

void FakeSerialDevice::start() {
    // thread_ stays joinable after the script ends until finish() or the destructor joins it, so a
    // second start() throws even then.
    if (thread_.joinable()) throw std::logic_error("script already started");
    thread_ = std::thread([this] { run(); });
}

std::string FakeSerialDevice::finish(int timeoutMs) {
    {
        std::unique_lock<std::mutex> g(mutex_);
        // On time-out the lock is released before joining, because run() still needs mutex_ to
        // publish its result.
        if (!done_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return finished_; })) {
            g.unlock();
            stop_ = true;
            if (thread_.joinable()) thread_.join();
            return "script did not end within " + std::to_string(timeoutMs) + " ms";
        }
    }
    // The standing replies are served until here.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(mutex_);
    return result_;
}

void FakeSerialDevice::run() {
    std::string result;
    // Steps run until one returns a non-empty description; that first failure becomes the result
    // and the later steps are skipped.
    for (size_t i = 0; i < script_.size() && result.empty(); ++i) {
        if (stop_) {
            result = "stopped";
            break;
        }
        result = runStep(i, script_[i]);
    }
    {
        // finished_ and result_ are set together under mutex_, so finish() sees both or neither.
        std::lock_guard<std::mutex> g(mutex_);
        result_ = result;
        finished_ = true;
        done_.notify_all();
    }
    if (standingReplies_.empty()) return;
    while (!stop_) {
        // A closed line has nothing more to answer; wait for finish().
        if (!pump(20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pending_.clear();  // no expect step is left to look at it
    }
}

void FakeSerialDevice::serveReplies() {
    // Each pass answers the trigger whose first occurrence ends earliest in standing_, and the
    // strict comparison keeps the earlier-added reply on a tie. Everything up to that end is
    // dropped and the search repeats, so several triggers in one read are answered in the order
    // they arrived.
    for (;;) {
        StandingReply* first = nullptr;
        size_t firstEnd = std::string::npos;
        size_t longest = 0;
        for (StandingReply& r : standingReplies_) {
            if (r.left == 0) continue;
            longest = std::max(longest, r.trigger.size());
            size_t at = standing_.find(r.trigger);
            if (at == std::string::npos) continue;
            size_t end = at + r.trigger.size();
            if (end < firstEnd) {
                first = &r;
                firstEnd = end;
            }
        }
        if (!first) {
            // Keep only what may still begin a trigger.
            if (standing_.size() >= longest) standing_.erase(0, standing_.size() - (longest ? longest - 1 : 0));
            return;
        }
        standing_.erase(0, firstEnd);
        // A left of -1 means no limit and is never decremented; a count that reaches 0 removes the
        // reply from later searches.
        if (first->left > 0) --first->left;
        // An ending entry switches its target off instead of writing, and since its own left is
        // now 0 it fires only once.
        if (first->ends >= 0) {
            standingReplies_[static_cast<size_t>(first->ends)].left = 0;
            continue;
        }
        writeAll(first->reply);
        ++replies_;
    }
}

std::string FakeSerialDevice::runStep(size_t index, const Step& step) {
    const std::string where = "step " + std::to_string(index + 1) + ": ";
    switch (step.kind) {
        case Step::Expect: {
            auto deadline = SteadyClock::now() + std::chrono::milliseconds(step.deadlineMs);
            // The wait is cut into slices of at most 20 ms, so stop_ and the deadline are checked
            // between reads.
            while (!consume(step.bytes)) {
                if (stop_) return where + "stopped";
                int left = msLeft(deadline);
                if (left == 0 || !pump(left < 20 ? left : 20)) {
                    if (consume(step.bytes)) return "";
                    // left == 0 tells a missed deadline from a line that closed first. Expecting
                    // "OK" in step 2 with "NO" pending gives "step 2: expected [4F 4B] within 2000
                    // ms, pending [4E 4F]".
                    if (left == 0) {
                        return where + "expected [" + hex(step.bytes) + "] within " + std::to_string(step.deadlineMs) +
                               " ms, pending [" + hex(pending_) + "]";
                    }
                    return where + "line closed while expecting [" + hex(step.bytes) + "]";
                }
            }
            return "";
        }
        case Step::Answer:
            writeAll(step.bytes);
            return "";
        case Step::Repeat: {
            auto deadline = SteadyClock::now() + std::chrono::milliseconds(step.deadlineMs);
            for (;;) {
                // Each pass sends the bytes, counts the send in repeats_ (the first one included)
                // and then listens for everyMs before sending again.
                writeAll(step.bytes);
                ++repeats_;
                auto next = SteadyClock::now() + std::chrono::milliseconds(step.everyMs);
                while (SteadyClock::now() < next) {
                    // The acknowledgement is checked before each read slice, and the overall
                    // deadline is checked only inside these intervals.
                    if (consume(step.ack)) return "";
                    if (stop_) return where + "stopped";
                    if (msLeft(deadline) == 0) {
                        return where + "no acknowledgement [" + hex(step.ack) + "] within " +
                               std::to_string(step.deadlineMs) + " ms";
                    }
                    // Each read is capped at 20 ms and at the time left in the interval, so a
                    // resend is never late by more than one slice.
                    if (!pump(std::min(msLeft(next), 20))) return where + "line closed while repeating";
                }
                // One more check at the interval's end catches an acknowledgement read in the last
                // slice before the bytes are sent again.
                if (consume(step.ack)) return "";
            }
        }
        case Step::Pause: {
            auto until = SteadyClock::now() + std::chrono::milliseconds(step.deadlineMs);
            // Sleeps in slices of at most 10 ms so stop_ can cut the pause short; nothing is read,
            // so input waits in the pseudo-terminal for a later step.
            while (!stop_ && SteadyClock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(msLeft(until), 10)));
            }
            return "";
        }
        case Step::HangUp:
            // master_ becomes -1, so later pump calls return false and writeAll sends nothing.
            closeMaster();
            return "";
    }
    return where + "unknown step";
}

bool FakeSerialDevice::pump(int waitMs) {
    int fd = master_.load();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, waitMs);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        // The same bytes go to all three buffers, so an expect step still sees bytes that also
        // triggered a standing reply.
        pending_.append(buf, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> g(mutex_);
            received_.append(buf, static_cast<size_t>(n));
        }
        if (!standingReplies_.empty()) {
            standing_.append(buf, static_cast<size_t>(n));
            serveReplies();
        }
        return true;
    }
    // EAGAIN after a ready poll counts as no data. A read of 0 or any other error reports the line
    // as dead.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // EIO: nobody holds the slave side any more. Not expected while slaveHold_ is open.
    return false;
}

bool FakeSerialDevice::consume(const std::string& bytes) {
    // Bytes before the match are dropped along with it. An empty string matches at 0, so it is met
    // at once and removes nothing.
    size_t at = pending_.find(bytes);
    if (at == std::string::npos) return false;
    pending_.erase(0, at + bytes.size());
    return true;
}

void FakeSerialDevice::writeAll(const std::string& bytes) {
    int fd = master_.load();
    if (fd < 0) return;
    size_t done = 0;
    // A port nobody reads any more (its line is gone) fills up: the rest is
    // lost, as a real device's would be, rather than holding the test.
    auto giveUp = SteadyClock::now() + std::chrono::seconds(5);
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            giveUp = SteadyClock::now() + std::chrono::seconds(5);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
            // On EAGAIN this waits up to 20 ms for room to write; stop_ or an expired limit then
            // drops the remaining bytes.
            if (stop_ || msLeft(giveUp) <= 0) return;
        } else {
            return;
        }
    }
}

void FakeSerialDevice::send(const std::string& bytes) { writeAll(bytes); }

std::string FakeSerialDevice::readFor(int ms) {
    size_t before = pending_.size();
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    // A quiet poll still returns true, so only the deadline or a dead line ends the wait.
    while (msLeft(deadline) > 0 && pump(msLeft(deadline))) {
    }
    // Only bytes that arrived during this call are returned, but all of pending_ is cleared,
    // including bytes left from before.
    std::string got = pending_.substr(before);
    pending_.clear();
    return got;
}

std::string FakeSerialDevice::readWaiting() {
    size_t before = pending_.size();
    for (;;) {
        const size_t had = pending_.size();
        // Stops at the first non-blocking poll that adds nothing, or when the line is dead.
        if (!pump(0) || pending_.size() == had) break;
    }
    std::string got = pending_.substr(before);
    pending_.clear();
    return got;
}

std::string FakeSerialDevice::readBytes(size_t n, int deadlineMs) {
    size_t before = pending_.size();
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(deadlineMs);
    // The result can exceed n bytes, since one read takes up to 4096; it can fall short when the
    // deadline passes or the line dies.
    while (pending_.size() - before < n && msLeft(deadline) > 0 && pump(msLeft(deadline))) {
    }
    std::string got = pending_.substr(before);
    pending_.clear();
    return got;
}

void FakeSerialDevice::closeMaster() {
    // exchange lets only one caller close the descriptor when the device thread and the test
    // thread both call this.
    int fd = master_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

std::string FakeSerialDevice::received() const {
    // Returns a copy under mutex_, because the device thread appends to received_ while tests read
    // it.
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
}

std::string FakeSerialDevice::hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        // Writes two upper-case hex digits per byte, separated by spaces: "AB\r" gives "41 42 0D".
        // b holds the two digits and the terminator.
        std::snprintf(b, sizeof b, "%02X", c);
        if (!out.empty()) out += ' ';
        out += b;
    }
    return out;
}

}  // namespace orva::test
