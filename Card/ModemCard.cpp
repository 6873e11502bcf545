/*
 * Speaks the answering modem's AT dialogue, framing every command through Card::getCommand with
 * the card's address and CR LF appended. onConfig resets and initialises the modem under the port
 * lock, waits the configured pauses, and probes it with AT. onRead reads one reply line, skipping
 * empty lines, and tags it, counting rings across calls in ringNow.
 */
#include "Card/ModemCard.h"

#include "IO/StreamDataComm.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

ModemCard::ModemCard(int address, ZTString port) {
    setAddress(address);
    setSerial(port);
    setKind(CARD_MODEM);
}

ModemCard::~ModemCard() = default;

ByteArray ModemCard::getCommand(const ZTString& text) const { return Card::getCommand(getAddress(), text + "\r\n"); }

ByteArray ModemCard::getTestCommand() { return getCommand("ATE0V1Q0S0"); }

bool ModemCard::onConfig(CRS* port) {
    const orva::Settings& settings = orva::Settings::get();
    bool answered = false;
    port->lock();
    try {
        port->write(getCommand("ATZ"));
        orva::Clock::sleepMs(settings.timingMs(kResetPauseSetting));
        port->write(getCommand("ATE0V1Q0S0"));
        orva::Clock::sleepMs(settings.timingMs(kInitPauseSetting));
        // Drops input left from ATZ and the settings before the probe.
        port->clear_in();
        answered = port->write(getCommand("AT"), ByteArray("\r\nOK\r\n"));
    } catch (CException&) {
        answered = false;
    }
    port->unlock();
    return answered;
}

AnswerCard ModemCard::onRead(StreamDataComm* stream) {
    AnswerCard answer;
    answer.setAddress(getAddress());
    ZTPrintStream::println("onReadModem");
    try {
        // A modem that sends nothing but line ends must not hold the line
        // here for ever.
        for (int blank = 0;; ++blank) {
            const ByteArray line = stream->readLine();
            answer.setCommand(line);
            ZTPrintStream::println("Modem read: %s", line.getString().cstr());
            if (!line.getString().startWith("\r\n")) break;
            // blank counts the empty lines already read; with the limit 50, the 50th empty line
            // ends the read as #ELSE.
            if (blank + 1 >= kMaxBlankLines) {
                answer.setDecode(AnswerDecodeTag::ELSE);
                return answer;
            }
        }
    } catch (CException&) {
        answer.setDecode(AnswerDecodeTag::ELSE);
        return answer;
    }

    const ZTString line = answer.getCommand().getString();
    if (line.startWith("OK")) {
        answer.setDecode(AnswerDecodeTag::OK);
    } else if (line.startWith("RING")) {
        // With a ring setting of 3 and ringNow 0, rings 1 and 2 give #RING; the third reaches 3,
        // resets the count to 0 and gives #H0.
        if (++ringNow < getRing()) {
            answer.setDecode(AnswerDecodeTag::RING);
        } else {
            ringNow = 0;
            answer.setDecode(AnswerDecodeTag::H0);
        }
    } else if (line.startWith("CONNECT")) {
        answer.setDecode(AnswerDecodeTag::CONNECT);
    } else if (line.startWith("NO CARRIER")) {
        answer.setDecode(AnswerDecodeTag::NOCARRIER);
    } else {
        answer.setDecode(AnswerDecodeTag::ELSE);
    }
    return answer;
}
