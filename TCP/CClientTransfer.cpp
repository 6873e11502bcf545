// Packed transfers: texts, blobs and query results cut into numbered,
// acknowledged pieces, uploads taken piece by piece, argument lists, and the
// connection's user line.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"
#include "TCP/ClientLimits.h"
#include "TCP/CText.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "Util/Integer.h"

namespace {

constexpr const char* kUnnormal = CTCP::kUnnormalText;
constexpr int kPieceBytes = 1500;
constexpr int kNumberDigits = 8;

// The number an upload piece carries: its first 8 characters in hex; a
// shorter piece counts as number 0.
int uploadNumber(const ZTString& piece) {
    if (piece.length() < kNumberDigits) return 0;
    return Integer::parseInt(piece.substring(0, kNumberDigits), 16);
}

}  // namespace

void CClient::sendByteBlob(ByteArray* data) {
    const int length = data ? data->getLength() : 0;
    sendPieces(length > 0 ? data->getArray(0) : nullptr, length);
}

void CClient::sendPieces(const char* bytes, int length) {
    sendData(CText::IntToString(length), true);
    for (int i = 0, from = 0; from < length; ++i, from += kPieceBytes) {
        const int n = std::min(kPieceBytes, length - from);
        const std::string number = CText::CRT(i).str();
        ByteArray piece(8 + n);
        piece.setBytes(number.data(), 0, 0, 8);
        piece.setBytes(bytes, from, 8, n);
        sendData(&piece, true);
    }
}

void CClient::sendBlob(std::string text, bool hex) {
    if (!hex) {
        // Straight from the text: a page of large cells is not held twice
        // while the workstation acknowledges its pieces.
        sendPieces(text.data(), static_cast<int>(text.size()));
        return;
    }
    if (text.size() % 2) ORVA_THROW(NumberFormatException, "sendBlob: odd number of hex digits");
    ByteArray data(static_cast<int>(text.size() / 2));
    for (size_t i = 0; i < text.size(); i += 2)
        data.setByte(static_cast<unsigned char>(Integer::parseInt(ZTString(text.substr(i, 2).c_str()), 16)),
                     static_cast<int>(i / 2));
    sendByteBlob(&data);
}

void CClient::sendPacked(std::string text) {
    sendData("1", true);
    sendBlob(std::move(text), false);
    sendData("#OK", false);
}

void CClient::sendPacked(DataBase::ResultStruct result) {
    const int pages = CText::GetSize(result.nRow, CText::kPageRows);
    sendData(CText::IntToString(pages), true);
    for (int p = 0; p < pages; ++p)
        sendBlob(CText::GetTextFromTable(result.result, result.nRow, result.nColumn, p, CText::kPageRows), false);
    sendData("#OK", false);
}

std::string CClient::recPieces(int64_t pieces, int64_t bytes) {
    // Whatever the workstation announced, one upload holds at most the cap.
    const int64_t cap = orva::client::maxUploadBytes();
    const int64_t maxResends = orva::client::maxResends();
    const bool text = pieces >= 0;
    std::string buffer;
    int expected = 0;
    int64_t refused = 0;
    while (text ? expected < pieces : static_cast<int64_t>(buffer.size()) < bytes) {
        ByteArray frame;
        recByteData(&frame);
        std::string piece(frame.getLength() > 0 ? frame.getArray(0) : "", static_cast<size_t>(frame.getLength()));
        if (text) piece.resize(std::strlen(piece.c_str()));  // a text ends at its first zero byte
        // Its number: the first 8 characters in hex. A text piece too short
        // to carry one counts as number 0; a file piece cannot be placed.
        const ZTString number(piece.substr(0, std::min<size_t>(piece.size(), kNumberDigits)).c_str());
        if (number.length() < kNumberDigits && !text) ORVA_THROW(ClientException, kUnnormal);
        if (!isCorrectNumPacked(number, expected)) {
            if (++refused > maxResends) ORVA_THROW(ClientException, kUnnormal);
            sendData("#ER", false);
            continue;
        }
        const size_t digits = static_cast<size_t>(kNumberDigits);
        const size_t data = piece.size() > digits ? piece.size() - digits : 0;
        // A file piece carries data and no more than is still expected.
        if (!text && (data == 0 || static_cast<int64_t>(data) > bytes - static_cast<int64_t>(buffer.size())))
            ORVA_THROW(ClientException, kUnnormal);
        if (static_cast<int64_t>(buffer.size() + data) > cap) ORVA_THROW(ClientException, kUnnormal);
        refused = 0;
        sendData("#OK", false);
        buffer.append(piece, std::min(piece.size(), digits), data);
        ++expected;
    }
    return buffer;
}

ZTString CClient::recPacked() {
    const int pieces = Integer::parseInt(recStringData());
    if (pieces < 0 || pieces > orva::client::maxUploadBytes() / kPieceBytes) ORVA_THROW(ClientException, kUnnormal);
    sendData("#OK", false);
    return ZTString(recPieces(pieces, -1).c_str());
}

int CClient::recStringArgs(ZTString** args, std::vector<bool>* cutAtZero) {
    const int count = Integer::parseInt(recStringData());
    if (count > orva::client::maxArgs()) ORVA_THROW(ClientException, kUnnormal);
    sendData("#OK", false);
    if (count <= 0) return count;
    std::unique_ptr<ZTString[]> read(new ZTString[count]);
    if (cutAtZero) cutAtZero->assign(static_cast<size_t>(count), false);
    for (int i = 0; i < count; ++i) {
        bool cut = false;
        read[i] = ZTString(recData(&cut).c_str());
        if (cutAtZero) (*cutAtZero)[static_cast<size_t>(i)] = cut;
        sendData("#OK", false);
    }
    *args = read.release();
    return count;
}

bool CClient::isCorrectNumPacked(ZTString piece, int n) { return uploadNumber(piece) == n; }

bool CClient::isCorrectData(ZTString piece, int n) { return isCorrectNumPacked(piece, n); }

bool CClient::isCorrectLenData(ZTString piece) {
    if (piece.length() < 9) return piece.length() == 0;
    return Integer::parseInt(piece.substring(0, 8)) == piece.length();
}

bool CClient::isEndPacked(ZTString text) {
    const int n = text.length();
    return n >= 2 && text.cstr()[n - 2] == '$' && text.cstr()[n - 1] == '$';
}

CClient::BoundQuery CClient::getEmployeSQL() {
    return {"SELECT * FROM Pracownik WHERE imie=?;", {getLogin()}};
}

ZTString CClient::getUserInfo(DataBase::ResultStruct result) {
    // A login whose row is gone still shows its address and time.
    std::string line = "##";
    for (int c = 0; c < 6; ++c) {
        const char* cell = nullptr;
        if (result.result && result.nRow >= 1 && c < result.nColumn) cell = result.result[result.nColumn + c];
        line += cell ? cell : "";
        line += "||";
    }
    line += getPeerText().str() + "||" + getLoginTime().toString(0).str() + "||";
    return ZTString(line.c_str());
}
