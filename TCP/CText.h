#pragma once
// CText: the small texts of the workstation protocol, as static helpers.
//
// A query result travels to a workstation as record texts of at most a few
// rows each ("##" rows "$$", values ended by "||", "#PUSTO" for no rows);
// blobs travel in numbered pieces of 1500 bytes whose numbers are 8 decimal
// digits. The rest are conversions the command handlers share: ceiling
// divisions for piece and page counts, decimal and hex texts, and the
// top-bit-inverted hex form in which a few texts cross the link.
//
// Texts are 8-bit and pass through unchanged; hex digits are written in
// upper case.
#include <string>

#include "Util/ZTString.h"

class CText {
public:
    CText() = default;
    ~CText() = default;

    // One page of a result table (row 0 the column names, data rows 1 to
    // rows, cell (r, c) at r * columns + c; a null cell is an empty value):
    // data rows page * perPage + 1 on, at most perPage of them. Page -1 is
    // every row on one page. No rows at all: "#PUSTO"; a page that holds no
    // row (past the last row, or a page below -1): "##$$".
    static std::string GetTextFromTable(char** cells, int rows, int columns, int page, int perPage);

    // n as 8 decimal digits with leading zeros: the number of a download
    // piece. Longer numbers keep all their digits.
    static ZTString CRT(int n);
    static std::string CRT(std::string unused, int n);
    static std::string IntToString(int n);

    // a / b rounded up (b > 0).
    static int GetSize(int a, int b);
    static int GetSizeBlob(std::string text, int b);
    // CRT(i) followed by the i-th slice of 1500 characters of the text. A
    // slice that starts past the end of the text raises std::out_of_range.
    static std::string GetTextFromBlob(std::string text, int i);

    // The two hex digits of value (0 to 255) and a zero byte, into buffer[0..2].
    static void HexStr(char* buffer, int value);
    // Two hex digits per byte, of the byte with its top bit inverted.
    static std::string Code(std::string text);
    // The inverse of Code, ended at the first zero byte. An odd length or a
    // pair that is not two hex digits raises NumberFormatException.
    static std::string Decode(ZTString text);

    static bool StringToBool(std::string text);  // exactly "true"
    static bool isError(std::string text);       // exactly "ERROR"
    // Copies the first 4 bytes of source into target.
    static void unsignedChar(char* source, unsigned char* target);
    // The character at i; outside the text StringIndexOutOfBoundsException.
    static char GetChar(std::string text, int i);

    // The size of a blob piece.
    static constexpr int kPieceBytes = 1500;
    // The data rows of one page of a result sent to a workstation.
    static constexpr int kPageRows = 5;
};
