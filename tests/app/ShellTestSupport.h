#pragma once
// Shared pieces of the shell tests: the installation's own language texts
// loaded from lang/data.txt, and a backend whose answers a test sets and
// whose calls it reads back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IO/CFile.h"
#include "app/ShellBackend.h"
#include "platform/Settings.h"

namespace shelltest {

// Writes data.dat from the installation's language source and loads it.
inline void loadInstallationTexts() {
    const orva::Settings& s = orva::Settings::get();
    ASSERT_TRUE(CFile::writeLanguageFile(ZTString(std::string(ORVA_SOURCE_DIR) + "/lang/data.txt"),
                                         ZTString(s.baseDir + "/data.dat"), ZTString(s.keyLanguage)));
    CFile::decodeFile();
}

inline std::string T(int number) { return CFile::getText(number).str(); }

// Operator "op1" with password "secret1"; everything else is set by the test.
class FakeBackend : public orva::ShellBackend {
public:
    orva::ShellStatus statusValues{"2024-05-06 07:08:09", "192.0.2.7 : 3000", "2", "41", "COM1, COM3", "2"};
    std::string version = "1.0d";
    bool backupOk = true;
    bool restoreOk = true;
    std::string failure = "cannot read icon.dll";
    std::atomic<int> iconState{1};
    // Called when the stop or the restore runs (the server would end there).
    std::function<void()> onEnd;

    std::mutex mutex;
    std::vector<std::string> calls;

    orva::ShellStatus status() override { return statusValues; }
    std::string databaseVersion() override { return version; }
    bool loginExists(const std::string& login, const std::string& password) override {
        record("loginExists " + login);
        return login == "op1" && password == "secret1";
    }
    void closeProgram(const std::string& login) override {
        record("closeProgram " + login);
        if (onEnd) onEnd();
    }
    bool backup(const std::string& path, std::string* error) override {
        record("backup " + path);
        if (!backupOk) *error = failure;
        return backupOk;
    }
    bool checkRestore(const std::string& path, std::string* error) override {
        record("checkRestore " + path);
        if (!restoreOk) *error = failure;
        return restoreOk;
    }
    void restore(const std::string& path) override {
        record("restore " + path);
        if (onEnd) onEnd();
    }
    int taskIconState() override { return iconState.load(); }

    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(call);
    }
};

}  // namespace shelltest
