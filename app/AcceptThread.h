#pragma once
// The accept loops of the two listeners. Each runs on its own thread, takes
// every connection at once and hands it to its handler, which makes the
// connection object (a workstation session or a picture-device session).
//
// Neither loop waits between connections: the first frames, the pace of
// each peer address and the places before the login are the handler's (the
// server's way in, TCP/Admission.h). After a failed accept the workstation loop waits
// `[timing] accept_delay` (5000 ms) and
// the picture-device loop `[timing] duv_accept_pause` (500 ms), so a
// lasting error does not spin. Both wait for a connection in slices and
// stop on their flag. A failed accept writes its line to the console only.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

#include "IO/CTCP.h"
#include "Util/Thread.h"

class AcceptThread : public Thread {
public:
    // True when the connection was served; false when it was closed at once.
    using Handler = std::function<bool(SOCKET socket, sockaddr_in peer)>;

    // The workstation and the picture-device loops.
    static AcceptThread* workstations(CTCP* listener, Handler handler);
    static AcceptThread* pictureDevices(CTCP* listener, Handler handler);

    AcceptThread(CTCP* listener, int64_t failurePauseMs, std::string failureLine, Handler handler);
    ~AcceptThread() override;

    int threadMain(void* cell) override;

    // Accepted connections and failed accepts so far (tests).
    int accepted() const { return accepted_.load(); }
    int failures() const { return failures_.load(); }

private:
    // Waits until the listener has a connection waiting or the thread stops.
    bool waitReadable();

    CTCP* listener_;
    int64_t failurePauseMs_;
    std::string failureLine_;
    Handler handler_;
    std::atomic<int> accepted_{0};
    std::atomic<int> failures_{0};
};
