#pragma once
// A DataInputStream over a whole file loaded into an array of its own,
// which it can decipher in place. The array holds the file's s bytes
// followed by one more copy of its last byte (0 for an empty file): files
// stored from these arrays (backups) carry that byte, so it is kept.
#include "IO/DataInputStream.h"
#include "Util/ZTString.h"

class FileInputStream : public DataInputStream {
public:
    FileInputStream();
    // Loads the file; n has no effect. Raises FileNotFoundException with
    // the path when the file cannot be opened.
    FileInputStream(const ZTString& path, int n);
    ~FileInputStream() override;

    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    // Deciphers the whole array in place (the extra last byte included)
    // with the text key.
    void decode(const ZTString& key);
};
