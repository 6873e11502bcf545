#pragma once
// Shortens (or lengthens) one [timing] wait, or sets one [limits] value, for
// as long as it lives, then puts back the value it found: the way a test makes
// a long fixed wait of the program short, or a limit small, without leaving
// it changed for the next test.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Settings.h"

namespace orva::test {

template <int64_t (orva::Settings::*Get)(std::string_view, int64_t) const,
          void (orva::Settings::*Set)(const std::string&, int64_t)>
class ScopedSetting {
public:
    // defaultValue: the value the code uses while the setting is not given.
    ScopedSetting(std::string name, int64_t value, int64_t defaultValue)
        : name_(std::move(name)), previous_((orva::Settings::get().*Get)(name_, defaultValue)) {
        (orva::Settings::get().*Set)(name_, value);
    }
    ~ScopedSetting() { (orva::Settings::get().*Set)(name_, previous_); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string name_;
    int64_t previous_;
};

using ScopedTiming = ScopedSetting<&orva::Settings::timingMs, &orva::Settings::setTimingMs>;
using ScopedLimit = ScopedSetting<&orva::Settings::limit, &orva::Settings::setLimit>;

}  // namespace orva::test
