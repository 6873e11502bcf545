#pragma once
// The accept loops of the two listeners. Each runs on its own thread, takes
// every connection at once and hands it to its handler, which makes the
// connection object (a workstation session or a picture-device session).
//
// The workstation loop paces each peer address: a connection from an
// address whose last session was started less than `[timing] accept_delay`
// (5000 ms) before is handed over with the moment its session may start,
// one delay after that last one; it holds its place meanwhile and is never
// refused for the pace. Connections from different addresses do not wait
// for each other. A connection the handler refuses (closed at once) sets no
// pace. After a failed accept the workstation loop waits accept_delay and
// the picture-device loop `[timing] duv_accept_pause` (500 ms), so a
// lasting error does not spin. Both wait for a connection in slices and
// stop on their flag. A failed accept writes its line to the console only.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "IO/CTCP.h"
#include "Util/Thread.h"

class AcceptThread : public Thread {
public:
    // True when the connection was served; false when it was closed at once.
    // `startMs` (orva::Clock ticks) is when its session may start.
    using Handler = std::function<bool(SOCKET socket, sockaddr_in peer, int64_t startMs)>;

    // The workstation and the picture-device loops.
    static AcceptThread* workstations(CTCP* listener, Handler handler);
    static AcceptThread* pictureDevices(CTCP* listener, Handler handler);

    // `paceMs`: the least time between two session starts of one address.
    AcceptThread(CTCP* listener, int64_t paceMs, int64_t failurePauseMs, std::string failureLine,
                 Handler handler);
    ~AcceptThread() override;

    int threadMain(void* cell) override;

    // Accepted connections and failed accepts so far (tests).
    int accepted() const { return accepted_.load(); }
    int failures() const { return failures_.load(); }

private:
    // Waits until the listener has a connection waiting or the thread stops.
    bool waitReadable();

    // When a connection from `address` may start its session.
    int64_t startFor(uint32_t address, int64_t now);

    CTCP* listener_;
    int64_t paceMs_;
    // The last session start of each address paced still (this thread's own).
    std::map<uint32_t, int64_t> lastStarts_;
    int64_t failurePauseMs_;
    std::string failureLine_;
    Handler handler_;
    std::atomic<int> accepted_{0};
    std::atomic<int> failures_{0};
};
