#pragma once
// Deployment settings of the server and the installer, read once at start
// from the INI file "orva2.conf" in the base directory (or $ORVA2_CONFIG).
// Secrets held here (the [keys] section) are never logged or printed.
//
// Every value is checked when the file is read: a number must be a whole
// number within its setting's range, a switch true or false, a code page one
// the system converts; anything else makes load() fail naming the section,
// the setting, the value and what is allowed. A name the program does not
// know is reported as a warning, so a typo never passes silently. A relative
// path is taken from the folder of the settings file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva {

enum class SettingSection { Timing, Limits };

// A numeric setting of [timing] (milliseconds) or [limits]: its default and
// the range a settings file may give it. Zero is below the range wherever it
// would make a loop spin or shut someone out.
struct NumericSetting {
    SettingSection section;
    std::string_view name;
    int64_t defaultValue;
    int64_t min;
    int64_t max;
};

// The grace the end of the process gives each receiver line to finish an
// acknowledgement it has begun (and the picture devices, the scheduler and
// each listener their last steps) before it logs an overrun. The bound on
// each of the end's waits, `[timing] exit_thread_wait`, is never shorter:
// a shorter one would cut lines between a store and its acknowledgement.
inline constexpr int64_t kStopGraceMs = 3000;

// Every numeric setting the program reads, one row each; the README's
// [timing] and [limits] tables give the same figures.
inline constexpr NumericSetting kNumericSettings[] = {
    // [timing], in milliseconds
    {SettingSection::Timing, "db_backoff_step", 50, 0, 1000},
    {SettingSection::Timing, "deadlock_warning", 300000, 1, 86400000},
    {SettingSection::Timing, "thread_destroy_grace", 2000, 0, 600000},
    {SettingSection::Timing, "process_wait", 300000, 1, 86400000},
    {SettingSection::Timing, "accept_delay", 5000, 0, 600000},
    {SettingSection::Timing, "client_slice", 1000, 1, 60000},
    {SettingSection::Timing, "client_idle_pause", 1000, 1, 60000},
    {SettingSection::Timing, "client_login_limit", 180000, 1, 86400000},
    {SettingSection::Timing, "client_send_limit", 30000, 1, 3600000},
    {SettingSection::Timing, "handout_ready_window", 3000, 0, 600000},
    {SettingSection::Timing, "handout_taker_grace", 60000, 0, 86400000},
    {SettingSection::Timing, "duv_accept_pause", 500, 1, 600000},
    {SettingSection::Timing, "duv_slice", 5000, 1, 60000},
    {SettingSection::Timing, "duv_login_limit", 30000, 1, 3600000},
    {SettingSection::Timing, "first_frame_limit", 10000, 1, 3600000},
    {SettingSection::Timing, "operator_sql_limit", 5000, 1, 600000},
    {SettingSection::Timing, "synoptic_piece_pause", 30, 0, 60000},
    {SettingSection::Timing, "backup_wait", 10000, 0, 3600000},
    {SettingSection::Timing, "exit_db_wait", 5000, 0, 600000},
    {SettingSection::Timing, "exit_thread_wait", 10000, kStopGraceMs, 600000},
    {SettingSection::Timing, "exit_console_wait", 1000, 0, 60000},
    {SettingSection::Timing, "control_read", 5000, 100, 600000},
    {SettingSection::Timing, "control_reply", 600000, 1000, 86400000},
    {SettingSection::Timing, "serial_ack_step", 5, 1, 1000},
    {SettingSection::Timing, "serial_clear_step", 50, 1, 60000},
    {SettingSection::Timing, "serial_dtr_pause", 1000, 0, 60000},
    {SettingSection::Timing, "card_beep", 200, 0, 60000},
    {SettingSection::Timing, "card_timer_tick", 1000, 1, 60000},
    {SettingSection::Timing, "tray_blink", 200, 0, 60000},
    {SettingSection::Timing, "line_ack_poll", 10, 1, 10},
    {SettingSection::Timing, "line_ack_drain", 20, 1, 20},
    {SettingSection::Timing, "line_ack_settle", 100, 0, 100},
    {SettingSection::Timing, "line_idle_pause", 300, 1, 60000},
    {SettingSection::Timing, "line_repeat_window", 5000, 1, 600000},
    {SettingSection::Timing, "line_reopen_pause", 60000, 1, 86400000},
    {SettingSection::Timing, "chain_read_poll", 100, 1, 60000},
    {SettingSection::Timing, "chain_pass_pause", 50, 1, 60000},
    {SettingSection::Timing, "chain_quiet_pause", 400, 1, 60000},
    {SettingSection::Timing, "probe_pause", 400, 1, 60000},
    {SettingSection::Timing, "found_pause", 1000, 0, 60000},
    {SettingSection::Timing, "gsm_id_pause", 100, 0, 60000},
    {SettingSection::Timing, "gsm_sms_pause", 2000, 0, 60000},
    {SettingSection::Timing, "gsm_read_poll", 300, 1, 60000},
    {SettingSection::Timing, "gsm_pass_pause", 250, 1, 60000},
    {SettingSection::Timing, "gsm_settle_pause", 1000, 0, 60000},
    {SettingSection::Timing, "gsm_sms_send_pause", 100, 0, 60000},
    {SettingSection::Timing, "gsm_restart_pause", 10000, 1, 600000},
    {SettingSection::Timing, "gsm_sms_repeat_window", 5000, 0, 60000},
    {SettingSection::Timing, "gsm_answer_time", 2000, 1, 60000},
    {SettingSection::Timing, "modem_reset_pause", 5000, 1, 600000},
    {SettingSection::Timing, "modem_init_pause", 500, 0, 60000},
    {SettingSection::Timing, "modem_read_poll", 1000, 1, 60000},
    {SettingSection::Timing, "modem_pass_pause", 50, 1, 60000},
    {SettingSection::Timing, "modem_quiet_pause", 300, 1, 60000},
    {SettingSection::Timing, "modem_connect_wait", 15000, 1, 600000},
    {SettingSection::Timing, "modem_hangup_pause", 3000, 0, 60000},
    {SettingSection::Timing, "modem_ring_show", 300, 0, 60000},
    {SettingSection::Timing, "qelm_general_pause", 2000, 0, 60000},
    {SettingSection::Timing, "qelm_table_pause", 300, 0, 60000},
    {SettingSection::Timing, "visonic_read_poll", 300, 1, 60000},
    {SettingSection::Timing, "visonic_pass_pause", 250, 1, 60000},
    {SettingSection::Timing, "visonic_quiet_pause", 1000, 1, 60000},
    {SettingSection::Timing, "visonic_short_pause", 300, 1, 60000},
    {SettingSection::Timing, "kelta_read_poll", 300, 1, 60000},
    {SettingSection::Timing, "kelta_pass_pause", 250, 1, 60000},
    // [limits]
    {SettingSection::Limits, "max_args", 64, 1, 65536},
    {SettingSection::Limits, "max_resends", 10, 1, 1000},
    {SettingSection::Limits, "max_upload_bytes", 16777216, 1, 1073741824},
    {SettingSection::Limits, "max_select_rows", 50000, 1, 100000000},
    {SettingSection::Limits, "max_select_bytes", 67108864, 1, 1073741824},
    {SettingSection::Limits, "max_select_total_bytes", 268435456, 1, 17179869184},
    {SettingSection::Limits, "max_notice_bytes", 16777216, 1, 1073741824},
    {SettingSection::Limits, "max_pending_workstations", 32, 1, 10000},
    {SettingSection::Limits, "max_pending_per_address", 4, 1, 10000},
    {SettingSection::Limits, "max_device_connections", 64, 1, 10000},
    {SettingSection::Limits, "max_device_pending_per_address", 4, 1, 10000},
    {SettingSection::Limits, "bad_login_events_per_minute", 30, 0, 1000000},
    {SettingSection::Limits, "duv_picture_bytes", 8388608, 1, 1073741824},
    {SettingSection::Limits, "duv_queue_bytes", 67108864, 1, 1073741824},
    {SettingSection::Limits, "duv_total_queue_bytes", 268435456, 1, 17179869184},
    {SettingSection::Limits, "sms_outbox", 1000, 1, 1000000},
    {SettingSection::Limits, "line_requests", 64, 1, 100000},
    {SettingSection::Limits, "max_sms_chars", 512, 1, 65536},
    {SettingSection::Limits, "irregular_test_retries", 100, 1, 100000},
    {SettingSection::Limits, "console_queue_bytes", 1048576, 4096, 1073741824},
    {SettingSection::Limits, "max_restore_bytes", 4294967296, 1, 1099511627776},
    {SettingSection::Limits, "max_control_waiting", 64, 1, 1000},
    {SettingSection::Limits, "malloc_arenas", 2, 1, 64},
};

inline constexpr size_t kNumericSettingCount = std::size(kNumericSettings);

// The name of a numeric setting of one section, checked against the table
// while compiling: a name without its row does not build. It carries the
// row's index, so reading the value is one array access.
template <SettingSection S>
class SettingName {
public:
    consteval SettingName(const char* name) : index_(find(name)) {}
    constexpr size_t index() const { return index_; }

private:
    static consteval size_t find(std::string_view name) {
        for (size_t i = 0; i < kNumericSettingCount; ++i)
            if (kNumericSettings[i].section == S && kNumericSettings[i].name == name) return i;
        throw "no such setting in this section: give it a row in kNumericSettings";
    }
    size_t index_;
};

using TimingName = SettingName<SettingSection::Timing>;
using LimitName = SettingName<SettingSection::Limits>;

class Settings {
public:
    Settings();

    // [keys]
    std::string keyDatabase;
    std::string keyLanguage;
    std::string keyLog;
    std::string keyLink;
    std::string keyDatabaseShort;  // used in place of a database key shorter than 5 characters

    // [codepage]
    std::string codepageAnsi = "CP1250";

    // [paths]; load() makes a relative value absolute from the settings file's folder.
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

    // Reads the file. False with the reason in *error when it cannot be
    // opened or parsed, or when a value is not allowed (one line for each);
    // a missing file keeps the defaults. Warnings (a file readable by group
    // or others, a name the program does not know) go to standard error.
    bool load(const std::string& path, std::string* error = nullptr);
    // The path of the settings file for a base directory ($ORVA2_CONFIG wins).
    static std::string configPath(const std::string& baseDir);

    // Puts every field back to its default and forgets [serial], [timing] and [limits].
    void reset();

    // [timing]: a named wait in milliseconds.
    int64_t timingMs(TimingName name) const { return values_[name.index()]; }
    // [limits]: a size a peer chooses or a queue kept for someone.
    int64_t limit(LimitName name) const { return values_[name.index()]; }

    // The row of a numeric setting, by its name in any case; null when there is none.
    static const NumericSetting* numericSetting(SettingSection section, std::string_view name);
    // Reading and setting by a name known only at run time (tests); a name
    // without its row is a programming error: std::invalid_argument. The
    // setters take any value: tests may shorten a wait below its range.
    int64_t value(SettingSection section, std::string_view name) const;
    void setValue(SettingSection section, std::string_view name, int64_t value);
    void setTimingMs(std::string_view name, int64_t ms) { setValue(SettingSection::Timing, name, ms); }
    void setLimit(std::string_view name, int64_t value) { setValue(SettingSection::Limits, name, value); }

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
    friend struct SettingsReader;

    // numericSetting's row as an index of values_; a name without its row
    // throws std::invalid_argument.
    static size_t indexOf(SettingSection section, std::string_view name);

    std::array<int64_t, kNumericSettingCount> values_;
    std::map<std::string, std::string> serial_;  // keys upper-cased
    std::vector<std::string> serialNames_;       // as spelled, in the order first set
};

}  // namespace orva
