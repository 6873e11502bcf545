#pragma once
// Hex text to bytes: the work of ZTString::getBytes, kept beside the byte
// buffer it fills. Reads `text` as hex numbers of `step` characters each and
// stores their low bytes in `out` from position `pos` on; true when done.
//
// A length that is not a multiple of `step` ends in the index error of the
// last group, a group that is no hex number in NumberFormatException; bytes
// stored before either stay stored. A text with more groups than the array
// has room for raises StringIndexOutOfBoundsException with the first position
// outside it instead of writing past its end. A missing array or a step below
// one stores nothing and gives false.
class ByteArray;
class ZTString;

namespace orva {
bool hexToBytes(const ZTString& text, ByteArray* out, int step, int pos);
}
