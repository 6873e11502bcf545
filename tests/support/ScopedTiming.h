#pragma once
// Shortens (or lengthens) one [timing] wait for as long as it lives, then
// puts back the value it found: the way a test makes a long fixed wait of the
// program short without leaving it changed for the next test.
#include <cstdint>
#include <string>

#include "platform/Settings.h"

namespace orva::test {

class ScopedTiming {
public:
    // defaultMs: the value the code uses while the setting is not given.
    ScopedTiming(std::string name, int64_t ms, int64_t defaultMs)
        : name_(std::move(name)), previous_(orva::Settings::get().timingMs(name_, defaultMs)) {
        orva::Settings::get().setTimingMs(name_, ms);
    }
    ~ScopedTiming() { orva::Settings::get().setTimingMs(name_, previous_); }
    ScopedTiming(const ScopedTiming&) = delete;
    ScopedTiming& operator=(const ScopedTiming&) = delete;

private:
    std::string name_;
    int64_t previous_;
};

}  // namespace orva::test
