#pragma once
// The language text table: every user-visible text (event and reaction
// descriptions, window, menu and dialog texts) is found by number in the
// enciphered language file "data.dat" of the base directory.
//
// The plain form of the file is UTF-8 beginning with the byte-order mark.
// The first line is a header that lookups never match; every other line is
// "NNN;text;" (three digits with leading zeros, anything after the second
// ';' ignored). Lines end with LF or CR LF; the last line is found only
// when it ends with a line end. The whole file is enciphered as one range
// under the language key (setting [keys] language), keeping its length.
//
// decodeFile() runs once at start, before other threads; lookups then read
// the unchanging table from any thread without a lock. The class also holds
// a few static file helpers.
#include <string>

#include "Util/ByteArray.h"
#include "Util/ZTString.h"

class CFile {
public:
    // The deciphered text from just after the byte-order mark, up to the
    // first zero byte; absent until decodeFile() has run.
    static ByteArray* file;

    // Loads "<base>/data.dat". Raises CException "Incorrect charset file
    // data <path>" when the deciphered file does not begin with the UTF-8
    // byte-order mark (missing, empty and short files included), after a
    // log line naming the file and the cause; the table then keeps what it held.
    static void decodeFile();
    // "<base>/data.dat", the file decodeFile() reads.
    static std::string languageFilePath();

    // Text number n in UTF-8, or "Error getText: %03d" when there is none.
    static ZTString getText(int number);
    static ZTString getLine(int number);
    static std::string GetLine(int number);
    // getText converted to the ANSI code page (setting [codepage] ansi).
    static ZTString getTextWindows(int number);

    // The text part of a line: after the first ';' up to the second ';'.
    static ZTString parseLanguage(const ZTString& line);

    // Size of a file in bytes, 0 when its status cannot be read.
    static long long sizeFile(const char* path);
    static long long sizeFile(const ZTString& path) { return sizeFile(path.cstr()); }
    // Removes the file: 0 on success, non-zero otherwise.
    static int deleteFile(const char* path);
    static int deleteFile(const ZTString& path) { return deleteFile(path.cstr()); }

    // 1 UTF-8 (EF BB BF), 3 UTF-16 big endian (FE FF), 2 UTF-16 little
    // endian (FF FE), 0 otherwise.
    static int getCharset(const ByteArray& bytes);
    static int getCharsetFile(const ZTString& path);
    // A new array (owned by the caller) of the whole file deciphered under
    // the key, with no byte-order-mark test.
    static ByteArray* decodeFile(const ZTString& path, const ZTString& key);
    // In place: the 18 Polish letters of code page 1250 become those of
    // code page 852; other bytes stay. Returns the text.
    static ZTString& Convert(ZTString& text);
    // True when the file can be opened for reading.
    static bool isExist(const ZTString& path);

    // Builds the bytes of data.dat from a UTF-8 language source: the
    // byte-order mark is added when missing, a last line without a line end
    // gets one (so it can be found), and the whole is enciphered under key.
    static ByteArray encodeLanguageText(const std::string& source, const ZTString& key);
    // The same from a source file into an output file (created owner-only).
    // False when the source cannot be read or the output not written.
    static bool writeLanguageFile(const ZTString& sourcePath, const ZTString& outPath, const ZTString& key);

    // Forgets the loaded table (lookups give the default text again).
    static void clearTable();
};
