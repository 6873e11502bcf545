#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orva {

namespace {

std::string reason(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

// A rename is durable only once the directory entry itself is on disk.
bool syncDirectory(const std::string& dir, std::string* error) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        *error = reason("cannot sync directory", dir, errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string rel = path;
    while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
    if (rel.empty() || rel == ".") return cwd;
    return std::string(cwd) + (cwd[1] ? "/" : "") + rel;
}

bool readWholeFile(const std::string& path, std::string* bytes, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = reason("cannot open", path, errno);
        return false;
    }
    bytes->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = reason("cannot read", path, errno);
            ::close(fd);
            return false;
        }
        bytes->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writeFileDurably(const std::string& path, const std::string& bytes, std::string* error) {
    return writeFileDurably(
        path,
        [&](int fd, std::string* why) {
            if (writeAll(fd, bytes.data(), bytes.size())) return true;
            *why = reason("cannot write", path, errno);
            return false;
        },
        error);
}

bool writeFileDurably(const std::string& path, const std::function<bool(int fd, std::string* error)>& fill,
                      std::string* error) {
    const std::string dir = directoryOf(path);
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    // mkstemp creates the file owner-only (0600) and never reuses a name.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = reason("cannot create a file in", dir, errno);
        return false;
    }
    auto fail = [&](const std::string& what, int err) {
        ::unlink(temp.c_str());
        *error = reason(what, path, err);
        return false;
    };
    if (!fill(fd, error)) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail("cannot flush", err);
    }
    if (::close(fd) != 0) return fail("cannot close", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot put in place", errno);
    return syncDirectory(dir, error);
}

bool renameDurably(const std::string& from, const std::string& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        *error = reason("cannot rename " + from + " to", to, errno);
        return false;
    }
    return syncDirectory(directoryOf(to), error);
}

}  // namespace orva
