#pragma once
// The backup archive of an installation: its key file "icon.dll" and its
// database file "ORVA.db" side by side in one file, as the server's backup
// and the installer both write it and the server's restore reads it.
//
//   offset 0          the key file's 34621 bytes
//   34621             a repeat of the key file's last byte
//   34622             the database file's D bytes (scrambled, as on disk)
//   34622 + D         a repeat of the database file's last byte
//
// No header, length field or checksum: the restore splits at the fixed key
// size, so a key file of any other size is refused rather than archived into
// a file that would restore wrongly. An empty file contributes one zero byte
// as its repeat byte.
//
// Writing never leaves a half-written archive: it goes through
// writeFileDurably (platform/Files.h), a temporary file beside the target
// (mode 0600) flushed and renamed over it; on any failure the temporary file
// is removed and an old archive stays as it was.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orva {

// The size of the key file the restore expects.
inline constexpr size_t kArchiveKeySize = 34621;
// The names of the two files inside an installation's directory.
inline constexpr const char* kArchiveKeyFileName = "icon.dll";
inline constexpr const char* kArchiveDatabaseFileName = "ORVA.db";

// Reads "<directory>/icon.dll" and "<directory>/ORVA.db" whole. False, with
// the reason in *error, when either cannot be read or the key file is not
// kArchiveKeySize bytes. The server calls it under its database lock.
bool readArchiveSources(const std::string& directory, std::string* keyBytes, std::string* databaseBytes,
                        std::string* error);

// Writes the archive of the two files' bytes to `archivePath`, creating or
// replacing it. False, with the reason in *error, on any failure (a key of
// the wrong size included); then no file of ours is left.
bool writeBackupArchive(const std::string& keyBytes, const std::string& databaseBytes,
                        const std::string& archivePath, std::string* error);

// readArchiveSources, then writeBackupArchive.
bool archiveDirectory(const std::string& directory, const std::string& archivePath, std::string* error);

// Reads the archive file at `archivePath` once and checks all of it before
// anything is replaced. It must be a regular file (opened without blocking,
// so a FIFO or a device is refused at once) of at most `maxBytes` bytes that
// holds a key file, its repeat byte, a database part and that part's repeat
// byte, both repeat bytes equal to the bytes before them. The database part
// must begin with the scrambled database header under `databaseKey` (the key
// the database was made with, as the keyed open chooses it), be a whole
// number of pages matching the page count in that header, and pass
// `PRAGMA quick_check` when opened read-only through the scrambling layer.
//
// The database part is streamed into `databaseOut`, a new file (mode 0600)
// whose name must end in ".db" so that the layer unscrambles it, and is
// never held in memory. On success *keyPart holds the key file's bytes and
// `databaseOut` the database file's bytes without its repeat byte, flushed to
// disk. False, with the reason in *error, otherwise; then `databaseOut` is gone.
bool extractBackupArchive(const std::string& archivePath, const std::string& databaseKey, uint64_t maxBytes,
                          const std::string& databaseOut, std::string* keyPart, std::string* error);

}  // namespace orva
