#pragma once
// Deployment settings of the server and the installer, read once at start
// from the INI file "orva2.conf" in the base directory (or $ORVA2_CONFIG).
// Secrets held here (the [keys] section) are never logged or printed.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva {

class Settings {
public:
    // [keys]
    std::string keyDatabase;
    std::string keyLanguage;
    std::string keyLog;
    std::string keyLink;
    std::string keyUpdate;
    std::string keyDatabaseShort;  // used in place of a database key shorter than 5 characters

    // [codepage]
    std::string codepageAnsi = "CP1250";

    // [paths]
    std::string logDir;     // traffic logs; default <base>/LOGORVA
    std::string gsmHelper;  // GSM helper program; default <base>/Tolmek.exe
    std::string lockDir;    // single-instance lock files; default <base>
    std::string controlSocket;  // the shell's local control socket; default <lock_dir>/orvaserver.ctl

    // [system]
    bool allowSetTime = false;
    bool operatorSchemaChanges = false;  // operator SQL may create, drop or alter

    // The base directory of the running program (the server's pathExe).
    std::string baseDir = ".";

    // The one process-wide instance. Tests may change it before they start threads.
    static Settings& get();

    // Reads the file. Missing file: false with a message in *error, defaults kept.
    // A file readable by group or others gives a warning on standard error.
    bool load(const std::string& path, std::string* error = nullptr);
    // The path of the settings file for a base directory ($ORVA2_CONFIG wins).
    static std::string configPath(const std::string& baseDir);

    // Puts every field back to its default and forgets [serial] and [timing].
    void reset();

    // [timing]: a named wait in milliseconds, or the given default.
    // Names are looked up case-insensitively; one already in lower case (as
    // the program's own are) is looked up without a copy, since some are read
    // for every alarm and every workstation.
    int64_t timingMs(std::string_view name, int64_t defaultMs) const;
    void setTimingMs(const std::string& name, int64_t ms);

    // [limits]: a size a peer chooses or a queue kept for someone, or the given default.
    int64_t limit(std::string_view name, int64_t defaultValue) const;
    void setLimit(const std::string& name, int64_t value);

    // [serial]: the device path mapped to a port name (case-insensitive), or "".
    std::string serialDevice(const std::string& portName) const;
    // An empty device removes the name.
    void setSerialDevice(const std::string& portName, const std::string& device);
    // Every mapped name with its device, spelled and ordered as first set
    // (the order of the settings file).
    std::vector<std::pair<std::string, std::string>> serialPorts() const;

    // Paths with their defaults applied (relative to baseDir).
    std::string logDirPath() const;
    std::string gsmHelperPath() const;
    std::string lockDirPath() const;
    std::string controlSocketPath() const;

private:
    std::map<std::string, int64_t, std::less<>> timing_;
    std::map<std::string, int64_t, std::less<>> limits_;
    std::map<std::string, std::string> serial_;  // keys upper-cased
    std::vector<std::string> serialNames_;       // as spelled, in the order first set
};

}  // namespace orva
