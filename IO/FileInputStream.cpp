#include "IO/FileInputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "IO/MyRijndael.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"

FileInputStream::FileInputStream() : DataInputStream(new ByteArray()) {}

FileInputStream::FileInputStream(const ZTString& path, int) {
    int fd = ::open(path.cstr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileNotFoundException(path);

    // The size comes from the open file itself, and never more than that
    // is read: a file that grows meanwhile cannot overrun the array.
    struct stat st {};
    long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    if (size < 0 || size >= 0x7FFFFFFFLL) size = 0;
    const int s = static_cast<int>(size);
    auto* bytes = new ByteArray(s + 1);
    char* data = bytes->getArray(0);

    int got = 0;
    while (got < s) {
        ssize_t r = ::read(fd, data + got, static_cast<size_t>(s - got));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;  // the file shrank meanwhile
        got += static_cast<int>(r);
    }
    ::close(fd);
    // The read that meets the end of the file repeats the last byte.
    data[got] = got > 0 ? data[got - 1] : 0;
    array = bytes;
}

FileInputStream::~FileInputStream() { delete array; }

void FileInputStream::decode(const ZTString& key) {
    if (!array || array->getLength() == 0) return;
    MyRijndael cipher(key, Rijndael::Key32Bytes);
    cipher.decode(array->getArray(0), 0, array->getLength());
}
