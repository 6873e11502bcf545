#pragma once
// The control socket: the Linux stand-in for the tray menu, a local stream
// socket through which `orvactl` asks for the status, the about line, the
// exit check, a backup or a restore (protocol in app/ControlProtocol.h).
//
// It is made only by the holder of the single-instance lock, so only the
// running server replaces a stale socket file left by a server that did not
// end in order; a socket some other server still listens on is left alone.
// The file is created under umask 077 and checked to be 0600 and ours
// before the first accept. Every peer's user id (SO_PEERCRED) must equal the
// server's own; root is no exception for a server that is not root.
//
// One thread serves the connections, one request per connection. It polls
// every connection at once and reads what each has sent as it comes, so a
// slow or silent peer holds neither the main loop nor any other asker: each
// connection has its own `control_read` time to send its whole request, and
// past it is refused ("request timed out"). With many connections still
// sending at once, a new one closes the one that has waited longest (the
// log says so at most once a minute, with how many since its last line).
// Every connection is accepted at once, however many actions are in hand. A
// whole request's action is handed to the main thread, a few at a time (exit
// checks counted apart); the requests past those wait their turn here, in
// the order they came, at most `[limits] max_control_waiting` of them: one
// more is refused at once (kTooManyWaiting). The actions run on the main
// thread one at a time in the order they came, except an exit check, which
// runs before the others and even between the steps of a backup under way,
// so that `orvactl exit` stops a backup as a stop signal does. From its
// whole request to its answer, whether its action runs, waits behind another
// or waits its turn here, a peer hears a keep-alive line every quarter of a
// second. An action that ends the process (the stop after a passed exit
// check, a restore) is posted back to the main loop after its reply went
// out. Its commit point (Shell::commit)
// is where the stop begins: a request whose asker has gone (gave up
// waiting, was interrupted) before it is abandoned, the log says so, and the
// server serves on; one past it is carried out whole. From then on the
// server is ending (Shell::ending): every request that would change files
// or end it (an exit, a backup, a restore), whether it waits for the main
// thread or comes later, is refused at once with Shell::kEnding.
//
// Until the process ends every connection accepted is answered. Once the
// main loop has ended or the thread is stopped, an action not yet begun is
// never carried out: its peer, and every request that comes meanwhile, is
// refused with Shell::kEnding. When the thread is stopped (the end of the
// process), the socket file goes first, so a later asker finds no server;
// then the listener takes no more connections, those still being read and
// those waiting in its backlog get the same refusal, and it is closed; the
// actions that have begun are still answered, and end at their next step
// (a backup) or end the process themselves. Passwords never reach the log.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TCP/PeerLimits.h"
#include "Util/Thread.h"
#include "app/ControlProtocol.h"

namespace orva {

class MainLoop;
class InstanceLock;

class ControlSocket : public Thread {
public:
    ControlSocket(MainLoop& loop, Shell& shell);
    ~ControlSocket() override;

    // Whether a peer may use the socket: the same user id as the server.
    static bool peerAllowed(uid_t server, uid_t peer);

    // The refusal of a whole request while `[limits] max_control_waiting`
    // others wait for their turn.
    static constexpr const char* kTooManyWaiting = "too many requests waiting; nothing done";

    // Makes the listening socket at `path`; false with the reason when it
    // cannot (the lock not held, a path that is no socket or is in use, a
    // failed bind or a wrong mode).
    bool open(const std::string& path, const InstanceLock& lock, std::string* error);
    // open() and the serving thread; a failure gives a notice (standard
    // error and the program log) naming the path and the reason, and false;
    // the server runs on without the socket.
    bool start(const std::string& path, const InstanceLock& lock);

    int threadMain(void* cell) override;

    const std::string& path() const { return path_; }
    // Connections served so far, refused peers included (tests).
    int served() const { return served_.load(); }

    // Runs one request's action with the shell, as the main thread does;
    // an exception becomes a failed reply, an abandoned request a log line.
    // `askerGone` tells an exit or a restore, at its commit point, whether
    // the asker has gone.
    static ShellReply perform(Shell& shell, const control::Request& request,
                              const std::function<bool()>& askerGone = {});
    // Whether the asker on the connection has closed it.
    static bool askerGone(int fd);

private:
    struct Pending;
    // A connection whose request is still being read.
    struct Reading {
        int fd = -1;
        // Bytes not yet taken as lines; the lines taken; how many make the request.
        std::string buffer;
        std::vector<std::string> lines;
        size_t wanted = 1;
        control::Request request;
        int64_t deadlineMs = 0;
    };
    // A connection whose whole request waits for its answer: its action
    // handed to the main thread (`pending`), or none yet while as many are
    // in hand as may be.
    struct Asked {
        int fd = -1;
        // Its arguments are wiped once it is handed on.
        control::Request request;
        std::shared_ptr<Pending> pending;
        int64_t keepAliveAt = 0;
    };

    // Accepts one connection and checks its peer: false when none waits;
    // otherwise *fd is the connection of an allowed peer, or -1 (a peer
    // refused).
    bool acceptOne(int* fd);
    // The connection joins `reading_`.
    void startReading(int fd);
    // Takes what the peer has sent; true when the connection is done with
    // here (its request handed on or refused, or the peer gone).
    bool readSome(Reading& r);
    // Sends the refusal (none when empty) and closes the connection.
    static void refuse(int fd, const std::string& refusal);
    // Refuses the connections whose read time has passed.
    void expire();
    // Takes a whole request: refused at once when the server is ending and
    // the request would change it, or when it would wait past the limit;
    // otherwise posted, or queued until there is room in hand.
    void handOn(int fd, const control::Request& request);
    // Whether another action of this kind may be handed to the main thread.
    bool roomInHand(control::Command command) const;
    // Posts the waiting requests that have room in hand, in the order they came.
    void handOnWaiting();
    // Posts the action to the main loop.
    std::shared_ptr<Pending> post(const control::Request& request, int fd);
    // Answers the connections whose action is done, keeps the others'
    // peers waiting; refuses those not begun that the server's end forbids;
    // once stopped, gives up those whose action has not begun; hands on
    // those waiting for room. True while some connection still waits.
    bool settle();
    // How long the thread may wait before a keep-alive line is due.
    int64_t untilKeepAlive() const;
    // Whether an action handed on now would never run: the thread is
    // stopped or the main loop has ended.
    bool stopping() const;
    // Removes the socket file, while it is still the one made here.
    void removeFile();
    // The end of listening: the file goes, the listener takes no more, the
    // connections still being read and those in the backlog are refused as
    // the server is ending, and the listener is closed.
    void endListening();
    void closeListener();

    MainLoop& loop_;
    Shell& shell_;
    int listenFd_ = -1;
    // Readable when an action handed to the main thread is done.
    std::shared_ptr<int> wakeFd_;
    std::vector<Reading> reading_;
    std::vector<Asked> asked_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::atomic<int> served_{0};
    // The line that says a connection still sending was closed for a new one.
    OncePerMinute evictions_;
};

}  // namespace orva
