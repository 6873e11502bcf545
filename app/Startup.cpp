/*
 * Prepares a server start without the container: it picks the base directory from the command
 * line, raises the soft descriptor limit to the hard one, makes the log folder and takes the
 * single-instance lock. acquire() takes a non-blocking exclusive flock on one file, then a shared
 * flock on a second file in the same folder. The InstanceLock keeps both descriptors and closes
 * them in its destructor, which releases the locks.
 */
#include "app/Startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/Files.h"

namespace orva {

std::string chooseBaseDirectory(int argc, char** argv, const std::string& exeLink) {
    // Any other argument count or text keeps the working directory, for example no arguments, two
    // arguments, or "/startup" in lower case.
    if (argc != 2 || std::strcmp(argv[1], "/STARTUP") != 0) return ".";
    char real[PATH_MAX];
    // realpath follows every link, so the directory is that of the real executable file; a failure
    // falls back to ".".
    if (!realpath(exeLink.c_str(), real)) return ".";
    std::string path = real;
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // An executable in the root keeps "/" rather than an empty string: "/srv" gives "/", and
    // "/opt/orva/bin/srv" gives "/opt/orva/bin".
    return slash == 0 ? "/" : path.substr(0, slash);
}

unsigned long long raiseDescriptorLimit() {
    rlimit r{};
    // Returns 0 when the limit cannot be read.
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        // When setrlimit fails, r keeps the old values, so the returned value is still the soft
        // limit in force.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return static_cast<unsigned long long>(r.rlim_cur);
}

bool makeProgramLogFolder(const std::string& base) {
    const std::string dir = base + "/files";
    // An existing entry counts as success. errno is read only after mkdir has failed, because ||
    // stops at a success.
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

namespace {

int openLockFile(const std::string& path, std::string* error) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_CLOEXEC keeps the
    // descriptor, and with it the lock, out of spawned programs such as the tray.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return fd;
}

}  // namespace

InstanceLock::~InstanceLock() {
    // Closing each file's last descriptor releases its flock lock.
    if (sharedFd_ >= 0) ::close(sharedFd_);
    if (exclusiveFd_ >= 0) ::close(exclusiveFd_);
}

InstanceLock::Result InstanceLock::acquire(const std::string& lockDir, std::string* error) {
    const std::string exclusive = absolutePath(lockDir + "/" + kExclusiveFileName);
    exclusiveFd_ = openLockFile(exclusive, error);
    if (exclusiveFd_ < 0) return Failed;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting. errno
    // is saved before building the message can change it.
    if (flock(exclusiveFd_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (error) {
            *error = e == EWOULDBLOCK ? "another process holds the lock file " + exclusive +
                                            ": a server already runs on this installation"
                                      : "cannot lock " + exclusive + ": " + std::strerror(e);
        }
        // Busy only when the lock is held elsewhere; any other flock error is Failed.
        return e == EWOULDBLOCK ? Busy : Failed;
    }
    const std::string shared = absolutePath(lockDir + "/" + kSharedFileName);
    sharedFd_ = openLockFile(shared, error);
    if (sharedFd_ < 0) return Failed;
    if (flock(sharedFd_, LOCK_SH | LOCK_NB) != 0) {
        if (error) *error = "cannot lock " + shared + ": " + std::strerror(errno);
        return Failed;
    }
    // held_ becomes true only after both locks succeed; descriptors opened before a failure stay
    // with the object until its destructor.
    held_ = true;
    return Acquired;
}

}  // namespace orva
