#include "platform/Settings.h"

#include <ini.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Console.h"

namespace orva {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parseBool(const std::string& v) {
    std::string l = lower(v);
    return l == "1" || l == "true" || l == "yes" || l == "on";
}

int onValue(void* user, const char* section, const char* name, const char* value) {
    auto* s = static_cast<Settings*>(user);
    std::string sec = lower(section);
    std::string key = name;
    std::string lkey = lower(name);
    std::string val = value ? value : "";
    if (sec == "keys") {
        if (lkey == "database") s->keyDatabase = val;
        else if (lkey == "language") s->keyLanguage = val;
        else if (lkey == "log") s->keyLog = val;
        else if (lkey == "link") s->keyLink = val;
        else if (lkey == "update") s->keyUpdate = val;
        else if (lkey == "database_short") s->keyDatabaseShort = val;
    } else if (sec == "codepage") {
        if (lkey == "ansi") s->codepageAnsi = val;
    } else if (sec == "paths") {
        if (lkey == "log_dir") s->logDir = val;
        else if (lkey == "gsm_helper") s->gsmHelper = val;
        else if (lkey == "lock_dir") s->lockDir = val;
        else if (lkey == "control_socket") s->controlSocket = val;
    } else if (sec == "serial") {
        s->setSerialDevice(key, val);
    } else if (sec == "timing" || sec == "limits") {
        char* end = nullptr;
        long long n = std::strtoll(val.c_str(), &end, 10);
        if (end != val.c_str()) {
            if (sec == "timing") s->setTimingMs(lkey, n);
            else s->setLimit(lkey, n);
        }
    } else if (sec == "system") {
        if (lkey == "allow_set_time") s->allowSetTime = parseBool(val);
        else if (lkey == "operator_schema_changes") s->operatorSchemaChanges = parseBool(val);
    }
    return 1;
}

std::string join(const std::string& base, const std::string& rel) {
    if (!rel.empty() && rel[0] == '/') return rel;
    if (base.empty()) return rel;
    if (base.back() == '/') return base + rel;
    return base + "/" + rel;
}

}  // namespace

Settings& Settings::get() {
    static Settings instance;
    return instance;
}

std::string Settings::configPath(const std::string& baseDir) {
    const char* env = std::getenv("ORVA2_CONFIG");
    if (env && *env) return env;
    return join(baseDir, "orva2.conf");
}

bool Settings::load(const std::string& path, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        if (error) *error = "cannot open settings file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO))) {
        consolePrintf(ConsoleStream::Err, "warning: settings file %s is readable by group or others; it holds keys\n",
                      path.c_str());
    }
    int rc = ini_parse_file(f, onValue, this);
    std::fclose(f);
    if (limits_.count("max_notices"))
        consolePrintf(ConsoleStream::Err,
                      "warning: settings file %s names [limits] max_notices, which is no longer read; "
                      "the notice cap is max_notice_bytes\n",
                      path.c_str());
    if (rc != 0) {
        if (error) *error = "error in settings file " + path + " at line " + std::to_string(rc);
        return false;
    }
    return true;
}

void Settings::reset() {
    std::string base = baseDir;
    *this = Settings();
    baseDir = base;
}

namespace {

// The value of a setting stored under its lower-case name.
int64_t lookup(const std::map<std::string, int64_t, std::less<>>& values, std::string_view name, int64_t fallback) {
    const bool lowerCase = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    auto it = lowerCase ? values.find(name) : values.find(lower(std::string(name)));
    return it == values.end() ? fallback : it->second;
}

}  // namespace

int64_t Settings::timingMs(std::string_view name, int64_t defaultMs) const { return lookup(timing_, name, defaultMs); }

void Settings::setTimingMs(const std::string& name, int64_t ms) { timing_[lower(name)] = ms; }

int64_t Settings::limit(std::string_view name, int64_t defaultValue) const {
    return lookup(limits_, name, defaultValue);
}

void Settings::setLimit(const std::string& name, int64_t value) { limits_[lower(name)] = value; }

std::string Settings::serialDevice(const std::string& portName) const {
    auto it = serial_.find(upper(portName));
    return it == serial_.end() ? std::string() : it->second;
}

void Settings::setSerialDevice(const std::string& portName, const std::string& device) {
    const std::string key = upper(portName);
    auto spelled = std::find_if(serialNames_.begin(), serialNames_.end(),
                                [&key](const std::string& n) { return upper(n) == key; });
    if (device.empty()) {
        serial_.erase(key);
        if (spelled != serialNames_.end()) serialNames_.erase(spelled);
        return;
    }
    serial_[key] = device;
    if (spelled == serialNames_.end()) serialNames_.push_back(portName);
}

std::vector<std::pair<std::string, std::string>> Settings::serialPorts() const {
    std::vector<std::pair<std::string, std::string>> ports;
    for (const std::string& name : serialNames_) ports.emplace_back(name, serial_.at(upper(name)));
    return ports;
}

std::string Settings::logDirPath() const { return logDir.empty() ? join(baseDir, "LOGORVA") : logDir; }
std::string Settings::gsmHelperPath() const { return gsmHelper.empty() ? join(baseDir, "Tolmek.exe") : gsmHelper; }
std::string Settings::lockDirPath() const { return lockDir.empty() ? baseDir : lockDir; }
std::string Settings::controlSocketPath() const {
    return controlSocket.empty() ? join(lockDirPath(), "orvaserver.ctl") : controlSocket;
}

}  // namespace orva
