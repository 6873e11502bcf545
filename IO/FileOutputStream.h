#pragma once
// A DataOutputStream over an array of its own, of a fixed size, written to
// its named file by close() (all `size` bytes, however many were written)
// or, when close() was never called, by the destructor. The file is
// created owner-only and replaced; a file that cannot be written is not
// reported.
#include "IO/DataOutputStream.h"
#include "Util/ZTString.h"

class FileOutputStream : public DataOutputStream {
public:
    FileOutputStream();
    // n is not used.
    FileOutputStream(const ZTString& name, int n, int size);
    ~FileOutputStream() override;

    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    // Writes the whole array to the file (again on every call).
    void close();

private:
    ZTString name;
    int unused = 0;
    bool closed = false;
};
