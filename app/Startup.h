#pragma once
// The first steps of the program entry that need no container: choosing the
// base directory, making sure only one server runs on an installation, and
// the program log's folder.
#include <string>

namespace orva {

// "/STARTUP" as the one argument, exactly, makes the directory of the
// running executable (links resolved) the base directory; anything else
// gives ".". `exeLink` names the executable (the process's own by default).
std::string chooseBaseDirectory(int argc, char** argv, const std::string& exeLink = "/proc/self/exe");

// Raises the soft limit on open descriptors to the hard limit, so that
// sockets, threads and the database's journal do not run short under load;
// the limit now in force.
unsigned long long raiseDescriptorLimit();
// Makes "<base>/files", the program log's folder (mode 0700), when it is
// missing: without it every record of the log would be dropped, and
// installations made before the installation tool made it have none. False
// when it is missing and cannot be made.
bool makeProgramLogFolder(const std::string& base);

// The single-instance lock: an exclusive, non-blocking lock on
// "<lock_dir>/Orva-2_server.lock" held for the life of the process, then a
// shared one on "<lock_dir>/ORVA-2_server.lock" (the second named mutex).
// The server holds it for the life of the process, so the kernel releases
// it at exit; a tool that holds it for a while (the upgrade) lets it go
// when its InstanceLock goes.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The two lock files' names in the lock folder.
    static constexpr const char* kExclusiveFileName = "Orva-2_server.lock";
    static constexpr const char* kSharedFileName = "ORVA-2_server.lock";

    enum Result {
        Acquired,
        Busy,    // another process holds it (the reason names the lock file)
        Failed,  // a lock file could not be opened or locked
    };
    Result acquire(const std::string& lockDir, std::string* error = nullptr);
    // Whether acquire() took both locks: only the holder may replace the
    // files that belong to the running server (its control socket).
    bool held() const { return held_; }

private:
    bool held_ = false;
    int exclusiveFd_ = -1;
    int sharedFd_ = -1;
};

}  // namespace orva
