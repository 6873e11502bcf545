#pragma once
// Runs a check for every byte value a text can hold (1 to 255: a text ends
// at its zero byte), telling it whether the byte is one of the 22 printable
// hex digits. The tests of the readers of printable hex use it to walk the
// whole byte range, raw nibbles and signs included.
#include <gtest/gtest.h>

#include <string>

namespace orva::test {

template <typename Check>
void forEveryTextByte(Check&& check) {
    const std::string hex = "0123456789abcdefABCDEF";
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        check(c, hex.find(c) != std::string::npos);
    }
}

}  // namespace orva::test
