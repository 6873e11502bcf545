#pragma once
// Whole-file reads and replacements that survive a crash: a file that
// replaces another is written as an unfinished file in its folder (mode
// 0600), flushed to disk, given a temporary name beside the target and
// renamed over it, and the directory is synced, so the target is always
// either the old file or the whole new one.
#include <cstddef>
#include <functional>
#include <string>

namespace orva {

// Writes all n bytes to the descriptor, going on after interruptions and
// short writes. False when a write fails.
bool writeAll(int fd, const char* data, size_t n);

// Reads a whole regular file (openRegularFile). False, with the reason in
// *error, when it cannot.
bool readWholeFile(const std::string& path, std::string* bytes, std::string* error);

// Opens `path` for reading once, without blocking, and keeps it only when it
// is a regular file: a FIFO or a device is refused at once instead of
// holding the reader, and what is checked is what is then read. With
// `followLink` false a symbolic link is refused too. The descriptor, or -1
// with the reason in *error ("... is not a regular file" for anything that
// opened but is none); *type, when given, is the file type found (S_IFMT
// bits), 0 when nothing could be opened.
int openRegularFile(const std::string& path, bool followLink, std::string* error, unsigned* type = nullptr);
// Reads what is left of the open file `fd` (`path` names it in the reason).
bool readDescriptor(int fd, const std::string& path, std::string* bytes, std::string* error);

// How the unfinished file of a replacement is made. Where the file system
// allows, it is an unnamed file (O_TMPFILE) in the target's folder that gets
// a name only once it is whole and flushed, so that a run killed while it
// writes leaves nothing behind; elsewhere it is a named owner-only file
// ".NAME.XXXXXX" beside the target. `record`, when set, is told each name
// the unfinished file is to get before it gets it, so that a later run can
// remove what a killed one left; false, with the reason in *error, gives up.
struct UnfinishedFile {
    std::function<bool(const std::string& path, std::string* error)> record;
    // False makes the unfinished file a named one even where an unnamed one
    // could be made (tests take that way on any file system).
    bool unnamed = true;
};

// Writes `bytes` as the file `path` the safe way. False, with the reason in
// *error, on any failure; then the temporary file is gone and an old `path`
// is as it was (a failing directory sync alone leaves the new file in place).
bool writeFileDurably(const std::string& path, const std::string& bytes, std::string* error);
// The same with the content written by `fill` to the temporary file's
// descriptor, for files too large to hold in memory; `fill` returns false,
// with the reason in *error, to give up.
bool writeFileDurably(const std::string& path, const std::function<bool(int fd, std::string* error)>& fill,
                      std::string* error, const UnfinishedFile& how = {});

// Creates a new owner-only file "<prefix>XXXXXX<suffix>" (six random letters
// and digits) for writing; `record`, when set, is told its name before it is
// made. The descriptor, or -1 with the reason in *error; *path is its name.
int createRandomFile(const std::string& prefix, const std::string& suffix,
                     const std::function<bool(const std::string& path, std::string* error)>& record, std::string* path,
                     std::string* error);

// Whether the file name `name` is "<prefix>XXXXXX<suffix>" with six letters
// or digits in the place of the X's, as createRandomFile names them.
bool isRandomName(const std::string& name, const std::string& prefix, const std::string& suffix);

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
