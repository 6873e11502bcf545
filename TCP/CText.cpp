#include "TCP/CText.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "DataBase/DataBase.h"
#include "Util/CException.h"
#include "Util/Integer.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string CText::GetTextFromTable(char** cells, int rows, int columns, int page, int perPage) {
    if (rows <= 0) return "#PUSTO";
    // 64-bit, so that no page number can wrap the row arithmetic.
    int64_t first = 1;
    int64_t end = int64_t{rows} + 1;
    if (page != -1) {
        first = int64_t{page} * perPage + 1;
        if (first + perPage < end) end = first + perPage;
    }
    // A page that holds no row, or starts before the first row, names no
    // cells: it must never read outside the table.
    if (first < 1 || first >= end) return "##$$";
    // The page as a table of its own: the row before its first row stands in
    // for the names row, so the one record-text writer renders it.
    DataBase::ResultStruct pageTable;
    pageTable.result = columns > 0 ? cells + (first - 1) * columns : cells;
    pageTable.nRow = static_cast<int>(end - first);
    pageTable.nColumn = columns;
    return DataBase::recordText(pageTable);
}

ZTString CText::CRT(int n) { return ZTString::format("%08d", n); }

std::string CText::CRT(std::string, int n) { return CRT(n).str(); }

std::string CText::IntToString(int n) { return Integer::toString(n).str(); }

int CText::GetSize(int a, int b) { return a / b + (a % b != 0 ? 1 : 0); }

int CText::GetSizeBlob(std::string text, int b) { return GetSize(static_cast<int>(text.size()), b); }

std::string CText::GetTextFromBlob(std::string text, int i) {
    const int64_t start = int64_t{i} * kPieceBytes;
    if (start < 0) throw std::out_of_range("CText::GetTextFromBlob");
    return CRT(i).str() + text.substr(static_cast<size_t>(start), kPieceBytes);
}

void CText::HexStr(char* buffer, int value) {
    buffer[0] = kHexDigits[(value >> 4) & 0x0F];
    buffer[1] = kHexDigits[value & 0x0F];
    buffer[2] = '\0';
}

std::string CText::Code(std::string text) {
    std::string out;
    out.reserve(text.size() * 2);
    char pair[3];
    for (unsigned char c : text) {
        HexStr(pair, (c + 128) & 0xFF);
        out.append(pair, 2);
    }
    return out;
}

std::string CText::Decode(ZTString text) {
    const std::string hex = text.str();
    if (hex.size() % 2 != 0) throw NumberFormatException(__FILE__, __LINE__, "For input string");
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = Integer::printableHexDigit(hex[i]);
        const int low = Integer::printableHexDigit(hex[i + 1]);
        if (high < 0 || low < 0) throw NumberFormatException(__FILE__, __LINE__, "For input string");
        const int value = high * 16 + low;
        out.push_back(static_cast<char>((value + 128) & 0xFF));
    }
    // Every pair is checked first; the text then ends at its first zero byte.
    const size_t zero = out.find('\0');
    if (zero != std::string::npos) out.resize(zero);
    return out;
}

bool CText::StringToBool(std::string text) { return text == "true"; }

bool CText::isError(std::string text) { return text == "ERROR"; }

void CText::unsignedChar(char* source, unsigned char* target) { std::memcpy(target, source, 4); }

char CText::GetChar(std::string text, int i) {
    if (i < 0 || static_cast<size_t>(i) >= text.size())
        throw StringIndexOutOfBoundsException(__FILE__, __LINE__, i);
    return text[static_cast<size_t>(i)];
}
