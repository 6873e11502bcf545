#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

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

constexpr char kRandomLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomPart = 6;
// Tries at fresh random names before a folder is taken to be full of them.
constexpr int kNameTries = 100;

std::string randomPart() {
    static thread_local std::mt19937_64 draw{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof kRandomLetters - 2);
    std::string part(kRandomPart, ' ');
    for (char& c : part) c = kRandomLetters[pick(draw)];
    return part;
}

// The start of the unfinished file's name beside `base` in `dir`,
// "<dir>/.<base>.", to be followed by the six random characters. The whole
// name must fit where any name the folder takes fits: a long `base` is
// shortened, at a character's start, by the 8 bytes the unfinished name adds.
std::string unfinishedPrefix(const std::string& dir, const std::string& base) {
    const long most = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    const size_t nameMax = most > 0 ? static_cast<size_t>(most) : 255;
    constexpr size_t kAdded = 2 + kRandomPart;  // the two dots and the random part
    std::string kept = base;
    if (kept.size() + kAdded > nameMax) {
        kept.resize(nameMax > kAdded ? nameMax - kAdded : 0);
        // A UTF-8 character is cut whole or kept whole.
        while (!kept.empty() && (static_cast<unsigned char>(base[kept.size()]) & 0xC0) == 0x80) kept.pop_back();
    }
    return dir + "/." + kept + ".";
}

// Gives the whole unnamed file `fd` a name "<prefix>XXXXXX" beside its target.
bool nameUnnamedFile(int fd, const std::string& prefix, const UnfinishedFile& how, std::string* temp,
                     std::string* error) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int i = 0; i < kNameTries; ++i) {
        const std::string name = prefix + randomPart();
        if (how.record && !how.record(name, error)) return false;
        int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc: linking by the descriptor itself needs more rights,
        // but may be allowed.
        if (rc != 0 && errno == ENOENT && !pathExists(self))
            rc = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (rc == 0) {
            *temp = name;
            return true;
        }
        if (errno != EEXIST) {
            *error = reason("cannot name", name, errno);
            return false;
        }
    }
    *error = reason("cannot name a file like", prefix + "XXXXXX", EEXIST);
    return false;
}

}  // namespace

int createRandomFile(const std::string& prefix, const std::string& suffix,
                     const std::function<bool(const std::string& path, std::string* error)>& record, std::string* path,
                     std::string* error) {
    for (int i = 0; i < kNameTries; ++i) {
        const std::string name = prefix + randomPart() + suffix;
        if (record && !record(name, error)) return -1;
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *path = name;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    *error = reason("cannot create a file in", directoryOf(prefix), errno);
    return -1;
}

bool isRandomName(const std::string& name, const std::string& prefix, const std::string& suffix) {
    if (name.size() != prefix.size() + kRandomPart + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return false;
    const std::string part = name.substr(prefix.size(), kRandomPart);
    return part.find_first_not_of(kRandomLetters) == std::string::npos;
}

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

int openRegularFile(const std::string& path, bool followLink, std::string* error, unsigned* type) {
    if (type) *type = 0;
    // Without blocking: a FIFO opened for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        *error = reason("cannot open", path, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = reason("cannot read", path, errno);
        ::close(fd);
        return -1;
    }
    if (type) *type = st.st_mode & S_IFMT;
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readDescriptor(int fd, const std::string& path, std::string* bytes, std::string* error) {
    bytes->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = reason("cannot read", path, errno);
            return false;
        }
        bytes->append(buf, static_cast<size_t>(n));
    }
}

bool readWholeFile(const std::string& path, std::string* bytes, std::string* error) {
    const int fd = openRegularFile(path, true, error);
    if (fd < 0) return false;
    const bool ok = readDescriptor(fd, path, bytes, error);
    ::close(fd);
    return ok;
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
                      std::string* error, const UnfinishedFile& how) {
    const std::string dir = directoryOf(path);
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = unfinishedPrefix(dir, base);
    // Empty while the unfinished file has no name.
    std::string temp;
    int fd = how.unnamed ? ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
    // A file system without unnamed files (or a kernel without them) says
    // so in one of several ways: the named file's own error is the one told.
    if (fd < 0) fd = createRandomFile(prefix, "", how.record, &temp, error);
    if (fd < 0) return false;
    auto fail = [&](const std::string& what, int err) {
        if (!temp.empty()) ::unlink(temp.c_str());
        *error = reason(what, path, err);
        return false;
    };
    if (!fill(fd, error)) {
        ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
        return false;
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail("cannot flush", err);
    }
    if (temp.empty() && !nameUnnamedFile(fd, prefix, how, &temp, error)) {
        ::close(fd);
        return false;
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
