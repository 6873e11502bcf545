#include "Util/HexBytes.h"

#include "IO/ZTPrintStream.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "Util/ZTString.h"
#include "platform/Clock.h"

bool orva::hexToBytes(const ZTString& text, ByteArray* out, int step, int pos) {
    // A step below one would never move on; there is nothing to read with it.
    if (out == nullptr || step < 1) return false;
    const int64_t start = orva::Clock::ticksMs();
    for (int d = 0; d < text.length(); d += step) {
        const ZTString group = text.substring(d, d + step);
        const int value = Integer::parseInt(group, 16);
        // The text may come from outside: a text longer than the array must
        // not write past its end.
        if (pos < 0 || pos >= out->getLength()) throw StringIndexOutOfBoundsException(__FILE__, __LINE__, pos);
        out->setByte(static_cast<unsigned char>(value & 0xFF), pos);
        pos++;
    }
    ZTPrintStream::print("ZTString::getBytes() len= %d time= %d ms \n", text.length(),
                         static_cast<int>(orva::Clock::ticksMs() - start));
    return true;
}
