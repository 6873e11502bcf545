#pragma once
// The tray in a process of its own. When a display is set and the program
// `orva-tray` lies beside the server's executable, the server starts it and
// it speaks to the server over the control socket like `orvactl`. Losing the
// display (the desktop session ends, the X server dies) ends only that
// process, whose end is logged once; it is not started again, and the server
// serves on. The tray ends with the server: it asks the kernel for a signal
// when its parent dies, and it ends when nobody answers on the socket.
//
// This thread only waits for the child's end.
#include <sys/types.h>

#include <string>

#include "Util/Thread.h"

namespace orva {

class TrayProcess : public Thread {
public:
    // The tray program beside the running executable, or "" when there is none.
    static std::string programBesideServer();

    // Starts `program BASE_DIR SERVER_PID` with the stop signals unblocked
    // and the thread that waits for it; false (logged) when it cannot.
    bool start(const std::string& program, const std::string& baseDir);

    int threadMain(void* cell) override;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace orva
