#pragma once
// Small helpers shared by the serial port tests.
#include <chrono>
#include <string>
#include <thread>

#include "IO/CRS.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "support/FakeSerialDevice.h"

namespace orva::test {

inline ByteArray bytesOf(const std::string& s) {
    ByteArray b(static_cast<int>(s.size()));
    if (!s.empty()) b.setBytes(s.data(), 0, 0, static_cast<int>(s.size()));
    return b;
}

inline std::string textOf(const ByteArray& b) {
    return b.getLength() > 0 ? std::string(b.getArray(), static_cast<size_t>(b.getLength())) : std::string();
}

// Maps the port name to the device and opens the port on it with the line
// mode's profile, pausing 5 ms after an empty poll.
inline bool openOn(FakeSerialDevice& dev, CRS& port, const std::string& name, int mode) {
    dev.mapAs(name);
    port.setMode(mode);
    port.setTimeOut(5);
    return port.open(name);
}

// The device sends the bytes; returns once the port sees at least `atLeast`
// bytes waiting (a pseudo-terminal hands written bytes over asynchronously).
inline bool sendVisible(FakeSerialDevice& dev, CRS& port, const std::string& bytes, int atLeast = -1) {
    dev.send(bytes);
    if (atLeast < 0) atLeast = static_cast<int>(bytes.size());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port.queue_in() < atLeast) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The message of the exception of type E that f raises, or a text saying what happened instead.
template <typename E, typename F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (E& e) {
        return e.getMessage().str();
    } catch (CException& e) {
        return "other exception: " + e.getMessage().str();
    }
    return "no exception";
}

}  // namespace orva::test
