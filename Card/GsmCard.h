#pragma once
// GsmCard: a GSM module, either a GSM card at an address on a card chain
// (kind 4) or a standalone module alone on a serial port (kind 7).
//
// The server speaks to the module in command frames:
//   [address byte]  "$"  code  data  checksum  end
// code: two upper-case hex digits ("0F0200" for the restart); data: two hex
// digits per byte; checksum: two hex digits of the complement of the 8-bit
// sum of the characters of code and data; end: CR LF, or 1D 1A for kind 4.
// The address byte is there for every kind but 7.
//
// The module answers in messages: "$", then "8" and a hex digit (the message
// code) with the code's data, or "F" (the module reset itself). The line
// hunts the "$" and lets the card read the rest (onRead), which gives an
// AnswerCard whose tag tells the line what happened ("#G1" ... "#G10",
// "#GSMRS", "#CARD", "#EMPTY" or none). A received SMS comes as the hex text
// of an SMS-DELIVER PDU (decodeSMS); the SMS and call rules of a station turn
// an SMS or a call into that station's events (onDecodeSMS, onDecodeClip).
//
// A kind-4 card reads its card-bus answers as every card-bus card does: an
// empty read would leave the answer on the bus, where the chain would take it
// for address bytes and lose step.
//
// SmsSendRecord, 72 bytes, the data of the send frame (code 8):
//   0   8  recipient number: its characters padded with "F" to 16, each pair
//          one byte read as hex, so 123456789 gives 12 34 56 78 9F FF FF FF
//   8  64  message text: padded with blanks to 64 bytes while it is UTF-8,
//          converted to the ANSI code page and reduced to ASCII (Polish
//          letters to their base letters, other characters to "?"), then
//          its first 64 bytes; zero bytes after its end
//
// GsmConfigRow: config row name 'GSM', kind = the card's address: value the
// module password, version the CLIP keyword, time the hang-up time in seconds.
//
// Threads: the line thread calls every operation under its port lock; the
// SMS records waiting for the module are kept by a source that guards itself.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "Card/BaseCard.h"
#include "Util/CData.h"

class Event;
class SmsRecordSource;

// The command codes of the frames the server sends.
enum GsmCommandCode {
    GSM_TEST = 0,           // the module answers with its identification
    GSM_LOGIN = 1,          // the password
    GSM_LOGOUT = 2,         // end of the session
    GSM_POLL = 5,           // the module answers with its status
    GSM_READ_SMS = 6,       // read the waiting SMS
    GSM_DELETE_SMS = 7,     // delete the SMS just read
    GSM_SEND_SMS = 8,       // one SmsSendRecord
    GSM_HANG_UP = 9,        // hang up the current call
    GSM_CLEAR_TOERASE = 11, // clear the module's TOERASE bits
    GSM_ORVA_ON = 12,       // switch the module's monitoring mode on
    GSM_RESTART = 15,       // restart the module: the fixed text "0F0200"
};

class GsmCard : public BaseCard {
public:
    GsmCard(int address, ZTString port, int kind);
    ~GsmCard() override;

    static constexpr int kSmsRecordLength = 72;
    static constexpr int kSmsNumberLength = 16;  // characters
    static constexpr int kSmsTextLength = 64;    // bytes

    // Named waits (settings [timing]) with their defaults in milliseconds.
    static constexpr const char* kIdPauseSetting = "gsm_id_pause";    // 100: before the identification is read
    static constexpr const char* kSmsPauseSetting = "gsm_sms_pause";  // 2000: after an SMS message
    // How long after the delete of a stored SMS a copy of it read is taken
    // for a late one, and gets no delete of its own (ms).
    static constexpr const char* kSmsRepeatWindowSetting = "gsm_sms_repeat_window";  // 5000
    // How long the module may take to answer a read request before the
    // line asks it again (ms).
    static constexpr const char* kAnswerTimeSetting = "gsm_answer_time";  // 2000
    // Longest SMS message (hex characters) read before it is given up ([limits]).
    static constexpr const char* kMaxSmsCharsLimit = "max_sms_chars";  // 512

    // --- frames ---
    // The command frame; data may be null (no data).
    static ByteArray getCommand(int address, int kind, int code, const ByteArray* data);
    // The same for this card's address and kind.
    ByteArray getCommand(int code, const ByteArray* data = nullptr) const;
    // The SmsSendRecord, owned by the caller; none (and a log line) for a
    // number the module cannot take: after one leading "+" dropped, no
    // character, more than 16 or a character that is no hex digit.
    static ByteArray* getSMSCommand(ZTString number, ZTString text);
    // The login frame with the password's data and checksum digits as "*",
    // for logs.
    static ByteArray maskLogin(const ByteArray& frame);

    // --- the SMS records waiting for the module ---
    // The source the card sends from and drops confirmed records from; none
    // (the default) for a card that sends no SMS. Not owned.
    // The registry sets it while the line thread reads it. A source once set
    // outlives the card (the sender's outbox lives as long as the server).
    void setSmsSource(SmsRecordSource* source) { smsSource.store(source); }
    SmsRecordSource* getSmsSource() const { return smsSource.load(); }
    // The send frame (code 8) of the oldest waiting record; false when none
    // waits. The source it came from is the one its confirmation drops it from.
    bool getSendSmsCommand(ByteArray* frame);

    // --- Card operations ---
    void setDirtyConfig(bool dirty) override { dirtyPassword = dirty; }
    bool isDirtyConfig() const override { return dirtyPassword; }
    // The base card's settings, then the GsmConfigRow.
    void setConfig(DataBase* db) override;
    // Kind 4: the card-bus probe; otherwise the frame of code 0.
    ByteArray getTestCommand() override;
    // The login, when settings wait: the end-of-session frame, the address
    // byte and the login frame (under the port lock), then the monitoring-on
    // frame. Writes only; the module's replies come as messages 1, 2 and 12.
    // The settings stay marked, so every configuration pass logs in again.
    bool onConfig(CRS* port) override;
    // Kind 7: one module message after its "$". Raises OrvaException "Z karty
    // Gsm przyszlo: <byte> - nie poprawny '$8'" for a kind byte other than
    // "8" and "F", NumberFormatException for a code or status that is no hex
    // number, CommException when the port runs dry. A "$" in the kind's place
    // (noise took the line's hunt) starts the message again, up to
    // kStrayDollars times. Kind 4: the card-bus decoder.
    // The module's reset report is "$F" on its own: an "F" with a hex digit
    // right after it (waiting, or within kResetQuietMs), right after a
    // message that could not be read (noteBrokenMessage, or a "$" that cut
    // it short), or after stray "$" is no reset report but a message's "F"
    // (a status's padding) after a "$" of noise, and raises OrvaException,
    // so such noise does not hold the line silent for 80 passes.
    AnswerCard onRead(StreamDataComm* port) override;
    static constexpr int kStrayDollars = 8;
    static constexpr int kResetQuietMs = 20;
    // One message after its "8". A "$" in the code's place (the message
    // was cut short) raises OrvaException, and that "$" begins the next
    // message (takeDollarRead).
    AnswerCard onReadGsm(StreamDataComm* port);

    // The query of this card's GsmConfigRow, and its application (the first
    // data row; no row or a failed query changes nothing).
    SQLStatement getSQL_GsmConfig() const;
    void setSQL_GsmConfig(const DataBase::ResultStruct& result);

    // --- SMS and calls ---
    // Takes an SMS-DELIVER PDU (hex text) apart: sets sms, number and when and
    // gives true; false (nothing set) for a PDU that cannot be taken apart.
    // With `whole`, also false for a PDU that does not hold together as the
    // module sends one: a character that is no hex digit, a time that is no
    // time, user data longer or shorter than its length announces. Such an
    // answer was damaged on the line.
    bool decodeSMS(const ZTString& pdu, bool whole = false);
    // User-data octets as UTF-8 text: coding 7 (the first `septets` septets
    // through the GSM alphabet), 8 (no text) or 16 (UCS-2). `skip` septets
    // (coding 7) or octets (coding 16) of a user-data header come first and
    // are no text.
    static ZTString decodeTextSMS(const ByteArray& octets, int coding, int septets, int skip = 0);
    // Double quote and apostrophe to grave accent, "%" to "$".
    static ZTString convertIllegalCharacters(const ZTString& text);
    // The sender's number as a station stores it in Tel (matched on its
    // last 8 or more characters), also stored in number; unchanged when none
    // matches or the number has 7 characters or fewer.
    ZTString identityNumber(DataBase* db);
    // The events of the SMS rules of the sender's station that match the
    // last SMS; the caller owns them.
    std::vector<std::unique_ptr<Event>> onDecodeSMS(DataBase* db);
    // The events of the call rules (rules whose text is the CLIP keyword)
    // of the caller's station; none without a CLIP keyword.
    std::vector<std::unique_ptr<Event>> onDecodeClip(DataBase* db);

    // The change of coverage or GSM failure that the last status answer
    // reported ("#G1" to "#G4") takes effect on the card (its state flags,
    // and what the next status is compared with) only once its event is
    // stored: after a failed store the next status reports it again.
    void commitStatus();

    // --- fields ---
    // 0 no session, 1 login sent, 2 login accepted.
    int getConnect() const { return connect; }
    void setConnect(int c) { connect = c; }
    // A GSM failure reported by the module is in force. (Not setFailure:
    // that is the card's no-data time.)
    bool isGsmFailure() const { return gsmFailure; }
    void setGsmFailure(bool f) { gsmFailure = f; }
    bool isOrvaOn() const { return orvaOn; }
    void setOrvaOn(bool on) { orvaOn = on; }
    // Last noted signal level 1 to 7; 0 no coverage.
    int getSignal() const { return signal; }
    void setSignal(int s) { signal = s; }
    ZTString getNumber() const { return number; }
    void setNumber(ZTString n) { number = n; }
    ZTString getSMS() const { return sms; }
    void setSMS(ZTString s) { sms = s; }
    CData getWhen() const { return when; }
    void setWhen(CData w) { when = w; }
    // --- the SMS last read and the SMS stored lately ---
    // An SMS is known by its sender as received, its time and its text. The
    // module offers an SMS until a delete reaches it, and applies a delete
    // to the SMS it handed out last, whatever the line meant; it may also
    // send a late copy of an answer it gave before, even after it handed
    // out another SMS. The answers carry no checksum, so the line deletes
    // only an SMS it has stored, and only in answer to its own read request:
    // the module's hand-out is then that SMS.
    // Whether the SMS last read (message 6) is one of the SMS stored lately
    // (the last kRememberedSms).
    bool isStoredSms() const;
    static constexpr int kRememberedSms = 16;
    // Whether the SMS last read answered the read request outstanding, so
    // that the module's last hand-out is that SMS.
    bool answeredRead() const { return readSmsAsked; }
    // For a stored SMS read again: whether its delete goes out now. Only in
    // answer to the read request outstanding, and then when this line never
    // deleted it (it came first in answer to no request), when the repeat
    // window ([timing] gsm_sms_repeat_window) after its delete has passed,
    // or when it comes back a second time within it: one copy within the
    // window may be a late one, with the module's true answer (another
    // SMS, which a delete would take) behind it, so the request stays
    // outstanding; a copy that keeps coming back to the line's own requests
    // is a lost delete.
    bool deleteStoredAgain();
    // The SMS last read is stored (or, offered again, deleted again); when
    // `deleted`, its delete goes out now.
    void smsStored(bool deleted);
    // The SMS last read was stored by a line before this one (before a
    // reload or a stop), `secondsBefore` seconds before it was read, as the
    // database's whole seconds tell: it counts as stored, and its delete as
    // sent then (the line deletes an SMS right after storing it), up to two
    // seconds later to be safe, so the repeat window runs from that delete
    // and not anew from the first offer to this line.
    void smsStoredBefore(int64_t secondsBefore = 0);
    // How far back the database is asked for an SMS the card does not know.
    static constexpr int kStoredSmsLookBackMinutes = 24 * 60;
    // --- the read request outstanding ---
    // The module answers every read request with the SMS it holds first,
    // and every status says an SMS waits until it is deleted. A read request
    // at each such status would make the answers, each the same SMS, pile
    // up on the line. So a read request goes out only once the last one is
    // answered (message 6), or twice its answer time ([timing]
    // gsm_answer_time) has passed: the answer time ends the wait in which
    // the line writes nothing, and for as long again an answer that comes
    // late is still paired with its own request, never with a later one (a
    // late "no SMS" taken for the answer to the next request would delete
    // the SMS handed out for that one).
    bool readDue() const;
    static constexpr int kReadRemembered = 2;  // answer times
    // The line wrote a read request now.
    void readRequested();
    // The read request waits for its answer within its answer time: the
    // line writes nothing else meanwhile.
    bool awaitingSms() const;
    // The "$" of the module's next message was read already (it ended a
    // damaged SMS answer): true once, and the line reads that message
    // without hunting for its "$".
    bool takeDollarRead() {
        const bool read = dollarRead;
        dollarRead = false;
        if (read) messageBroken = true;
        return read;
    }
    // The line could not read the message it began (noise inside it, cut
    // short): the rest of that message may still come, "F" padding and all.
    void noteBrokenMessage() { messageBroken = true; }
    // The read request outstanding is void (the module restarted).
    void forgetRead() { readAsked = false; }
    bool isNowCall() const { return nowCall; }
    void setNowCall(bool c) { nowCall = c; }
    ZTString getPassword() const { return password; }
    void setPassword(ZTString p) { password = p; }
    ZTString getClip() const { return clip; }
    void setClip(ZTString c) { clip = c; }
    int getHangUpTime() const { return hangUpTime; }
    void setHangUpTime(int seconds) { hangUpTime = seconds; }
    bool isDirtyPassword() const { return dirtyPassword; }
    void setDirtyPassword(bool d) { dirtyPassword = d; }
    // Poll delay in the line's passes: the setter takes quarters (n x 4 passes).
    int getCounterDelay() const { return counterDelay; }
    void setCounterDelay(int n) { counterDelay = n * 4; }
    // The line counts the delay down by one per pass.
    void countDownDelay() {
        if (counterDelay > 0) --counterDelay;
    }
    // The wait for the module's confirmation (message 8) of the SMS the line
    // sent last, in passes: until it is over the line does not send that
    // SMS again. Only the confirmation ends it early; it holds nothing else
    // back, so the line polls and reads meanwhile.
    // A confirmation drops the oldest record only while this card has sent
    // it and no confirmation came since: the module confirms every frame it
    // took, so an SMS sent twice (its first confirmation was late, or went
    // to the line before a reload or stop) is confirmed twice, and the
    // second confirmation must not drop the next record, never sent. It
    // drops it from the source the record was sent from, even when the
    // card has stopped sending since (its line is being replaced, and reads
    // what is waiting in its last pass): the next sender must not send a
    // confirmed SMS again.
    static constexpr int kSmsConfirmPasses = 80;
    void startSmsConfirmWait() {
        smsConfirmWait = kSmsConfirmPasses;
        unconfirmedFrom = offeredFrom;
    }
    // One pass of the wait: true once it is over (nothing waits for its
    // confirmation, or it never came).
    bool smsConfirmWaitOver() {
        if (smsConfirmWait == 0) return true;
        --smsConfirmWait;
        return false;
    }

private:
    // The frame without its address byte: "$", code, data, checksum, end.
    static ByteArray frameText(int kind, int code, const ByteArray* data);
    // Whether a hex digit follows now (waiting, or within kResetQuietMs);
    // it is read, and any other byte given back.
    static bool digitFollows(StreamDataComm* port);
    // Message 5: the 26-character status.
    void onStatus(const ZTString& status, AnswerCard& answer);
    // The SMS last read as stored lately, its delete sent at `deletedAt`
    // (ticks, ms).
    void rememberStored(bool deleted, int64_t deletedAt);
    // After an answer without an SMS: whether it ended clean, nothing but
    // the next message's "$" (or nothing, within kResetQuietMs) after it. A
    // line end inserted into an SMS answer leaves the rest of the PDU there.
    bool endsClean(StreamDataComm* port);
    // An answer that is no SMS (damaged, or the module's own): deleted only
    // when the same text, ending clean (`whole`), answered two read
    // requests running.
    void onNoSms(StreamDataComm* port, const ZTString& text, bool whole);
    // Message 6: the SMS, read a byte at a time.
    void onSms(StreamDataComm* port, AnswerCard& answer);
    // The station (ident, typ) of the number; false without one.
    bool findStation(DataBase* db, int* ident, int* typ) const;
    // A receiver event of the station's format carrying a rule's codes.
    std::unique_ptr<Event> ruleEvent(int ident, int typ, const ZTString& q, const ZTString& xyz,
                                     const ZTString& ss, const ZTString& ccc) const;

    int connect = 0;
    bool gsmFailure = false;
    bool orvaOn = false;
    int signal = 4;
    ZTString number{""};
    ZTString sms{""};
    CData when;
    // The SMS last read: its key ("sender|time|text", empty when it was
    // none) and when it began to come (ticks, ms); the SMS last stored and
    // when its delete went out.
    ZTString readSms{""};
    int64_t readSmsAt = 0;
    // Whether the SMS last read answered the read request outstanding.
    bool readSmsAsked = false;
    // The last answer was no SMS, read in answer to a read request: its text.
    bool noSmsPending = false;
    ZTString noSmsRead{""};
    // The SMS stored lately, oldest first, each with when its delete went out.
    struct StoredSms {
        ZTString key;
        bool deleted;      // this line (or the one before it) deleted it
        int64_t deletedAt;  // when
        int offers = 0;    // read again since, in answer to a read request
    };
    std::deque<StoredSms> storedSms;
    // A read request is outstanding, and when it went out.
    bool readAsked = false;
    int64_t readAskedAt = 0;
    // A copy of a stored SMS came in answer to it.
    bool readCopied = false;
    bool dollarRead = false;
    // The message before the next onRead's could not be read.
    bool messageBroken = false;
    bool nowCall = false;
    ZTString password{""};
    ZTString clip{""};
    int hangUpTime = 10;
    bool dirtyPassword = false;
    int counterDelay = 0;
    int smsConfirmWait = 0;
    // Where the last send frame's record came from; where the record this
    // card sent and is not confirmed yet waits (none: no such record).
    SmsRecordSource* offeredFrom = nullptr;
    SmsRecordSource* unconfirmedFrom = nullptr;
    // What commitStatus applies; set by onStatus.
    std::function<void()> statusChange;
    std::atomic<SmsRecordSource*> smsSource{nullptr};
};
