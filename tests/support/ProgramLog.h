#pragma once
// Reading back the enciphered program log in tests: the records of
// "<base>/files/log.dat" deciphered with the log key of the settings.
#include <string>
#include <vector>

namespace orva::test {

// Splits a log file's bytes into records (the enciphered text of each, without
// its 18 zero bytes and CR LF) and deciphers them with keyText.
std::vector<std::string> decodeLogRecords(const std::string& bytes, const std::string& keyText);

// While alive: the base directory has a fresh, empty "files" folder, so the
// program log is written; the folder is removed again at the end.
class ProgramLogCapture {
public:
    ProgramLogCapture();
    ~ProgramLogCapture();
    ProgramLogCapture(const ProgramLogCapture&) = delete;
    ProgramLogCapture& operator=(const ProgramLogCapture&) = delete;

    std::string path() const;
    std::string bytes() const;                // the raw file
    std::vector<std::string> records() const; // deciphered with the current log key
};

}  // namespace orva::test
