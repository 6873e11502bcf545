/*
 * Hands out TCP ports and named locks so that test processes on one computer do not get the same
 * one, using flock on lock files in the temporary folder. reservePort walks the range from
 * reservedRange and takes a port only when its lock file can be flocked at once and
 * portFreeEverywhere finds it bindable; the descriptor stays open, so the lock lasts until the
 * process exits. MachineLock waits for its named lock and counts holders per name in one
 * process-wide table: the first holder opens the file and the last one closes it.
 * enterOwnNetworkIfAsked may first move the process into a network namespace of its own, and
 * ownNetwork reports whether it did.
 */
#include "support/TestPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orva::test {

namespace {

// An empty TMPDIR counts as unset, so the folder falls back to /tmp.
std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

}  // namespace

// For example, the name "port-3010" with TMPDIR unset gives "/tmp/orva-test-port-3010.lock".
std::string machineLockFile(const std::string& name) { return tempFolder() + "/orva-test-" + name + ".lock"; }

namespace {

// An open lock file, flocked; -1 when it cannot be had (at once unless `wait`).
int lockFile(const std::string& name, bool wait) {
    // Every process builds the same path for one name, so their flocks on it exclude each other.
    const std::string path = machineLockFile(name);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    int r;
    // A signal can interrupt a waiting flock with EINTR; the loop retries so only a real failure,
    // or a held lock when not waiting, gives -1.
    do {
        r = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reserved range [first, last): the 10,000 ports below the ephemeral range.
std::pair<int, int> reservedRange() {
    // These values stand only until the kernel's range is read from the next line.
    int low = 32768, high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    in >> low >> high;
    // Ports at or below 1024 are privileged, so no range below the ephemeral range can be used.
    if (low <= 1024) throw std::runtime_error("no port range below the ephemeral range");
    // With the usual low bound 32768 this gives [22768, 32768); with a low bound of 5000, low -
    // 10000 goes below 1024 and the range is clamped to [1024, 5000).
    return {std::max(1024, low - 10000), low};
}

// Written only by enterOwnNetworkIfAsked, which runs before any thread starts, so reads need no
// lock.
bool g_ownNetwork = false;

// Brings the loopback interface of the current network namespace up.
bool loopbackUp() {
    // SIOCGIFFLAGS and SIOCSIFFLAGS need a socket to be issued on, and a datagram socket is
    // enough.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq r{};
    // The zero-initialised ifreq keeps the name NUL-terminated, since at most size - 1 bytes are
    // copied.
    std::strncpy(r.ifr_name, "lo", sizeof r.ifr_name - 1);
    // The current flags are read first, so setting IFF_UP keeps all the other flags as they are.
    bool up = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    close(s);
    return up;
}

}  // namespace

// Only the exact value "1" asks for a namespace; any other value, or none, leaves the process
// where it is.
void enterOwnNetworkIfAsked() {
    const char* asked = std::getenv("ORVA_TEST_OWN_NETWORK");
    if (!asked || std::strcmp(asked, "1") != 0) return;
    // The namespace the process had, to go back to should the new one have
    // no loopback.
    const int before = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const char* failed = nullptr;
    int error = 0;
    // If the namespace handle cannot be opened, unshare is not tried at all, because there would
    // be no way back should the loopback fail.
    if (before < 0 || unshare(CLONE_NEWNET) != 0) {
        failed = "a network namespace";
        error = errno;
    } else if (!loopbackUp()) {
        failed = "its loopback up";
        // errno is saved before setns, which could overwrite it, so the message names the loopback
        // failure.
        error = errno;
        // If neither the new namespace nor the old one can be used, the process has no usable
        // network, so it exits.
        if (setns(before, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "cannot go back to the machine's network: %s\n", std::strerror(errno));
            std::exit(1);
        }
    }
    if (before >= 0) close(before);
    if (failed) {
        std::fprintf(stderr, "no network of its own (cannot make %s: %s): port 3010 is taken in turns\n", failed,
                     std::strerror(error));
        return;
    }
    // Only reached when the loopback is up inside the new namespace.
    g_ownNetwork = true;
}

bool ownNetwork() { return g_ownNetwork; }

// The probe binds the wildcard address, so it fails if any local address already has the port
// bound.
bool portFreeEverywhere(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    // SO_REUSEADDR lets the bind succeed past connections lingering in TIME_WAIT, so these do not
    // make the port look taken.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 1) == 0;
    close(s);
    return free;
}

namespace {
std::mutex heldGuard;
std::map<int, int> heldPorts;  // port -> holders in this process
}  // namespace

// Holders are counted, so a port noted twice stays held until it is released twice; a release with
// no hold leaves no entry, because the count drops to -1 and the entry is erased.
void noteHeldHere(int port, bool held) {
    std::lock_guard<std::mutex> g(heldGuard);
    if (held) {
        ++heldPorts[port];
    } else if (--heldPorts[port] <= 0) {
        heldPorts.erase(port);
    }
}

bool heldHere(int port) {
    std::lock_guard<std::mutex> g(heldGuard);
    return heldPorts.count(port) > 0;
}

// The static cursor carries the search position from one call to the next, so successive calls in
// a process go on through the range instead of testing the same ports again; the mutex guards it.
int reservePort() {
    static std::mutex m;
    static int next = 0;
    std::lock_guard<std::mutex> g(m);
    const auto [first, last] = reservedRange();
    const int size = last - first;
    // Processes start at different places, so they seldom meet on a lock.
    if (next == 0) next = first + static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) % size);
    for (int tried = 0; tried < size; ++tried) {
        const int port = next;
        // The cursor wraps from last - 1 back to first, and the loop stops after size tries, so
        // each port is tried at most once per call.
        next = next + 1 >= last ? first : next + 1;
        const int fd = lockFile("port-" + std::to_string(port), false);
        if (fd < 0) continue;
        // The lock alone is not enough: a process that takes no lock, or a listener not started by
        // a test, may already use the port.
        if (!portFreeEverywhere(port)) {
            close(fd);
            continue;
        }
        return port;  // the descriptor stays open, and the lock held, until the process ends
    }
    throw std::runtime_error("no free port in the reserved range");
}

namespace {

// Maps each lock name to its open descriptor and the number of MachineLock objects in this process
// that hold it.
struct HeldLocks {
    std::mutex m;
    std::map<std::string, std::pair<int, int>> byName;  // descriptor, holders
};
HeldLocks& heldLocks() {
    // The table is allocated and never destroyed, so it stays usable by any MachineLock destructor
    // that runs while the program exits.
    static HeldLocks* const h = new HeldLocks;
    return *h;
}

}  // namespace

MachineLock::MachineLock(std::string name) : name_(std::move(name)) {
    HeldLocks& h = heldLocks();
    std::lock_guard<std::mutex> g(h.m);
    auto it = h.byName.find(name_);
    // A lock this process already holds is shared: only the count goes up, and flock is not called
    // again, because it is already held.
    if (it != h.byName.end()) {
        ++it->second.second;
        return;
    }
    // Waits for any other process that holds the lock; the table's mutex stays locked meanwhile,
    // so other holders in this process also wait.
    const int fd = lockFile(name_, true);
    if (fd < 0) throw std::runtime_error("cannot take the machine-wide test lock " + name_);
    h.byName[name_] = {fd, 1};
}

MachineLock::~MachineLock() {
    HeldLocks& h = heldLocks();
    std::lock_guard<std::mutex> g(h.m);
    auto it = h.byName.find(name_);
    // The descriptor is closed only by the last holder in the process, and closing it releases the
    // flock.
    if (it == h.byName.end() || --it->second.second > 0) return;
    close(it->second.first);
    h.byName.erase(it);
}

}  // namespace orva::test
