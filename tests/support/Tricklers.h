#pragma once
// Peers without credentials for tests and benches.
//
// Tricklers: connections from given loopback addresses (127.0.0.x; any
// 127/8 address is this computer's) that each send a frame one byte a
// second, over and over (an empty frame: they stay silent), and never
// finish a login. With `reconnect`, a connection the server closes is made
// again at once (at the next look, every 20 ms); without, it stays closed.
// The first connections are made one after another over `spreadMs` (0: all
// at once): a burst of connects that finds a listener's backlog full mostly
// waits for its SYNs to be sent again, seconds later.
//
// ConnectionFlood: connections that each come from an address never used
// before in this process (127.1.0.1 upwards), or all from one given address,
// send one frame at once (or stay silent), and are followed, when the server
// closes one, by the next: at most `perSecond` made a second (0: as fast as
// the server closes them), never more than `concurrent` open or being made,
// so the listener's backlog never fills with them. It raises the process's
// own descriptor limit to its hard limit to hold them.
//
// Squatters: from each of a few addresses a few silent connections that
// stand where a newcomer waits for its address's turn on the workstation
// port. The outsider knows the pace: of each address, the connection whose
// turn has come is closed `holdMs` after it, before the server would take
// it, and another made at once; the next turn comes one pace after. A
// connection the server closes is made again at once.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orva::test {

class Tricklers {
public:
    Tricklers(int port, std::vector<std::string> sources, std::string frame, bool reconnect = true,
              int spreadMs = 0);
    ~Tricklers();
    Tricklers(const Tricklers&) = delete;
    Tricklers& operator=(const Tricklers&) = delete;

    // Connections open or being made at the last look.
    int open() const { return open_.load(); }
    // Connections the server has closed so far.
    int closed() const { return closed_.load(); }
    // How long each connection the server closed had lived, in ms.
    std::vector<double> lifetimesMs() const;

private:
    void run();

    int port_;
    std::vector<std::string> sources_;
    std::string frame_;
    bool reconnect_;
    int spreadMs_;
    std::atomic<int> open_{0}, closed_{0};
    mutable std::mutex mutex_;
    std::vector<double> lifetimes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ConnectionFlood {
public:
    struct Options {
        int port = 0;
        int perSecond = 0;
        int concurrent = 200;
        // "" a fresh address for each connection.
        std::string source = "";
        // The frame each sends at once; none: silent.
        std::function<std::string()> frame = nullptr;
    };
    explicit ConnectionFlood(Options options);
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Connections made so far, and those the server has closed: within
    // kAtOnceMs of their connect (refused), and later (taken or timed out).
    static constexpr int kAtOnceMs = 100;
    int made() const { return made_.load(); }
    int closedAtOnce() const { return closedAtOnce_.load(); }
    int closedLater() const { return closedLater_.load(); }
    int closed() const { return closedAtOnce() + closedLater(); }

private:
    void run();

    Options options_;
    std::atomic<int> made_{0}, closedAtOnce_{0}, closedLater_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Squatters {
public:
    Squatters(int port, std::vector<std::string> sources, int each, int paceMs, int holdMs);
    ~Squatters();
    Squatters(const Squatters&) = delete;
    Squatters& operator=(const Squatters&) = delete;

    // Connections made so far.
    int made() const { return made_.load(); }

private:
    void run();

    int port_;
    std::vector<std::string> sources_;
    int each_, paceMs_, holdMs_;
    std::atomic<int> made_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orva::test
