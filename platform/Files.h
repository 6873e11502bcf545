#pragma once
// Whole-file reads and replacements that survive a crash: a file that
// replaces another is written under a temporary name beside it (mode 0600),
// flushed to disk, renamed over the target, and the directory is synced, so
// the target is always either the old file or the whole new one.
#include <cstddef>
#include <functional>
#include <string>

namespace orva {

// Writes all n bytes to the descriptor, going on after interruptions and
// short writes. False when a write fails.
bool writeAll(int fd, const char* data, size_t n);

// Reads a whole file. False, with the reason in *error, when it cannot.
bool readWholeFile(const std::string& path, std::string* bytes, std::string* error);

// Writes `bytes` as the file `path` the safe way. False, with the reason in
// *error, on any failure; then the temporary file is gone and an old `path`
// is as it was (a failing directory sync alone leaves the new file in place).
bool writeFileDurably(const std::string& path, const std::string& bytes, std::string* error);
// The same with the content written by `fill` to the temporary file's
// descriptor, for files too large to hold in memory; `fill` returns false,
// with the reason in *error, to give up.
bool writeFileDurably(const std::string& path, const std::function<bool(int fd, std::string* error)>& fill,
                      std::string* error);

// Renames `from` over `to` and syncs the directory of `to`. False, with the
// reason in *error, when the rename or the sync fails.
bool renameDurably(const std::string& from, const std::string& to, std::string* error);

// Whether anything (a dangling symbolic link included) stands at `path`.
bool pathExists(const std::string& path);

// The directory part of a path ("." when it has none).
std::string directoryOf(const std::string& path);

// The path from the root: a relative one is taken from the working
// directory (a leading "./" dropped, "." being the directory itself).
std::string absolutePath(const std::string& path);

}  // namespace orva
