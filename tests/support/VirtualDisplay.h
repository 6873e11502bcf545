#pragma once
// A virtual X display for tests: an Xvfb of our own on a display number it
// chooses itself (-displayfd), ended with the object or by stop().
#include <sys/types.h>

#include <string>

namespace orva::test {

class VirtualDisplay {
public:
    VirtualDisplay() = default;
    ~VirtualDisplay() { stop(); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // With `reuseSet`, a DISPLAY already set is used as it stands. Otherwise
    // an Xvfb is started and DISPLAY is set to it when `setEnvironment`.
    // False, with the reason in *why, when there is no display.
    bool start(std::string* why, bool reuseSet = true, bool setEnvironment = true);
    // The display's name (":N"), or DISPLAY when that was reused.
    const std::string& name() const { return name_; }
    // Kills our Xvfb at once and waits for it (the display is lost).
    void stop();

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace orva::test
