/*
 * Loads the program's language table and offers small file helpers around it. decodeFile reads
 * data.dat from the base directory, deciphers it in place with the settings' [keys] language key,
 * and requires a UTF-8 byte-order mark. It then keeps the text after the mark in the static table
 * `file`. getText and its wrappers look lines up in that table by a three-digit number, so
 * decodeFile must have run first; before it, or after clearTable, every lookup returns "Error
 * getText: NNN". encodeLanguageText and writeLanguageFile produce a file that decodeFile accepts
 * with the same key.
 */
#include "IO/CFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "IO/DataInputStream.h"
#include "IO/MyRijndael.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "platform/Files.h"
#include "platform/Console.h"
#include "platform/Settings.h"

ByteArray* CFile::file = nullptr;

namespace {

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};

// Reads at most `limit` bytes of an open file (the size taken from its
// status), so a file that changes meanwhile cannot overrun the buffer.
std::string readUpTo(int fd, long long limit) {
    std::string out;
    if (limit <= 0) return out;
    out.resize(static_cast<size_t>(limit));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::read(fd, &out[got], out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

std::string readWholeFile(const char* path, bool* ok) {
    *ok = false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    struct stat st {};
    long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    // Sizes of 0x7FFFFFFF bytes or more are read as empty, so every later int cast of the length
    // fits.
    if (size >= 0x7FFFFFFFLL) size = 0;
    std::string bytes = readUpTo(fd, size);
    ::close(fd);
    *ok = true;
    return bytes;
}

void consoleCharset(const unsigned char* b, size_t n) {
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        orva::consoleWrite(orva::ConsoleStream::Out, "file encode UTF-8\n");
    } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        orva::consoleWrite(orva::ConsoleStream::Out, "file encode UTF-16 Big Endian\n");
    } else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        orva::consoleWrite(orva::ConsoleStream::Out, "file encode UTF-16 Little Endian\n");
    }
}

// 1 for a UTF-8 mark, 3 for UTF-16 big-endian, 2 for little-endian, 0 when none is recognised; a
// buffer shorter than a mark gives 0.
int charsetOf(const unsigned char* b, size_t n) {
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return 1;
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return 3;
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return 2;
    return 0;
}

}  // namespace

std::string CFile::languageFilePath() { return orva::Settings::get().baseDir + "/data.dat"; }

void CFile::decodeFile() {
    const std::string path = languageFilePath();
    ZTPrintStream::println("DecodeFile %s", path.c_str());

    std::string bytes;
    std::string unreadable;  // why the file could not be read
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) unreadable = std::string("cannot open it: ") + std::strerror(errno);
    if (fd >= 0) {
        struct stat st {};
        long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
        if (size >= 0x7FFFFFFFLL) size = 0;
        orva::consolePrintf(orva::ConsoleStream::Out, "size %d\n", static_cast<int>(size));
        bytes = readUpTo(fd, size);
        ::close(fd);
    } else {
        orva::consolePrintf(orva::ConsoleStream::Out, "size %d\n", 0);
    }

    // Deciphering works in place; an empty or unopenable file skips it and fails the charset check
    // below.
    if (!bytes.empty()) {
        MyRijndael cipher(ZTString(orva::Settings::get().keyLanguage), Rijndael::Key32Bytes);
        cipher.decode(bytes.data(), 0, static_cast<int>(bytes.size()));
    }
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    consoleCharset(b, bytes.size());
    // The throw happens before `file` is replaced, so a failed reload leaves the previous table in
    // use.
    if (const int charset = charsetOf(b, bytes.size()); charset != 1) {
        // The message below names no cause; this line does.
        std::string reason = unreadable;
        if (reason.empty() && bytes.empty()) reason = "the file is empty";
        if (reason.empty() && orva::Settings::get().keyLanguage.empty())
            reason = "the settings file gives no [keys] language";
        if (reason.empty() && charset != 0) reason = "it holds UTF-16 text; the language file must be UTF-8";
        if (reason.empty()) reason = "it does not decipher with [keys] language (a wrong key, or no language file)";
        ZTPrintStream::println("Language file %s: %s", orva::absolutePath(path).c_str(), reason.c_str());
        throw CException("../IO/cfile", 42, ZTString::format("Incorrect charset file data %s", path.c_str()));
    }

    // Kept: the bytes after the mark, up to the first zero byte.
    size_t end = bytes.find('\0', 3);
    if (end == std::string::npos) end = bytes.size();
    // Example: 100 deciphered bytes with the first zero at offset 50 keep bytes 3 to 49, a table
    // of 47 bytes; with no zero byte, everything after the mark is kept.
    auto* table = new ByteArray(static_cast<int>(end - 3));
    if (end > 3) table->setBytes(bytes.data(), 3, 0, static_cast<int>(end - 3));
    delete file;
    file = table;

    if (end > 3) orva::consoleWrite(orva::ConsoleStream::Out, std::string_view(bytes.data() + 3, end - 3));
}

ZTString CFile::getText(int number) {
    // Example: number 27 gives the prefix "027", and the first later line that starts with it
    // wins.
    const ZTString prefix = ZTString::format("%03d", number);
    ZTString result = ZTString::format("Error getText: %03d", number);
    ByteArray* table = file;
    if (!table) return result;
    DataInputStream in(table);
    try {
        in.readLine();  // the header is never matched
        while (in.isAvailable()) {
            ZTString line = in.readLine();
            if (line.startWith(prefix)) {
                result = parseLanguage(line);
                break;
            }
        }
    } catch (ArrayListException&) {
        // Data ending in a bare CR: no further line can be found. A lookup
        // never raises.
    }
    return result;
}

ZTString CFile::getLine(int number) { return getText(number); }

std::string CFile::GetLine(int number) { return getText(number).str(); }

// Converts the looked-up UTF-8 text to the ANSI code page; the error text is converted too.
ZTString CFile::getTextWindows(int number) { return getText(number).changeCharset(CP_UTF8, CP_ACP); }

ZTString CFile::parseLanguage(const ZTString& line) {
    // Takes the text between the first and second ';'. Example: "025;Off schedule;" gives "Off
    // schedule". With no first ';' the text starts at 0, with no second ';' it ends before the
    // last character, and an empty span gives "".
    const int first = line.indexOf(ZTString(";"));
    const int b = first < 0 ? 0 : first + 1;
    int e = line.indexOf(ZTString(";"), b);
    if (e < 0) e = line.length() - 1;
    if (e <= b) return ZTString("");
    return line.substring(b, e);
}

long long CFile::sizeFile(const char* path) {
    struct stat st {};
    // A null path, a missing file and an empty file all give 0.
    if (!path || ::stat(path, &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

int CFile::deleteFile(const char* path) {
    if (!path) return -1;
    return ::unlink(path) == 0 ? 0 : -1;
}

int CFile::getCharset(const ByteArray& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.getArray(0));
    // A null array counts as zero bytes and so gives charset 0.
    const size_t n = b ? static_cast<size_t>(bytes.getLength()) : 0;
    consoleCharset(b, n);
    return charsetOf(b, n);
}

int CFile::getCharsetFile(const ZTString& path) {
    unsigned char head[3] = {0, 0, 0};
    size_t n = 0;
    int fd = ::open(path.cstr(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Only the first three bytes are read, enough for any mark; an unopenable file gives 0.
        std::string bytes = readUpTo(fd, 3);
        ::close(fd);
        n = bytes.size();
        std::memcpy(head, bytes.data(), n);
    }
    consoleCharset(head, n);
    return charsetOf(head, n);
}

ByteArray* CFile::decodeFile(const ZTString& path, const ZTString& key) {
    bool ok = false;
    std::string bytes = readWholeFile(path.cstr(), &ok);
    // The caller owns the returned array. An unreadable file gives a zero-length array and not
    // null, so failure and an empty file look alike.
    auto* out = new ByteArray(static_cast<int>(bytes.size()));
    if (!bytes.empty()) {
        MyRijndael cipher(key, Rijndael::Key32Bytes);
        cipher.decode(bytes.data(), 0, static_cast<int>(bytes.size()));
        out->setBytes(bytes.data(), 0, 0, static_cast<int>(bytes.size()));
    }
    return out;
}

ZTString& CFile::Convert(ZTString& text) {
    static const unsigned char from[18] = {0xA5, 0xC6, 0xCA, 0xA3, 0xD1, 0xD3, 0x8C, 0x8F, 0xAF,
                                           0xB9, 0xE6, 0xEA, 0xB3, 0xF1, 0xF3, 0x9C, 0x9F, 0xBF};
    static const unsigned char to[18] = {0xA4, 0x8F, 0xA8, 0x9D, 0xE3, 0xE0, 0x97, 0x8D, 0xBD,
                                         0xA5, 0x86, 0xA9, 0x88, 0xE4, 0xA2, 0x98, 0xAB, 0xBE};
    // One look-up per byte, so a letter already converted is never
    // converted again.
    for (int i = 0; i < text.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text.charAt(i));
        for (int k = 0; k < 18; ++k) {
            if (from[k] == c) {
                text.setCharAt(i, static_cast<char>(to[k]));
                break;
            }
        }
    }
    return text;
}

bool CFile::isExist(const ZTString& path) {
    // Existence here means readable by this process; a file it may not open counts as absent.
    int fd = ::open(path.cstr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

ByteArray CFile::encodeLanguageText(const std::string& source, const ZTString& key) {
    std::string plain;
    // The mark is added only when the source lacks it, because decodeFile rejects text without it
    // after deciphering.
    if (source.compare(0, 3, reinterpret_cast<const char*>(kBom), 3) != 0) {
        plain.assign(reinterpret_cast<const char*>(kBom), 3);
    }
    plain += source;
    // A final newline lets the last line be read as a whole line; a source that is empty or only a
    // mark stays just the mark.
    if (plain.size() > 3 && plain.back() != '\n') plain += '\n';
    ByteArray out(static_cast<int>(plain.size()));
    MyRijndael cipher(key, Rijndael::Key32Bytes);
    cipher.encode(plain.data(), 0, static_cast<int>(plain.size()));
    out.setBytes(plain.data(), 0, 0, static_cast<int>(plain.size()));
    return out;
}

bool CFile::writeLanguageFile(const ZTString& sourcePath, const ZTString& outPath, const ZTString& key) {
    bool ok = false;
    std::string source = readWholeFile(sourcePath.cstr(), &ok);
    if (!ok) return false;
    ByteArray bytes = encodeLanguageText(source, key);
    // The output is truncated and created readable only by its owner.
    int fd = ::open(outPath.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* data = bytes.getArray(0);
    size_t left = static_cast<size_t>(bytes.getLength());
    bool written = true;
    // Loops because write may write fewer bytes than asked; EINTR is retried, and any other error
    // gives false.
    while (left > 0) {
        ssize_t w = ::write(fd, data, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            written = false;
            break;
        }
        data += w;
        left -= static_cast<size_t>(w);
    }
    // A failing close also counts as a failed write.
    if (::close(fd) != 0) written = false;
    return written;
}

void CFile::clearTable() {
    // Afterwards getText returns the error text until decodeFile runs again.
    delete file;
    file = nullptr;
}
