#include "DataBase/ScrambleVfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/Settings.h"

namespace orva {

const char* const kShortKeyRefused =
    "database key shorter than 5 characters and no default key configured ([keys] database_short)";

namespace {

constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr uint32_t kMinPage = 512;
constexpr uint32_t kMaxPage = 65536;
constexpr size_t kMaxKeyLen = 32767;

// One key with its mask laid out for a whole page: mask[p] is the byte that
// the byte at page position p is combined with. Shared by every file opened
// with the key, so the hot path is a plain XOR of two arrays.
struct KeyMask {
    std::string key;
    std::vector<unsigned char> mask;  // kMaxPage bytes

    explicit KeyMask(std::string k) : key(std::move(k)), mask(kMaxPage) {
        const size_t len = key.size();
        for (uint32_t p = 0; p < kMaxPage; ++p) {
            unsigned char kb = static_cast<unsigned char>(key[len - 1 - (p % len)]);
            mask[p] = static_cast<unsigned char>((kb << 2) & 0xFF);
        }
    }
};

using MaskPtr = std::shared_ptr<const KeyMask>;

std::mutex g_keyMutex;
MaskPtr g_processKey;  // the key of the last keyed open
// The key of the keyed open running on this thread, for the file it opens.
thread_local const MaskPtr* t_pendingKey = nullptr;

MaskPtr processKey() {
    std::lock_guard<std::mutex> g(g_keyMutex);
    return g_processKey;
}

sqlite3_vfs* g_real = nullptr;  // the wrapped default VFS
sqlite3_vfs g_vfs;
sqlite3_io_methods g_io;

struct ScrambleFile {
    sqlite3_file base;
    sqlite3_file* real = nullptr;
    bool scramble = false;
    // The page size the file is laid out in, as the header of page 1 gives
    // it; 0 while no header has been seen.
    uint32_t pageSize = 0;
    // The size of the last whole-page access: the page size SQLite is using
    // while the file has no header yet.
    uint32_t lastWhole = 0;
    MaskPtr key;
};

constexpr size_t kRealOffset = (sizeof(ScrambleFile) + 15) & ~size_t(15);

ScrambleFile* sf(sqlite3_file* f) { return reinterpret_cast<ScrambleFile*>(f); }

bool isPageSize(uint64_t v) { return v >= kMinPage && v <= kMaxPage && (v & (v - 1)) == 0; }

uint32_t decodePageSize(unsigned char hi, unsigned char lo) {
    uint32_t v = (uint32_t(hi) << 8) | lo;
    if (v == 1) v = kMaxPage;
    return isPageSize(v) ? v : 0;
}

// The page size in bytes 0 to 17 of page 1, when bytes 0 to 15 are `header`;
// otherwise 0. Both lie inside the smallest page, so their positions are their
// offsets whatever the page size is.
uint32_t headerPageSize(const unsigned char* b, const char* header) {
    return std::memcmp(b, header, 16) == 0 ? decodePageSize(b[16], b[17]) : 0;
}

// dst = a XOR b over n bytes, a word at a time.
void xorBytes(const unsigned char* a, const unsigned char* b, size_t n, unsigned char* dst) {
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + j, 8);
        std::memcpy(&y, b + j, 8);
        x ^= y;
        std::memcpy(dst + j, &x, 8);
    }
    for (; j < n; ++j) dst[j] = a[j] ^ b[j];
}

// XOR of n bytes that start at file offset `off`, page by page.
void transform(const KeyMask& k, uint32_t pageSize, sqlite3_int64 off, const unsigned char* src, size_t n,
               unsigned char* dst) {
    const unsigned char* m = k.mask.data();
    while (n > 0) {
        uint32_t pos = static_cast<uint32_t>(static_cast<uint64_t>(off) % pageSize);
        size_t chunk = pageSize - pos;
        if (chunk > n) chunk = n;
        xorBytes(src, m + pos, chunk, dst);
        src += chunk;
        dst += chunk;
        off += static_cast<sqlite3_int64>(chunk);
        n -= chunk;
    }
}

// Takes the page size from the header on disk, when the file has one.
void loadPageSize(ScrambleFile* f) {
    unsigned char b[18];
    if (f->real->pMethods->xRead(f->real, b, 18, 0) != SQLITE_OK) return;
    transform(*f->key, kMinPage, 0, b, 18, b);
    if (uint32_t ps = headerPageSize(b, kScrambleHeader)) f->pageSize = ps;
}

// The page size whose positions apply to `n` bytes at `off`: the file's own,
// from its header. Without one, SQLite's I/O tells it: it reads and writes
// whole pages at page-aligned offsets, and its smaller accesses fall inside
// page 1, where every position is the offset itself. A smaller access
// elsewhere takes the size of the last whole page. False when nothing gives
// a page size: the position is never guessed.
bool pageSpan(ScrambleFile* f, sqlite3_int64 off, size_t n, uint32_t* span) {
    const bool whole = isPageSize(n) && static_cast<uint64_t>(off) % n == 0;
    if (whole) f->lastWhole = static_cast<uint32_t>(n);
    if (f->pageSize == 0) loadPageSize(f);
    if (f->pageSize) {
        *span = f->pageSize;
    } else if (whole) {
        *span = static_cast<uint32_t>(n);
    } else if (static_cast<uint64_t>(off) + n <= kMinPage) {
        *span = kMinPage;
    } else if (f->lastWhole) {
        *span = f->lastWhole;
    } else {
        return false;
    }
    return true;
}

// Lays the file's bytes from `from` out again in positions of page size `to`.
// SQLite changes the page size (VACUUM) by writing the new pages in units of
// the old size, and page 1, which tells the new size, only at commit: the
// pages it wrote before then, and the rest of the file, must take the new
// positions before anything reads them that way. Every page of such a
// transaction is in its journal, so a rollback puts each one back (and its
// page 1 with the old size lays the file out in the old positions again).
int relayFile(ScrambleFile* f, uint32_t from, uint32_t to, sqlite3_int64 start) {
    sqlite3_int64 size = 0;
    int rc = f->real->pMethods->xFileSize(f->real, &size);
    if (rc != SQLITE_OK) return rc;
    // The unix layer moves at most 128 KiB in one call: go a page at a time.
    std::vector<unsigned char> buf(kMaxPage);
    for (sqlite3_int64 off = start; off < size;) {
        const int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buf.size()), size - off));
        if ((rc = f->real->pMethods->xRead(f->real, buf.data(), n, off)) != SQLITE_OK) return rc;
        transform(*f->key, from, off, buf.data(), static_cast<size_t>(n), buf.data());
        transform(*f->key, to, off, buf.data(), static_cast<size_t>(n), buf.data());
        if ((rc = f->real->pMethods->xWrite(f->real, buf.data(), n, off)) != SQLITE_OK) return rc;
        off += n;
    }
    return SQLITE_OK;
}

// A write of page 1 whose header gives `ps`: the file takes that page size.
// `written` bytes from offset 0 are this write's own.
int adoptPageSize(ScrambleFile* f, uint32_t ps, sqlite3_int64 written) {
    if (f->pageSize == 0) loadPageSize(f);
    const uint32_t old = f->pageSize ? f->pageSize : f->lastWhole;
    if (old && old != ps) {
        int rc = relayFile(f, old, ps, written);
        if (rc != SQLITE_OK) return rc;
    }
    f->pageSize = ps;
    return SQLITE_OK;
}

// --- file methods ---------------------------------------------------------

int xClose(sqlite3_file* file) {
    ScrambleFile* f = sf(file);
    int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    f->~ScrambleFile();
    return rc;
}

int xRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
    ScrambleFile* f = sf(file);
    int rc = f->real->pMethods->xRead(f->real, buf, amt, off);
    if (!f->scramble || amt <= 0) return rc;
    size_t avail = static_cast<size_t>(amt);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 size = 0;
        if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) size = off;
        sqlite3_int64 have = size - off;
        avail = have <= 0 ? 0 : (have < amt ? static_cast<size_t>(have) : static_cast<size_t>(amt));
    } else if (rc != SQLITE_OK) {
        return rc;
    }
    // The caller's buffer is only the destination of this read: unscramble in place.
    unsigned char* p = static_cast<unsigned char*>(buf);
    if (avail > 0) {
        if (off == 0 && avail >= 18) {
            unsigned char head[18];
            transform(*f->key, kMinPage, 0, p, 18, head);
            if (uint32_t ps = headerPageSize(head, kScrambleHeader)) f->pageSize = ps;
        }
        uint32_t span = 0;
        if (!pageSpan(f, off, static_cast<size_t>(amt), &span)) return SQLITE_IOERR_READ;
        transform(*f->key, span, off, p, avail, p);
        // Our header reads as SQLite's; SQLite's own header (a plain file
        // scrambled without the exchange) reads as ours, so it is no database.
        for (sqlite3_int64 i = off; i < 16 && i < off + static_cast<sqlite3_int64>(avail); ++i) {
            unsigned char& b = p[i - off];
            if (b == static_cast<unsigned char>(kScrambleHeader[i]))
                b = static_cast<unsigned char>(kSqliteHeader[i]);
            else if (b == static_cast<unsigned char>(kSqliteHeader[i]))
                b = static_cast<unsigned char>(kScrambleHeader[i]);
        }
    }
    if (avail < static_cast<size_t>(amt)) std::memset(p + avail, 0, static_cast<size_t>(amt) - avail);
    return rc;
}

int xWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
    ScrambleFile* f = sf(file);
    if (!f->scramble || amt <= 0) return f->real->pMethods->xWrite(f->real, buf, amt, off);
    // SQLite's buffer is its page cache: scramble a private copy.
    thread_local std::vector<unsigned char> scratch;
    const size_t n = static_cast<size_t>(amt);
    if (scratch.size() < n) scratch.resize(n);
    unsigned char* p = scratch.data();
    std::memcpy(p, buf, n);
    if (off == 0 && n >= 18) {
        if (uint32_t ps = headerPageSize(p, kSqliteHeader)) {
            int rc = adoptPageSize(f, ps, amt);
            if (rc != SQLITE_OK) return rc;
        }
    }
    for (sqlite3_int64 i = off; i < 16 && i < off + amt; ++i) {
        if (p[i - off] == static_cast<unsigned char>(kSqliteHeader[i]))
            p[i - off] = static_cast<unsigned char>(kScrambleHeader[i]);
    }
    uint32_t span = 0;
    if (!pageSpan(f, off, n, &span)) return SQLITE_IOERR_WRITE;
    transform(*f->key, span, off, p, n, p);
    return f->real->pMethods->xWrite(f->real, p, amt, off);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    ScrambleFile* f = sf(file);
    if (size < 18) f->pageSize = 0;
    return f->real->pMethods->xTruncate(f->real, size);
}

int xSync(sqlite3_file* file, int flags) { return sf(file)->real->pMethods->xSync(sf(file)->real, flags); }

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
    return sf(file)->real->pMethods->xFileSize(sf(file)->real, size);
}

int xLock(sqlite3_file* file, int lock) { return sf(file)->real->pMethods->xLock(sf(file)->real, lock); }

int xUnlock(sqlite3_file* file, int lock) { return sf(file)->real->pMethods->xUnlock(sf(file)->real, lock); }

int xCheckReservedLock(sqlite3_file* file, int* out) {
    return sf(file)->real->pMethods->xCheckReservedLock(sf(file)->real, out);
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
    ScrambleFile* f = sf(file);
    if (op == SQLITE_FCNTL_VFSNAME) {
        *static_cast<char**>(arg) = sqlite3_mprintf("%s", kScrambleVfsName);
        return SQLITE_OK;
    }
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* file) { return sf(file)->real->pMethods->xSectorSize(sf(file)->real); }

int xDeviceCharacteristics(sqlite3_file* file) {
    return sf(file)->real->pMethods->xDeviceCharacteristics(sf(file)->real);
}

// --- VFS methods ----------------------------------------------------------

bool marked(const char* name) {
    if (!name) return false;
    size_t len = std::strlen(name);
    return len >= 3 && std::memcmp(name + len - 3, ".db", 3) == 0;
}

int vOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    ScrambleFile* f = new (file) ScrambleFile();
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    f->real->pMethods = nullptr;
    f->scramble = marked(name);
    if (f->scramble) {
        f->key = t_pendingKey ? *t_pendingKey : processKey();
        if (!f->key) {
            f->~ScrambleFile();
            return SQLITE_CANTOPEN;
        }
    }
    const bool creating = name && (flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_CREATE) &&
                          access(name, F_OK) != 0;
    int rc = g_real->xOpen(g_real, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        f->~ScrambleFile();
        return rc;
    }
    // The database holds the centre's data: only its owner may read it. The
    // journals SQLite creates beside it take the same mode.
    if (creating) chmod(name, 0600);
    f->base.pMethods = &g_io;
    return SQLITE_OK;
}

int vDelete(sqlite3_vfs*, const char* name, int syncDir) { return g_real->xDelete(g_real, name, syncDir); }
int vAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int vFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
void* vDlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void vDlError(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*vDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void vDlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int vRandomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int vSleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int vCurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int vGetLastError(sqlite3_vfs*, int n, char* out) {
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int vCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    if (g_real->iVersion >= 2 && g_real->xCurrentTimeInt64) return g_real->xCurrentTimeInt64(g_real, out);
    double d = 0;
    int rc = g_real->xCurrentTime(g_real, &d);
    *out = static_cast<sqlite3_int64>(d * 86400000.0);
    return rc;
}

int g_registerRc = SQLITE_OK;
std::once_flag g_registerOnce;

void doRegister() {
    g_registerRc = sqlite3_initialize();
    if (g_registerRc != SQLITE_OK) return;
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real) {
        g_registerRc = SQLITE_ERROR;
        return;
    }
    // Version 1 file methods: no memory-mapped pages and no shared-memory
    // WAL index, so every byte of the database passes through xRead/xWrite.
    std::memset(&g_io, 0, sizeof g_io);
    g_io.iVersion = 1;
    g_io.xClose = xClose;
    g_io.xRead = xRead;
    g_io.xWrite = xWrite;
    g_io.xTruncate = xTruncate;
    g_io.xSync = xSync;
    g_io.xFileSize = xFileSize;
    g_io.xLock = xLock;
    g_io.xUnlock = xUnlock;
    g_io.xCheckReservedLock = xCheckReservedLock;
    g_io.xFileControl = xFileControl;
    g_io.xSectorSize = xSectorSize;
    g_io.xDeviceCharacteristics = xDeviceCharacteristics;

    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = kScrambleVfsName;
    g_vfs.xOpen = vOpen;
    g_vfs.xDelete = vDelete;
    g_vfs.xAccess = vAccess;
    g_vfs.xFullPathname = vFullPathname;
    g_vfs.xDlOpen = vDlOpen;
    g_vfs.xDlError = vDlError;
    g_vfs.xDlSym = vDlSym;
    g_vfs.xDlClose = vDlClose;
    g_vfs.xRandomness = vRandomness;
    g_vfs.xSleep = vSleep;
    g_vfs.xCurrentTime = vCurrentTime;
    g_vfs.xGetLastError = vGetLastError;
    g_vfs.xCurrentTimeInt64 = vCurrentTimeInt64;
    g_registerRc = sqlite3_vfs_register(&g_vfs, 0);
}

}  // namespace

int registerScrambleVfs() {
    std::call_once(g_registerOnce, doRegister);
    return g_registerRc;
}

bool chooseScrambleKey(const char* key, std::string* out, std::string* error) {
    size_t len = key ? std::strlen(key) : 0;
    std::string chosen;
    if (len >= 5) {
        chosen.assign(key, len);
    } else {
        chosen = Settings::get().keyDatabaseShort;
        if (chosen.empty()) {
            if (error) *error = kShortKeyRefused;
            return false;
        }
    }
    if (chosen.size() > kMaxKeyLen) {
        if (error) *error = "database key longer than 32767 bytes";
        return false;
    }
    if (out) *out = std::move(chosen);
    return true;
}

void scrambleBytes(const std::string& key, uint64_t pos, const void* src, size_t n, void* dst) {
    const unsigned char* s = static_cast<const unsigned char*>(src);
    unsigned char* d = static_cast<unsigned char*>(dst);
    const size_t len = key.size();
    if (len == 0) {
        if (d != s) std::memmove(d, s, n);
        return;
    }
    size_t idx = static_cast<size_t>(pos % len);
    for (size_t j = 0; j < n; ++j) {
        unsigned char kb = static_cast<unsigned char>(key[len - 1 - idx]);
        d[j] = s[j] ^ static_cast<unsigned char>((kb << 2) & 0xFF);
        if (++idx == len) idx = 0;
    }
}

}  // namespace orva

int orva_sqlite3_open_key(const char* filename, sqlite3** db, const char* key, int flags) {
    if (!db) return SQLITE_MISUSE;
    *db = nullptr;
    int rc = orva::registerScrambleVfs();
    if (rc != SQLITE_OK) return rc;
    std::string chosen;
    if (!orva::chooseScrambleKey(key, &chosen)) return SQLITE_MISUSE;
    auto mask = std::make_shared<const orva::KeyMask>(std::move(chosen));
    {
        std::lock_guard<std::mutex> g(orva::g_keyMutex);
        orva::g_processKey = mask;
    }
    orva::t_pendingKey = &mask;
    rc = sqlite3_open_v2(filename, db, flags, orva::kScrambleVfsName);
    orva::t_pendingKey = nullptr;
    if (*db) {
        sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        // The two-argument fts3_tokenizer() takes a raw pointer from SQL
        // text; the one-argument form hands one out.
        sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
        // A URI file name may name another VFS ("?vfs="); such a file would
        // bypass the scrambling, so it is not opened here.
        if (rc == SQLITE_OK) {
            sqlite3_vfs* used = nullptr;
            sqlite3_file_control(*db, "main", SQLITE_FCNTL_VFS_POINTER, &used);
            if (used && used != &orva::g_vfs) {
                sqlite3_close(*db);
                *db = nullptr;
                return SQLITE_CANTOPEN;
            }
        }
    }
    return rc;
}

int xorcode(const char* src, int len, char* dst) {
    if (len <= 0) return len < 0 ? 0 : len;
    orva::MaskPtr k = orva::processKey();
    if (!k) {
        if (dst != src) std::memmove(dst, src, static_cast<size_t>(len));
        return len;
    }
    orva::scrambleBytes(k->key, 0, src, static_cast<size_t>(len), dst);
    return len;
}
