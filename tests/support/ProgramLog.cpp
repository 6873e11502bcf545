/*
 * Reads the enciphered program log back in tests: decodeLogRecords cuts the raw bytes at each run
 * of 18 zero bytes plus CR LF and deciphers each piece. ProgramLogCapture keeps an empty "files"
 * folder under the base directory while it lives, and records() reads the log file and decodes it
 * with the settings' log key.
 */
#include "support/ProgramLog.h"

#include <filesystem>

#include "IO/MyRijndael.h"
#include "IO/ZTPrintStream.h"
#include "platform/Settings.h"
#include "support/TestEnv.h"

namespace orva::test {

std::vector<std::string> decodeLogRecords(const std::string& bytes, const std::string& keyText) {
    static const std::string kEnd = std::string(18, '\0') + "\r\n";
    MyRijndael cipher{ZTString(keyText)};
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find(kEnd, pos);
        // Bytes with no terminator after them, as in "AB"+kEnd+"C", give "<truncated record>" as
        // the last record and end the loop.
        if (end == std::string::npos) {
            out.push_back("<truncated record>");
            break;
        }
        std::string rec = bytes.substr(pos, end - pos);
        cipher.decode(rec.data(), 0, static_cast<int>(rec.size()));
        out.push_back(rec);
        pos = end + kEnd.size();
    }
    return out;
}

ProgramLogCapture::ProgramLogCapture() {
    std::filesystem::path dir = std::filesystem::path(Settings::get().baseDir) / "files";
    std::error_code ec;
    // The error_code keeps a missing folder from throwing, so a stale folder is cleared and a
    // fresh start also works.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
}

ProgramLogCapture::~ProgramLogCapture() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Settings::get().baseDir) / "files", ec);
}

std::string ProgramLogCapture::path() const { return ZTPrintStream::logFilePath(); }

std::string ProgramLogCapture::bytes() const { return readFile(path()); }

std::vector<std::string> ProgramLogCapture::records() const {
    return decodeLogRecords(bytes(), Settings::get().keyLog);
}

}  // namespace orva::test
