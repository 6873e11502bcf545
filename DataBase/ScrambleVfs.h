#pragma once
// Scrambled storage of the database file.
//
// The database file never lies on disk as a plain SQLite file: a storage
// layer (an SQLite VFS registered beside the library's own, wrapping the
// default unix VFS) combines every byte of a file whose name ends in ".db"
// with the database key on its way to the disk and back, and marks page 1
// with the header string "Tresk OrvaSQL 3\0" in place of SQLite's. Every
// other file (rollback journal, temporary files, a name ending in ".DB")
// passes unchanged.
//
// Stored byte = plain byte XOR ((K[L-1-(p mod L)] << 2) & 0xFF), where K is
// the key (L bytes) and p the byte's offset within its database page. Lengths
// and offsets are kept, so SQLite's own page, journal and lock logic applies.
// The page size is the one the header of page 1 gives. A file without a header
// yet (the pages of a new file's first transaction) takes it from SQLite's
// own I/O: whole pages at page-aligned offsets, smaller accesses inside page 1
// or at the size of the last whole page; an access that gives no page size at
// all is an I/O error. A write of page 1 with another page size (VACUUM after
// PRAGMA page_size) first lays the rest of the file out in the new positions.
//
// Each open file keeps the key it was opened with: a later keyed open with
// another key does not change how an already open database is read or written.
// The process key (the key of the last keyed open) only serves `xorcode`,
// which the dump records use, and databases attached later on a connection.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The keyed open. Chooses the key (a key text of at least 5 bytes is used as
// it stands; a shorter one, the empty and the null key included, is replaced
// by the configured default key for short keys, and refused with
// SQLITE_MISUSE and no connection when none is configured), makes it the
// process key, and opens `filename` through the scrambling layer with the
// SQLite open flags `flags` (SQLITE_OPEN_READWRITE alone opens an existing
// file only; add SQLITE_OPEN_CREATE to create it). New database files get
// mode 0600. Extension loading is switched off on the connection.
// Returns SQLite's result code and the connection through *db, like
// sqlite3_open_v2 (on SQLITE_MISUSE *db is null).
int orva_sqlite3_open_key(const char* filename, sqlite3** db, const char* key, int flags);

// The transform with the process key, from key position 0: writes `len`
// bytes to `dst` (which may be `src`) and returns `len`. Before any keyed
// open there is no key and the bytes are copied unchanged.
int xorcode(const char* src, int len, char* dst);

namespace orva {

// Name under which the layer is registered with SQLite (not the default VFS).
inline constexpr const char* kScrambleVfsName = "orva-scramble";

// The header string of a scrambled database, in place of "SQLite format 3\0".
inline constexpr char kScrambleHeader[16] = {'T', 'r', 'e', 's', 'k', ' ', 'O', 'r',
                                             'v', 'a', 'S', 'Q', 'L', ' ', '3', '\0'};

// Registers the layer once (thread-safe); returns SQLITE_OK or an SQLite error.
int registerScrambleVfs();

// The key the keyed open would use for `key` (see above). False, with the
// reason in *error, when the key is refused.
bool chooseScrambleKey(const char* key, std::string* out, std::string* error = nullptr);

// The message of a refused short key, for the callers' error reports.
extern const char* const kShortKeyRefused;

// The transform with an explicit key: `n` bytes of `src` at page position
// `pos` (the first byte uses K[L-1-(pos mod L)]) to `dst` (may equal src).
// An empty key copies unchanged.
void scrambleBytes(const std::string& key, uint64_t pos, const void* src, size_t n, void* dst);

}  // namespace orva
