/*
 * Reads and holds the deployment settings. load() opens the file without blocking and accepts only
 * a regular file. It then feeds the file to the INI parser through readLine, which counts lines,
 * and onValue, which passes each name to SettingsReader::take. take sends a name by its section: a
 * [serial] name goes straight to the port map, and other names are tried against the text, switch,
 * numeric and retired tables in turn. Errors and warnings are collected instead of stopping the
 * parse. Warnings are printed whatever the result, all errors fail load() together, and only a
 * file without errors has its relative paths resolved. Numeric values live in values_ at their
 * row's index in kNumericSettings.
 */
#include "platform/Settings.h"

#include <iconv.h>
#include <ini.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/Files.h"

#include "platform/Console.h"

namespace orva {

namespace {

// Folds case byte by byte. The cast to unsigned char keeps bytes above 127 from reaching toupper
// as negative values. Used for the keys of [serial] ports.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string_view s) {
    std::string l(s);
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

// An absolute rel is returned as it is, and an empty base gives rel unchanged. Otherwise exactly
// one slash goes between the two: join("/opt/o", "logs") and join("/opt/o/", "logs") both give
// "/opt/o/logs".
std::string join(const std::string& base, const std::string& rel) {
    if (!rel.empty() && rel[0] == '/') return rel;
    if (base.empty()) return rel;
    if (base.back() == '/') return base + rel;
    return base + "/" + rel;
}

// The settings that hold a text, a switch, and the names a file may still
// carry from older installations, each with why it is no longer read.
struct TextSetting {
    std::string_view section;
    std::string_view name;
    // A pointer to a member, so one loop in take can write any text field of the Settings object
    // it is given.
    std::string Settings::*field;
};
// Names are in lower case because take compares them with the lower-cased key. Section names reach
// take already lower-cased by onValue.
const TextSetting kTextSettings[] = {
    {"keys", "database", &Settings::keyDatabase},
    {"keys", "database_short", &Settings::keyDatabaseShort},
    {"keys", "language", &Settings::keyLanguage},
    {"keys", "log", &Settings::keyLog},
    {"keys", "link", &Settings::keyLink},
    {"codepage", "ansi", &Settings::codepageAnsi},
    {"paths", "log_dir", &Settings::logDir},
    {"paths", "gsm_helper", &Settings::gsmHelper},
    {"paths", "lock_dir", &Settings::lockDir},
    {"paths", "control_socket", &Settings::controlSocket},
};

struct SwitchSetting {
    std::string_view section;
    std::string_view name;
    bool Settings::*field;
};
const SwitchSetting kSwitchSettings[] = {
    {"system", "allow_set_time", &Settings::allowSetTime},
    {"system", "operator_schema_changes", &Settings::operatorSchemaChanges},
};

struct RetiredSetting {
    std::string_view section;
    std::string_view name;
    std::string_view why;
};
// A name in this table gives a warning with its reason, not an error, so a file that still carries
// it loads.
const RetiredSetting kRetiredSettings[] = {
    {"limits", "max_notices", "the notice cap is max_notice_bytes"},
    {"keys", "update", "the server reads no update file"},
};

// These are the sections take treats as known. [serial] is listed so that its repeated names are
// reported, even though its names are handled before any table is consulted.
const std::string_view kSections[] = {"keys", "codepage", "paths", "serial", "timing", "limits", "system"};

// Only two sections hold numeric settings, so every value other than Timing maps to "limits".
std::string_view sectionName(SettingSection s) { return s == SettingSection::Timing ? "timing" : "limits"; }

// The whole text is one decimal number that fits in 64 bits.
bool parseWhole(std::string_view text, int64_t* n) {
    // from_chars accepts a leading minus but no plus sign or spaces, and it stops at the first
    // character that is not a digit. Requiring stop == end rejects "12ms", and the empty check
    // rejects "". A number beyond 64 bits sets ec to result_out_of_range.
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, *n);
    return !text.empty() && ec == std::errc() && stop == end;
}

bool parseSwitch(const std::string& text, bool* on) {
    // The comparison uses the lower-cased text, so "TRUE" and "On" both count. Any other text
    // leaves *on untouched and returns false.
    const std::string l = lower(text);
    if (l == "1" || l == "true" || l == "yes" || l == "on") *on = true;
    else if (l == "0" || l == "false" || l == "no" || l == "off") *on = false;
    else return false;
    return true;
}

// Whether the system converts between the code page and the UTF-16 the
// text routines go through.
bool knownCodePage(const std::string& name) {
    // The only test is opening a conversion descriptor, which is closed at once. iconv_open
    // reports failure by returning (iconv_t)-1.
    iconv_t cd = iconv_open("UTF-16LE", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

}  // namespace

// Gathers what one file says, then what is wrong with it.
struct SettingsReader {
    Settings* settings;
    // Holds one entry per rejected value. load() joins them all into its error, so a file with
    // several bad values reports every one.
    std::vector<std::string> errors;
    // load() prints these to standard error whether or not the load succeeds.
    std::vector<std::string> warnings;
    // Each unknown section is warned about once, not once for every name in it.
    std::set<std::string> unknownSections;
    // The file's line the parser is on, and where each "[section] name"
    // was given last, so that a name given twice is said.
    int line = 0;
    // The key is the section, a newline and the lower-cased name, so names that differ only in
    // case collide. The newline keeps a section "a" with name "bc" apart from a section "ab" with
    // name "c".
    std::map<std::string, int> givenAt;

    void warnName(const std::string& section, const char* name, std::string_view why) {
        warnings.push_back("names [" + section + "] " + name + ", which " + std::string(why));
    }

    void invalid(const std::string& section, const char* name, const std::string& value, const std::string& allowed) {
        errors.push_back("[" + section + "] " + name + " = \"" + value + "\" must be " + allowed);
    }

    // Called once per name = value pair. Repeats are tracked before the name is routed, so a
    // repeated [serial] name is reported too. A repeat inside an unknown section is recorded but
    // gets no warning.
    void take(const std::string& section, const char* name, const std::string& value) {
        const std::string key = lower(name);
        // The last value holds; an earlier one given in vain is said.
        const auto [at, first] = givenAt.try_emplace(section + "\n" + key, line);
        if (!first && std::find(std::begin(kSections), std::end(kSections), section) != std::end(kSections)) {
            warnName(section, name,
                     "is given twice, at lines " + std::to_string(at->second) + " and " + std::to_string(line) +
                         "; the value at line " + std::to_string(line) + " holds");
            at->second = line;
        }
        // A [serial] name is a port name and is passed as spelled. setSerialDevice folds its case,
        // and an empty value removes the port.
        if (section == "serial") {
            settings->setSerialDevice(name, value);
            return;
        }
        if (std::find(std::begin(kSections), std::end(kSections), section) == std::end(kSections)) {
            if (unknownSections.insert(section).second)
                warnings.push_back("has a section [" + section + "] this program does not know; it is ignored");
            return;
        }
        for (const TextSetting& t : kTextSettings) {
            if (t.section != section || t.name != key) continue;
            // The code page is the only text setting checked beyond being text. An unknown code
            // page is an error, and the field keeps its earlier value.
            if (t.field == &Settings::codepageAnsi && !knownCodePage(value)) {
                invalid(section, name, value, "a code page this system converts (such as CP1250)");
                return;
            }
            settings->*t.field = value;
            return;
        }
        for (const SwitchSetting& s : kSwitchSettings) {
            if (s.section != section || s.name != key) continue;
            // parseSwitch writes into the field only on success, so a bad value leaves the earlier
            // value in place.
            if (!parseSwitch(value, &(settings->*s.field))) invalid(section, name, value, "true or false");
            return;
        }
        for (const NumericSetting& n : kNumericSettings) {
            if (sectionName(n.section) != section || n.name != key) continue;
            int64_t v = 0;
            // The check uses the row's own bounds. For example, exit_thread_wait = 2000 fails
            // because that row's minimum is kStopGraceMs, which is 3000.
            if (!parseWhole(value, &v) || v < n.min || v > n.max) {
                invalid(section, name, value,
                        "a whole number from " + std::to_string(n.min) + " to " + std::to_string(n.max));
                return;
            }
            // Subtracting the table's start from the row's address gives the row's index, which is
            // also its index in values_.
            settings->values_[static_cast<size_t>(&n - kNumericSettings)] = v;
            return;
        }
        // Retired names are checked only after the live tables. A name that is both live and
        // retired is therefore read, not warned about.
        for (const RetiredSetting& r : kRetiredSettings) {
            if (r.section != section || r.name != key) continue;
            warnName(section, name, "is no longer read; " + std::string(r.why));
            return;
        }
        warnName(section, name, "this program does not know; it is ignored");
    }

    // Always returns 1, so the parser never stops on a value; problems are gathered in the reader
    // instead. Section names are lower-cased here and setting names inside take. A null value
    // becomes an empty string.
    static int onValue(void* user, const char* section, const char* name, const char* value) {
        static_cast<SettingsReader*>(user)->take(lower(section), name, value ? value : "");
        return 1;
    }

    // The parser's line reader, counting the file's lines: a line longer
    // than the parser's buffer comes in pieces, and only its end counts.
    struct Source {
        FILE* file;
        SettingsReader* reader;
        bool lineEnded = true;
    };
    // Reads like fgets for ini_parse_stream. A line is counted when its first piece arrives,
    // because lineEnded records whether the previous piece ended in a newline. A 300-byte line
    // read through a 200-byte buffer therefore raises the count once, not twice.
    static char* readLine(char* buffer, int size, void* stream) {
        Source* source = static_cast<Source*>(stream);
        char* got = std::fgets(buffer, size, source->file);
        if (!got) return nullptr;
        if (source->lineEnded) ++source->reader->line;
        const size_t n = std::strlen(got);
        source->lineEnded = n > 0 && got[n - 1] == '\n';
        return got;
    }
};

// Each numeric value starts at its row's default. The other fields take their member initialisers.
Settings::Settings() {
    for (size_t i = 0; i < kNumericSettingCount; ++i) values_[i] = kNumericSettings[i].defaultValue;
}

// A function-local static, so it is built on the first call and the language makes that first
// construction thread-safe.
Settings& Settings::get() {
    static Settings instance;
    return instance;
}

std::string Settings::configPath(const std::string& baseDir) {
    // A non-empty $ORVA2_CONFIG is used as it stands, even when it is relative. An empty one
    // counts as unset.
    const char* env = std::getenv("ORVA2_CONFIG");
    if (env && *env) return env;
    return join(baseDir, "orva2.conf");
}

bool Settings::load(const std::string& path, std::string* error) {
    // Not blocking: a FIFO in the file's place must not hold the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    // fstat works on the descriptor just opened, so the type check below sees the same file that
    // is then read.
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (error) *error = "cannot open settings file " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Directories, devices and FIFOs are refused here. O_NONBLOCK only kept the open itself from
    // waiting on a FIFO.
    if (!S_ISREG(st.st_mode)) {
        if (error)
            *error = "cannot read settings file " + path + ": " +
                     (S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
        ::close(fd);
        return false;
    }
    // Once fdopen succeeds, the FILE owns the descriptor and fclose closes it. On failure the
    // descriptor is still open and is closed by hand.
    FILE* f = ::fdopen(fd, "r");
    if (!f) {
        if (error) *error = "cannot open settings file " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Any group or other permission bit, even execute alone, brings the warning. The load goes on.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        consolePrintf(ConsoleStream::Err, "warning: settings file %s is readable by group or others; it holds keys\n",
                      path.c_str());
    }
    // line starts at 0, and readLine raises it to 1 on the first piece it reads.
    SettingsReader reader{this, {}, {}, {}, 0, {}};
    SettingsReader::Source source{f, &reader};
    const int rc = ini_parse_stream(&SettingsReader::readLine, &source, &SettingsReader::onValue, &reader);
    // errno is read before fclose can change it, and only when the stream's error flag shows that
    // a read failed.
    const int readErrno = std::ferror(f) ? errno : 0;
    std::fclose(f);
    // Warnings print before any failure is reported, so they appear even when the load then fails.
    // Values taken before a failure stay in the object; only the path resolution below is skipped.
    for (const std::string& w : reader.warnings)
        consolePrintf(ConsoleStream::Err, "warning: settings file %s %s\n", path.c_str(), w.c_str());
    if (readErrno != 0) {
        if (error) *error = "cannot read settings file " + path + ": " + std::strerror(readErrno);
        return false;
    }
    if (rc != 0) {
        if (error) *error = "error in settings file " + path + " at line " + std::to_string(rc);
        return false;
    }
    if (!reader.errors.empty()) {
        if (error) {
            error->clear();
            for (const std::string& e : reader.errors) {
                if (!error->empty()) *error += "\n";
                *error += "settings file " + path + ": " + e;
            }
        }
        return false;
    }
    // Whichever folder the program runs in, and wherever $ORVA2_CONFIG puts
    // the file, a relative path means the same place for every program.
    const std::string folder = absolutePath(directoryOf(path));
    // Only these four path fields are resolved. An empty one stays empty so the *Path() accessors
    // can apply their defaults from baseDir.
    for (std::string* p : {&logDir, &gsmHelper, &lockDir, &controlSocket})
        if (!p->empty()) *p = join(folder, *p);
    return true;
}

// baseDir is saved and put back, so a reset keeps the program's location. values_, both serial
// containers and every other field return to what the constructor gives.
void Settings::reset() {
    std::string base = baseDir;
    *this = Settings();
    baseDir = base;
}

// A linear scan of the table with the name lower-cased, so "DB_Backoff_Step" finds its row.
const NumericSetting* Settings::numericSetting(SettingSection section, std::string_view name) {
    const std::string key = lower(name);
    for (const NumericSetting& n : kNumericSettings)
        if (n.section == section && n.name == key) return &n;
    return nullptr;
}

// Shared by value and setValue. An unknown name throws with its section and name instead of
// producing an index.
size_t Settings::indexOf(SettingSection section, std::string_view name) {
    const NumericSetting* n = numericSetting(section, name);
    if (!n) throw std::invalid_argument("no [" + std::string(sectionName(section)) + "] setting " + std::string(name));
    return static_cast<size_t>(n - kNumericSettings);
}

int64_t Settings::value(SettingSection section, std::string_view name) const { return values_[indexOf(section, name)]; }

// There is no range check; the value is stored as given.
void Settings::setValue(SettingSection section, std::string_view name, int64_t value) {
    values_[indexOf(section, name)] = value;
}

// Looked up by the upper-cased name. A port that was never mapped gives an empty string, the same
// result as an empty device.
std::string Settings::serialDevice(const std::string& portName) const {
    auto it = serial_.find(upper(portName));
    return it == serial_.end() ? std::string() : it->second;
}

// serialNames_ keeps the first spelling of a name. Setting "com1" after "COM1" replaces the device
// but keeps "COM1" in the list. An empty device removes the name from both containers.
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
    // at finds every listed name, because setSerialDevice adds and removes each name in both
    // containers together.
    for (const std::string& name : serialNames_) ports.emplace_back(name, serial_.at(upper(name)));
    return ports;
}

// Each empty path falls back to a default under baseDir. The control socket follows lockDirPath,
// so setting only lock_dir moves the socket as well.
std::string Settings::logDirPath() const { return logDir.empty() ? join(baseDir, "LOGORVA") : logDir; }
std::string Settings::gsmHelperPath() const { return gsmHelper.empty() ? join(baseDir, "Tolmek.exe") : gsmHelper; }
std::string Settings::lockDirPath() const { return lockDir.empty() ? baseDir : lockDir; }
std::string Settings::controlSocketPath() const {
    return controlSocket.empty() ? join(lockDirPath(), "orvaserver.ctl") : controlSocket;
}

}  // namespace orva
