#include "Card/GsmCard.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "Card/SmsRecordSource.h"
#include "DataBase/SQLStatement.h"
#include "Event/CEvent.h"
#include "Event/cidEvent.h"
#include "Event/normalEvent.h"
#include "IO/CRS.h"
#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/Boolean.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

constexpr int kIdentifiedFrom = 8;  // numbers shorter than this are never looked up in Tel

// The GSM 7-bit default alphabet (3GPP TS 23.038) as Unicode code points.
constexpr uint16_t kGsmAlphabet[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8,
    0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398,
    0x039E, 0x0020, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x00A1,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D,
    0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A,
    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};
constexpr int kGsmEscape = 0x1B;

// The extension table reached through the escape septet; 0 where it has nothing.
uint32_t gsmExtension(int septet) {
    switch (septet) {
        case 0x0A: return 0x000C;
        case 0x14: return '^';
        case 0x28: return '{';
        case 0x29: return '}';
        case 0x2F: return '\\';
        case 0x3C: return '[';
        case 0x3D: return '~';
        case 0x3E: return ']';
        case 0x40: return '|';
        case 0x65: return 0x20AC;
        default: return 0;
    }
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int octetAt(const ByteArray& octets, int i) { return i < octets.getLength() ? octets.getByte(i) : 0; }

// The hex pairs of `text` from `from` on as up to `count` octets. Reading
// stops at the end of the text or at a pair that is no printable hex number;
// the octets not read stay 0.
ByteArray hexOctets(const ZTString& text, int from, int count) {
    ByteArray octets(count);
    for (int i = 0; i < count && from + 2 * i + 2 <= text.length(); ++i) {
        const int hi = Integer::printableHexDigit(static_cast<char>(text.charAt(from + 2 * i)));
        const int lo = Integer::printableHexDigit(static_cast<char>(text.charAt(from + 2 * i + 1)));
        if (hi < 0 || lo < 0) break;
        octets.setByte(static_cast<unsigned char>(hi * 16 + lo), i);
    }
    return octets;
}

// Two hex characters at `at` as a number.
int hexField(const ZTString& pdu, int at) { return Integer::parsePrintableHex(pdu.substring(at, at + 2)); }

// A service-centre time field: a swapped pair of decimal digits.
int timeField(const ZTString& pdu, int at) {
    ZTString pair = pdu.substring(at, at + 2);
    pair.swap();
    return Integer::parseInt(pair);
}

bool isEnd(const ByteArray& pair) {
    return (pair[0] == '\r' && pair[1] == '\n') || (pair.getByte(0) == 0x1D && pair.getByte(1) == 0x1A);
}

// The rows of a lookup, or none when the query failed (logged where it failed).
template <typename F>
void forEachRow(DataBase* db, const SQLStatement& query, int columns, F&& f) {
    try {
        CEvent::Lookup lookup(db, query);
        const DataBase::ResultStruct& r = lookup.result();
        if (!lookup.hasRow() || r.nColumn < columns) return;
        for (int row = 0; row < r.nRow; ++row) {
            if (!f(r, row)) return;
        }
    } catch (OrvaException&) {
        // A failed query finds nothing.
    }
}

}  // namespace

GsmCard::GsmCard(int address, ZTString port, int kind) {
    setAddress(address);
    setSerial(port);
    setKind(kind);
}

GsmCard::~GsmCard() = default;

ByteArray GsmCard::frameText(int kind, int code, const ByteArray* data) {
    std::string hex = code == GSM_RESTART ? std::string("0F0200") : ZTString::format("%02X", code & 0xFF).str();
    for (int i = 0; data && i < data->getLength(); ++i) hex += ZTString::format("%02X", data->getByte(i)).str();
    unsigned sum = 0;
    for (unsigned char c : hex) sum += c;
    std::string frame = "$" + hex + ZTString::format("%02X", ~sum & 0xFF).str();
    frame += kind == CARD_GSM_BUS ? "\x1D\x1A" : "\r\n";
    ByteArray bytes(static_cast<int>(frame.size()));
    bytes.setBytes(frame.data(), 0, 0, static_cast<int>(frame.size()));
    return bytes;
}

ByteArray GsmCard::getCommand(int address, int kind, int code, const ByteArray* data) {
    const ByteArray frame = frameText(kind, code, data);
    if (kind == CARD_GSM) return frame;
    return Card::getCommand(address, frame);
}

ByteArray GsmCard::getCommand(int code, const ByteArray* data) const {
    return getCommand(getAddress(), getKind(), code, data);
}

ByteArray GsmCard::maskLogin(const ByteArray& frame) {
    ByteArray masked(frame);
    for (int i = 0; i + 2 < masked.getLength(); ++i) {
        if (masked[i] != '$' || masked[i + 1] != '0' || masked[i + 2] != '1') continue;
        for (int j = i + 3; j < masked.getLength() && std::isxdigit(static_cast<unsigned char>(masked[j])); ++j)
            masked.setByte('*', j);
        break;
    }
    return masked;
}

ByteArray* GsmCard::getSMSCommand(ZTString number, ZTString text) {
    if (number.startWith("+")) number = number.substring(1);
    bool usable = number.length() > 0 && number.length() <= kSmsNumberLength;
    for (int i = 0; usable && i < number.length(); ++i)
        usable = Integer::printableHexDigit(static_cast<char>(number.charAt(i))) >= 0;
    if (!usable) {
        ZTPrintStream::println("SMS nie wyslany - niepoprawny numer: %s", number.cstr());
        return nullptr;
    }
    while (number.length() < kSmsNumberLength) number += "F";

    // The blanks are added while the text is UTF-8; after the reduction each
    // character is one byte, so the cut below never splits a character.
    ZTString padded = text.isNull() ? ZTString("") : text;
    while (padded.length() < kSmsTextLength) padded += " ";
    const ZTString reduced = padded.changeCharset(CP_UTF8, CP_ACP).getASCII();

    auto record = std::make_unique<ByteArray>(kSmsRecordLength);
    for (int i = 0; i < kSmsNumberLength / 2; ++i) {
        const int value = Integer::parseInt(number.substring(2 * i, 2 * i + 2), 16);
        record->setByte(static_cast<unsigned char>(value), i);
    }
    const int n = reduced.length() < kSmsTextLength ? reduced.length() : kSmsTextLength;
    if (n > 0) record->setBytes(reduced.c_str(), 0, kSmsNumberLength / 2, n);
    return record.release();
}

bool GsmCard::getSendSmsCommand(ByteArray* frame) {
    ByteArray record;
    SmsRecordSource* source = smsSource.load();
    if (!source || !source->front(&record)) return false;
    *frame = getCommand(GSM_SEND_SMS, &record);
    offeredFrom = source;
    return true;
}

// --- settings and login ---

SQLStatement GsmCard::getSQL_GsmConfig() const {
    return SQLStatement("SELECT value, version, time FROM config WHERE name='GSM' AND kind=%d;", {getAddress()});
}

void GsmCard::setSQL_GsmConfig(const DataBase::ResultStruct& result) {
    if (DataBase::isErrorResult(result) || !result.result || result.nRow < 1 || result.nColumn < 3) return;
    password = DataBase::cellText(result, 0, 0);
    clip = DataBase::cellText(result, 0, 1);
    const int seconds = Integer::parseInt(DataBase::cellText(result, 0, 2));
    hangUpTime = seconds > 0 ? seconds : 10;
    dirtyPassword = true;
}

void GsmCard::setConfig(DataBase* db) {
    BaseCard::setConfig(db);
    try {
        CEvent::Lookup lookup(db, getSQL_GsmConfig());
        setSQL_GsmConfig(lookup.result());
    } catch (OrvaException&) {
        // A failed query changes nothing.
    }
}

ByteArray GsmCard::getTestCommand() {
    if (getKind() == CARD_GSM_BUS) return BaseCard::getTestCommand();
    return getCommand(GSM_TEST);
}

bool GsmCard::onConfig(CRS* port) {
    if (!dirtyPassword) return true;
    port->write(getCommand(GSM_LOGOUT));

    // The address byte, then the login frame itself (no second address byte
    // for a card on the chain). The program log's dump shows its password
    // and checksum digits as "*".
    const ByteArray secret(password.c_str());
    const ByteArray login = Card::addressed(getAddress(), frameText(getKind(), GSM_LOGIN, &secret));
    ZTPrintStream::println("GSM login %X", getAddress());
    maskLogin(login).printf();
    port->lock();
    try {
        port->writeMasked(login, maskLogin(login));
    } catch (...) {
        port->unlock();
        throw;
    }
    port->unlock();
    connect = 1;

    port->write(getCommand(GSM_ORVA_ON));
    return true;
}

// --- reading the module's messages ---

AnswerCard GsmCard::onRead(StreamDataComm* port) {
    if (getKind() != CARD_GSM) return BaseCard::onRead(port);
    // Whether the message before this one could not be read.
    const bool afterBroken = messageBroken;
    messageBroken = false;
    ByteArray kindByte = port->readData(1);
    // A "$" where the kind should be: the one before it was noise, and this
    // one begins the message.
    int strays = 0;
    for (; strays < kStrayDollars && kindByte[0] == '$'; ++strays) kindByte = port->readData(1);
    if (kindByte[0] == '8') {
        kindByte.printf();
        getStateCard()->unsetFlag(STATE_NOT_ANSWERING);
        getStateCard()->unsetFlag(STATE_GSM_RESET);
        return onReadGsm(port);
    }
    if (kindByte[0] == 'F' && (afterBroken || strays > 0 || digitFollows(port))) {
        // No reset report: the "$" was noise inside a message (a status's
        // padding, a number), and its F (and the digits after it) are that
        // message's.
        const ZTString text("GSM: a \"$\" of noise before a message's digits, no reset report");
        ZTPrintStream::printlnText(text);
        ORVA_THROW(OrvaException, text);
    }
    if (kindByte[0] == 'F') {
        getStateCard()->unsetFlag(STATE_NOT_ANSWERING);
        getStateCard()->setFlag(STATE_GSM_RESET);
        counterDelay = 80;
        forgetRead();
        return AnswerCard();
    }
    const ZTString text = ZTString::format("Z karty Gsm przyszlo: %s - nie poprawny '$8'", kindByte.getString().cstr());
    ZTPrintStream::printlnText(text);
    ORVA_THROW(OrvaException, text);
}

bool GsmCard::digitFollows(StreamDataComm* port) {
    if (port->queue_in() == 0) orva::Clock::sleepMs(kResetQuietMs);
    if (port->queue_in() == 0) return false;
    const ByteArray next = port->readData(1);
    if (Integer::printableHexDigit(static_cast<char>(next[0])) >= 0) return true;
    port->unread(std::string(1, static_cast<char>(next[0])));
    return false;
}

AnswerCard GsmCard::onReadGsm(StreamDataComm* port) {
    AnswerCard answer;
    answer.setAddress(getAddress());
    const ByteArray codeByte = port->readData(1);
    if (codeByte[0] == '$') {
        // The message was cut short: this "$" begins the module's next
        // message, which the line reads next.
        dollarRead = true;
        const ZTString text("GSM message cut short: a \"$\" where its code should be");
        ZTPrintStream::printlnText(text);
        ORVA_THROW(OrvaException, text);
    }
    answer.setCommand(codeByte);
    const int code = Integer::parseInt(codeByte.getString(), 16);
    try {
        switch (code) {
            case 0: {
                orva::Clock::sleepMs(orva::Settings::get().timingMs(kIdPauseSetting));
                const int waiting = port->queue_in();
                ByteArray data = waiting > 0 ? port->readData(waiting) : ByteArray();
                // The identification holds no "$": one begins the module's
                // next message (a confirmation, an SMS answer), which is left
                // for the line to read. Taken as identification, it was lost.
                for (int i = 0; i < data.getLength(); ++i) {
                    if (data[i] != '$') continue;
                    port->unread(std::string(data.getArray(i), static_cast<size_t>(data.getLength() - i)));
                    ByteArray identification(i);
                    identification.setBytes(data.getArray(), 0, 0, i);
                    data = identification;
                    break;
                }
                answer.setCommand(ByteArray("gg"));
                answer.setData(data);
                answer.setDecode(AnswerDecodeTag::CARD);
                break;
            }
            case 1:
                connect = 2;
                answer.setDecode(AnswerDecodeTag::G10);
                break;
            case 2:
                if (connect == 2) ZTPrintStream::println("Minal czas bezczynnosci");
                if (connect == 0) {
                    ZTPrintStream::println("Brak komunikacji");
                    onConfig(port);
                } else {
                    connect = 0;
                }
                answer.setDecode(AnswerDecodeTag::G10);
                break;
            case 5: {
                // A byte at a time: a "$" inside (the status was cut short)
                // begins the module's next message, which the line reads next.
                ByteArray status(26);
                for (int i = 0; i < 26; ++i) {
                    const unsigned char c = port->readData(1).getByte(0);
                    if (c == '$') {
                        dollarRead = true;
                        const ZTString text("GSM status cut short by a \"$\"");
                        ZTPrintStream::printlnText(text);
                        ORVA_THROW(OrvaException, text);
                    }
                    status.setByte(c, i);
                }
                answer.setData(status);
                onStatus(status.getString(0, 26), answer);
                break;
            }
            case 6:
                onSms(port, answer);
                break;
            case 7:
            case 9:
            case 11:
                ZTPrintStream::println("%s", code == 7   ? "Potwierdzenie skasowania sms"
                                             : code == 9 ? "Potwierdzenie odlozenia sluchawki"
                                                         : "Potwierdzenie skasowania bitow TOERASE");
                answer.setDecode(AnswerDecodeTag::EMPTY);
                break;
            case 8:
                ZTPrintStream::println("Potwierdzenie wyslania sms");
                if (unconfirmedFrom) {
                    unconfirmedFrom->popFront();
                } else {
                    // Of an SMS confirmed already, or sent by the line before
                    // this one: the oldest record waiting was never sent.
                    ZTPrintStream::println("GSM: no SMS sent waits for this confirmation; nothing dropped");
                }
                unconfirmedFrom = nullptr;
                counterDelay = 0;
                smsConfirmWait = 0;
                answer.setDecode(AnswerDecodeTag::EMPTY);
                break;
            case 12:
                ZTPrintStream::println("Potwierdzenie wlaczenia ORVAON");
                orvaOn = true;
                answer.setDecode(AnswerDecodeTag::EMPTY);
                break;
            default:
                break;
        }
    } catch (StringIndexOutOfBoundsException&) {
        answer.setDecode(AnswerDecodeTag::EMPTY);
    }
    return answer;
}

void GsmCard::commitStatus() {
    std::function<void()> change;
    change.swap(statusChange);
    if (change) change();
}

void GsmCard::onStatus(const ZTString& status, AnswerCard& answer) {
    statusChange = nullptr;
    const int a = Integer::parseInt(status.substring(2, 4), 16);
    const int b = Integer::parseInt(status.substring(4, 6), 16);
    StateCard* state = getStateCard();
    orvaOn = (b & 0x40) != 0;
    const bool call = (b & 0x80) != 0;
    if (!call) {
        state->unsetFlag(STATE_RING);
        nowCall = false;
    }
    if (a & 0x10) {
        answer.setDecode(AnswerDecodeTag::GSMRS);
    } else if (call) {
        state->setFlag(STATE_RING);
        ZTString caller = status.substring(6);
        const int filler = caller.indexOf("F");
        if (filler >= 0) caller = caller.substring(0, filler);
        if (!nowCall) {
            state->unsetFlag(STATE_NO_DATA);
            number = caller;
            nowCall = true;
            when = CData(std::string("now"));
            answer.setDecode(AnswerDecodeTag::G6);
        } else if (when.DeltaTimeNow() > hangUpTime) {
            when = CData(std::string("now"));
            answer.setDecode(AnswerDecodeTag::G9);
        }
    } else if (b & 0x01) {
        // The line's read request waits for its answer, within the answer
        // time, and not for a count of passes.
        answer.setDecode(AnswerDecodeTag::G8);
    } else if (!(b & 0x04) && gsmFailure) {
        statusChange = [this, state] {
            gsmFailure = false;
            state->unsetFlag(STATE_GSM_FAILURE);
        };
        answer.setDecode(AnswerDecodeTag::G4);
    } else if ((b & 0x04) && !gsmFailure) {
        statusChange = [this, state] {
            gsmFailure = true;
            state->setFlag(STATE_GSM_FAILURE);
        };
        answer.setDecode(AnswerDecodeTag::G3);
    } else {
        const int level = (a >> 5) & 7;
        if (level == 0 && signal != 0) {
            statusChange = [this, state] {
                state->setFlag(STATE_NO_COVERAGE);
                signal = 0;
            };
            answer.setDecode(AnswerDecodeTag::G1);
        } else if (level > 0 && signal == 0) {
            statusChange = [this, state, level] {
                signal = level;
                state->unsetFlag(STATE_NO_COVERAGE);
            };
            answer.setDecode(AnswerDecodeTag::G2);
        } else if (level > 0) {
            state->unsetFlag(STATE_NO_COVERAGE);
            answer.setDecode(AnswerDecodeTag::G10);
        }
    }
}

void GsmCard::onSms(StreamDataComm* port, AnswerCard& answer) {
    readSms = ZTString("");
    readSmsAt = orva::Clock::ticksMs();
    // Paired with the read request outstanding, if any; a request given up
    // is still remembered (readDue), so its late answer is its own.
    readSmsAsked = readAsked;
    readAsked = false;
    const int64_t most = orva::Settings::get().limit(kMaxSmsCharsLimit);
    // Read a byte at a time: noise inside the answer may put its end
    // between two pairs of digits, and a "$" (no PDU holds one) begins the
    // module's next message, which the line reads next.
    std::string text;
    bool tooLong = false;
    for (;;) {
        const char c = static_cast<char>(port->readData(1).getByte(0));
        if (c == '$') {
            dollarRead = true;
            text += c;
            break;
        }
        text += c;
        if (text.size() >= 2) {
            ByteArray last(2);
            last.setBytes(text.data() + text.size() - 2, 0, 0, 2);
            if (isEnd(last)) {
                text.resize(text.size() - 2);
                break;
            }
        }
        if (static_cast<int64_t>(text.size()) > most + 1) {
            tooLong = true;
            break;
        }
    }
    ByteArray(text.c_str()).printf();
    const ZTString pdu(text);
    if (tooLong) {
        // No end within the limit: line noise or a broken module. What is
        // left of it must not be read as further messages.
        ZTPrintStream::println("SMS dluzszy niz %lld znakow - odrzucony", static_cast<long long>(most));
        port->clear_in();
        answer.setDecode(AnswerDecodeTag::EMPTY);
    } else if (!text.empty() && decodeSMS(pdu, true)) {
        noSmsPending = false;
        ZTPrintStream::println("SMS %s", pdu.cstr());
        readSms = ZTString::format("%s|%s|%s", number.cstr(), when.toString(0).cstr(), sms.cstr());
        getStateCard()->unsetFlag(STATE_NO_DATA);
        answer.setDecode(AnswerDecodeTag::G5);
    } else {
        // An empty answer with bytes right behind it is an SMS answer a line
        // end cut short, never the module's own.
        onNoSms(port, pdu, !text.empty() || endsClean(port));
        answer.setDecode(AnswerDecodeTag::EMPTY);
    }
    orva::Clock::sleepMs(orva::Settings::get().timingMs(kSmsPauseSetting));
    counterDelay = 0;
}

void GsmCard::onNoSms(StreamDataComm* port, const ZTString& text, bool whole) {
    // Noise, a line end or a lost byte inside the answer, or an answer cut
    // short (even to nothing: "$86" and a line end): a delete now would take
    // the SMS unstored. Left in the module, it is offered again. Only the
    // same text in answer to two read requests running is the module's own
    // (its empty "no SMS", or a PDU it holds that cannot be taken apart,
    // which would otherwise hold back every later SMS): damage does not
    // come twice alike.
    const bool again = whole && readSmsAsked && noSmsPending && noSmsRead.equals(text);
    noSmsPending = whole && readSmsAsked && !again;
    noSmsRead = noSmsPending ? text : ZTString("");
    if (!again) {
        ZTPrintStream::println("SMS answer without an SMS (damaged on the line?) - not deleted, asked again");
        return;
    }
    sms = text;
    if (text.length() < 21) ZTPrintStream::println("Brak smsa");
    else ZTPrintStream::println("SMS nie do odczytania - kasowany: %s", text.cstr());
    port->write(getCommand(GSM_DELETE_SMS));
}

bool GsmCard::endsClean(StreamDataComm* port) {
    if (port->queue_in() == 0) orva::Clock::sleepMs(kResetQuietMs);
    if (port->queue_in() == 0) return true;
    const ByteArray next = port->readData(1);
    if (next[0] == '$') {
        dollarRead = true;
        return true;
    }
    port->unread(std::string(1, static_cast<char>(next[0])));
    return false;
}

bool GsmCard::isStoredSms() const {
    if (readSms.length() == 0) return false;
    for (const StoredSms& stored : storedSms) {
        if (stored.key.equals(readSms)) return true;
    }
    return false;
}

bool GsmCard::deleteStoredAgain() {
    if (!readSmsAsked) return false;
    const int64_t window = orva::Settings::get().timingMs(kSmsRepeatWindowSetting);
    for (StoredSms& stored : storedSms) {
        if (!stored.key.equals(readSms)) continue;
        if (!stored.deleted || readSmsAt - stored.deletedAt > window || ++stored.offers >= 2) return true;
        // Maybe a late copy, with the module's answer to the request still
        // behind it: the request stays outstanding, for its answer time.
        readAsked = true;
        readCopied = true;
        return false;
    }
    return false;
}

void GsmCard::smsStored(bool deleted) {
    for (auto it = storedSms.begin(); it != storedSms.end(); ++it) {
        if (it->key.equals(readSms)) {
            storedSms.erase(it);
            break;
        }
    }
    rememberStored(deleted, orva::Clock::ticksMs());
}

void GsmCard::smsStoredBefore(int64_t secondsBefore) {
    // Both seconds are cut to whole seconds, and the delete followed the
    // store by the store's own time: it went out at least secondsBefore - 2
    // seconds before now. A late copy of the module's answer within the
    // window after it gets no delete, and an SMS offered again after the
    // window (its delete was lost) is deleted again.
    if (readSms.length() == 0 || isStoredSms()) return;
    const int64_t before = secondsBefore > 2 ? (secondsBefore - 2) * 1000 : 0;
    rememberStored(true, orva::Clock::ticksMs() - before);
}

void GsmCard::rememberStored(bool deleted, int64_t deletedAt) {
    storedSms.push_back({readSms, deleted, deletedAt});
    while (storedSms.size() > static_cast<size_t>(kRememberedSms)) storedSms.pop_front();
}

bool GsmCard::readDue() const {
    // A request answered by a copy waits no longer than its answer time:
    // the module is there, and its answer came or is lost.
    return !readAsked || orva::Clock::ticksMs() - readAskedAt >= (readCopied ? 1 : kReadRemembered) *
                                                                     orva::Settings::get().timingMs(kAnswerTimeSetting);
}

bool GsmCard::awaitingSms() const {
    return readAsked && orva::Clock::ticksMs() - readAskedAt < orva::Settings::get().timingMs(kAnswerTimeSetting);
}

void GsmCard::readRequested() {
    readAsked = true;
    readCopied = false;
    readAskedAt = orva::Clock::ticksMs();
}

// --- the SMS-DELIVER PDU ---

bool GsmCard::decodeSMS(const ZTString& pdu, bool whole) {
    ZTPrintStream::println("PDU: %s", pdu.cstr());
    try {
        const int length = pdu.length();
        if (whole) {
            bool hex = length % 2 == 0;
            for (int i = 0; hex && i < length; ++i)
                hex = Integer::printableHexDigit(static_cast<char>(pdu.charAt(i))) >= 0;
            if (!hex) {
                ZTPrintStream::println("PDU: not whole hex octets");
                return false;
            }
        }
        // Service-centre information: S octets after its length octet.
        const int m = 2 * hexField(pdu, 0);
        if (m + 2 > length) {
            ZTPrintStream::println("PDU: service centre past the end");
            return false;
        }
        // The first octet: of it only the user-data-header flag counts.
        const bool header = (hexField(pdu, m + 2) & 0x40) != 0;
        const int digits = hexField(pdu, m + 4);
        const int typeOfAddress = hexField(pdu, m + 6);
        const int fieldLength = digits + (digits & 1);
        if (m + 8 + fieldLength > length) {
            ZTPrintStream::println("PDU: sender past the end");
            return false;
        }
        ZTString sender;
        if ((typeOfAddress & 0x70) == 0x50) {
            sender = decodeTextSMS(hexOctets(pdu, m + 8, fieldLength / 2), 7, digits * 4 / 7);
        } else {
            ZTString field = pdu.substring(m + 8, m + 8 + fieldLength);
            field.swap();
            const int filler = field.indexOf("F");
            sender = filler >= 0 ? field.substring(0, filler) : field;
        }

        const int r = m + 8 + fieldLength;
        // r: protocol identifier, not examined.
        const int dcs = hexField(pdu, r + 2);
        const int year = 2000 + timeField(pdu, r + 4);
        const int month = timeField(pdu, r + 6);
        const int day = timeField(pdu, r + 8);
        const int hour = timeField(pdu, r + 10);
        const int minute = timeField(pdu, r + 12);
        const int second = timeField(pdu, r + 14);
        // r + 16: time zone, not used.
        const int udl = hexField(pdu, r + 18);
        if (whole && !(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
                       second <= 59)) {
            ZTPrintStream::println("PDU: the service centre's time is no time");
            return false;
        }
        const int userData = r + 20;

        int coding = 7;
        if ((dcs & 0xC0) == 0) {
            const int alphabet = dcs & 0x0C;
            coding = alphabet == 0x04 ? 8 : alphabet == 0x08 ? 16 : 7;
        } else if ((dcs & 0xF0) == 0xF0) {
            coding = (dcs & 0x04) ? 8 : 7;
        }
        int octets = coding == 7 ? (udl * 7 + 7) / 8 : udl;
        const int present = (length - userData) / 2;
        if (whole && (length - userData != 2 * octets || (coding == 16 && udl % 2 != 0))) {
            ZTPrintStream::println("PDU: user data length %d against %d octets sent", udl, present);
            return false;
        }
        if (octets > present) {
            ZTPrintStream::println("PDU: user data length %d past the end, %d octets decoded", udl, present);
            octets = present;
        }
        const int septets = coding == 7 ? std::min(udl, octets * 8 / 7) : 0;
        const ByteArray data = hexOctets(pdu, userData, octets);
        // A user-data header (every part of a multipart SMS has one) is its
        // length octet and that many octets; 7-bit text then starts at the
        // next septet boundary. Parts are not joined: each is its own SMS.
        int skip = 0;
        if (header && octets > 0) {
            const int headerOctets = 1 + data.getByte(0);
            skip = coding == 7 ? (headerOctets * 8 + 6) / 7 : headerOctets;
            if (headerOctets > octets) ZTPrintStream::println("PDU: user data header past the end, no text");
        }
        const ZTString text = decodeTextSMS(data, coding, septets, skip);

        sms = convertIllegalCharacters(text);
        when = CData(year, month, day, hour, minute, second);
        number = sender;
        return true;
    } catch (CException& e) {
        ZTPrintStream::println("PDU: %s", e.getMessage().cstr());
        return false;
    }
}

ZTString GsmCard::decodeTextSMS(const ByteArray& octets, int coding, int septets, int skip) {
    std::string out;
    if (coding == 7) {
        // Septet i: bits 7i to 7i + 6 of the octets, from bit 0 of the first.
        auto septetAt = [&](int i) {
            const int b = 7 * i / 8;
            return ((octetAt(octets, b) + 256 * octetAt(octets, b + 1)) >> (7 * i % 8)) & 0x7F;
        };
        for (int i = std::max(skip, 0); i < septets; ++i) {
            const int septet = septetAt(i);
            if (septet != kGsmEscape) {
                appendUtf8(out, kGsmAlphabet[septet]);
                continue;
            }
            if (++i >= septets) break;  // an escape with nothing after it
            const int next = septetAt(i);
            // A character the extension table lacks is shown from the basic table.
            const uint32_t extended = gsmExtension(next);
            appendUtf8(out, extended ? extended : kGsmAlphabet[next]);
        }
    } else if (coding == 16) {
        const int from = std::max(skip, 0);
        const int units = std::max(octets.getLength() - from, 0) / 2;
        for (int i = 0; i < units; ++i) {
            const uint32_t unit = octets.getByte(from + 2 * i) * 256u + octets.getByte(from + 2 * i + 1);
            if (unit == 0) break;
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
                const uint32_t low = octets.getByte(from + 2 * i + 2) * 256u + octets.getByte(from + 2 * i + 3);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            appendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
        }
    }
    // Coding 8: the system makes no text of 8-bit data.
    return ZTString(out);
}

ZTString GsmCard::convertIllegalCharacters(const ZTString& text) {
    std::string s = text.str();
    for (char& c : s) {
        if (c == '"' || c == '\'') c = '`';
        else if (c == '%') c = '$';
    }
    return ZTString(s);
}

// --- stations and rules ---

ZTString GsmCard::identityNumber(DataBase* db) {
    const int length = number.length();
    for (int k = length; k >= kIdentifiedFrom; --k) {
        // The suffix is compared as a text: a "%" or "_" in a sender's name
        // is no wildcard.
        const ZTString suffix = number.substring(length - k);
        ZTString found;
        forEachRow(db, SQLStatement("SELECT GSM_tel_nr FROM Tel WHERE substr(GSM_tel_nr, -%d)='%s';", {k, suffix}), 1,
                   [&](const DataBase::ResultStruct& r, int row) {
                       found = DataBase::cellText(r, row, 0);
                       return false;
                   });
        if (!found.isNull()) {
            number = found;
            break;
        }
    }
    return number;
}

bool GsmCard::findStation(DataBase* db, int* ident, int* typ) const {
    // A hidden number must not match the stations without a GSM number.
    if (number.length() == 0) return false;
    bool found = false;
    forEachRow(db,
               SQLStatement("SELECT s.ident, s.typ FROM Stacje s INNER JOIN Tel t ON (t.ident=s.ident) "
                            "WHERE t.GSM_tel_nr='%s';",
                            {number}),
               2, [&](const DataBase::ResultStruct& r, int row) {
                   *ident = Integer::parseInt(DataBase::cellText(r, row, 0));
                   *typ = Integer::parseInt(DataBase::cellText(r, row, 1));
                   found = true;
                   return false;
               });
    return found;
}

std::unique_ptr<Event> GsmCard::ruleEvent(int ident, int typ, const ZTString& q, const ZTString& xyz,
                                          const ZTString& ss, const ZTString& ccc) const {
    std::unique_ptr<Event> e;
    if (typ == 1) e = std::make_unique<cidEvent>(getAddress());
    else e = std::make_unique<normalEvent>(getAddress());
    e->setIdent(ident);
    e->setQ(q);
    e->setXYZ(xyz);
    e->setSS(ss);
    e->setCCC(ccc);
    return e;
}

std::vector<std::unique_ptr<Event>> GsmCard::onDecodeSMS(DataBase* db) {
    std::vector<std::unique_ptr<Event>> events;
    ZTPrintStream::println("setDecodeSMS()");
    int ident = 0;
    int typ = 0;
    if (!findStation(db, &ident, &typ)) return events;
    ZTString text = sms;
    const ZTString upper = text.toUpperCase();
    forEachRow(db,
               SQLStatement("SELECT smstext, smsexact, Q, XYZ, SS, CCC FROM SMS WHERE GSM_Tel_nr='%s';", {number}), 6,
               [&](const DataBase::ResultStruct& r, int row) {
                   ZTString ruleText = DataBase::cellText(r, row, 0);
                   const ZTString rule = ruleText.toUpperCase();
                   const bool exact = Boolean::parseBoolean(DataBase::cellText(r, row, 1));
                   if (exact ? upper.equals(rule) : upper.contains(rule)) {
                       events.push_back(ruleEvent(ident, typ, DataBase::cellText(r, row, 2),
                                                  DataBase::cellText(r, row, 3), DataBase::cellText(r, row, 4),
                                                  DataBase::cellText(r, row, 5)));
                   }
                   return true;
               });
    return events;
}

std::vector<std::unique_ptr<Event>> GsmCard::onDecodeClip(DataBase* db) {
    std::vector<std::unique_ptr<Event>> events;
    ZTPrintStream::println("setDecodeClip()");
    if (clip.length() == 0) return events;
    int ident = 0;
    int typ = 0;
    if (!findStation(db, &ident, &typ)) return events;
    forEachRow(db,
               SQLStatement("SELECT Q, XYZ, SS, CCC FROM SMS WHERE GSM_Tel_nr='%s' AND smstext='%s';", {number, clip}),
               4, [&](const DataBase::ResultStruct& r, int row) {
                   events.push_back(ruleEvent(ident, typ, DataBase::cellText(r, row, 0),
                                              DataBase::cellText(r, row, 1), DataBase::cellText(r, row, 2),
                                              DataBase::cellText(r, row, 3)));
                   return true;
               });
    return events;
}
