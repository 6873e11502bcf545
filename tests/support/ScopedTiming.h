#pragma once
// Shortens (or lengthens) one [timing] wait, or sets one [limits] value, for
// as long as it lives, then puts back the value it found: the way a test makes
// a long fixed wait of the program short, or a limit small, without leaving
// it changed for the next test.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/Settings.h"

namespace orva::test {

template <orva::SettingSection S>
class ScopedSetting {
public:
    ScopedSetting(std::string name, int64_t value)
        : name_(std::move(name)), previous_(orva::Settings::get().value(S, name_)) {
        orva::Settings::get().setValue(S, name_, value);
    }
    // The default the code used to be given beside the name; the settings
    // table holds it now, so it is not needed (kept for existing callers).
    ScopedSetting(std::string name, int64_t value, int64_t /*defaultValue*/) : ScopedSetting(std::move(name), value) {}
    ~ScopedSetting() { orva::Settings::get().setValue(S, name_, previous_); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string name_;
    int64_t previous_;
};

using ScopedTiming = ScopedSetting<orva::SettingSection::Timing>;
using ScopedLimit = ScopedSetting<orva::SettingSection::Limits>;

}  // namespace orva::test
