/*
 * Keeps bytes in memory until close(), which writes the whole array to the named file. The
 * destructor calls close() only if it has not run, then frees the array it owns.
 */
#include "IO/FileOutputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Util/ByteArray.h"

FileOutputStream::FileOutputStream() : DataOutputStream(new ByteArray()), name("") {}

FileOutputStream::FileOutputStream(const ZTString& name_, int n, int size)
    : DataOutputStream(new ByteArray(size > 0 ? size : 0)), name(name_), unused(n) {}

FileOutputStream::~FileOutputStream() {
    if (!closed) close();
    delete array;
}

void FileOutputStream::close() {
    closed = true;
    if (name.length() == 0) return;
    int fd = ::open(name.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const char* data = array->getArray(0);
    size_t left = static_cast<size_t>(array->getLength());
    // write may take fewer bytes than asked, so the loop resumes where it stopped; EINTR retries
    // and any other error ends the write.
    while (left > 0) {
        ssize_t w = ::write(fd, data, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += w;
        left -= static_cast<size_t>(w);
    }
    ::close(fd);
}
