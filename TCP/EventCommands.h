#pragma once
// EventCommands: what the workstation's event and notice commands do to the
// register, the load counters and the notice lists, apart from the link.
//
// The command handlers of a connection (READY, TABLE, ACTION_EVENT,
// INSERTEVENT, REAL_TIME) talk to a workstation that may answer late or
// never. So every step here that takes the register, the workstation list,
// a set of load counters or the database does its work and releases them
// before the handler sends a frame: one slow workstation never holds up the
// event road or another workstation.
//
// The hand-out of an event (READY) comes in three steps around the waited
// "READY":
//   handOut  under the register and the workstation list: whether the asker
//            gets work, and which event; the event is reserved for him,
//            nothing else changes;
//   take     once "READY" is acknowledged: the event becomes his (kto,
//            kiedyobsl now, low nibble 1), stored; then the register's count
//            of events not handed out, his counters and his licznik follow,
//            and every workstation gets the event's NEW notice. A store that
//            fails changes nothing of this, sends no notice and is logged:
//            the event waits for the next asker;
//   release  when "READY" is not acknowledged: the reservation ends, nothing
//            else happened.
// Nothing is stored before the acknowledgement, so a stop in between leaves
// the event waiting, and no lock is held while the workstation answers.
//
// Who gets work: an operator whose rights hold CClient::kHandOutRight, when
// no other such operator who asked within [timing] handout_ready_window has
// a strictly lower load (events in hand, a reserved one counted). Operators
// who do not ask hold nothing back; one without the right gets nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Util/ZTString.h"

class CClient;
class CKontener;
class TableEvent;

class EventCommands {
public:
    // One hand-out, as handOut reserved it.
    struct Handout {
        bool handed = false;  // false: the answer is "IDLE"
        int64_t id = -1;
        int kind = 0;
    };
    // The choice and the reservation (the asker's READY is noted as asked
    // now, whatever the answer). Operators gone past their grace first give
    // their taken events back (CKontener::returnGoneTakers).
    static Handout handOut(CClient* asker);
    // The reserved event becomes the asker's (above); true when it did.
    // False, with nothing changed, when it was no longer waiting (another
    // workstation's action handled or finished it meanwhile) or could not
    // be stored. The reservation ends either way.
    static bool take(CClient* asker, const Handout& handout);
    // Ends the reservation; the event waits for the next asker.
    static void release(CClient* asker, const Handout& handout);
    // READY's reservation for the span of one command: released when the
    // command ends without take(), however it ends.
    class Reservation {
    public:
        explicit Reservation(CClient* asker) : asker_(asker), handout_(handOut(asker)) {}
        ~Reservation() { release(); }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        bool held() const { return handout_.handed; }
        bool take() {
            const bool taken = held() && EventCommands::take(asker_, handout_);
            handout_.handed = false;
            return taken;
        }
        void release() {
            if (held()) EventCommands::release(asker_, handout_);
            handout_.handed = false;
        }

    private:
        CClient* asker_;
        Handout handout_;
    };

    // The pages of TABLE, built under the register's lock: the workstation
    // texts (without their closing "$$") of at most `perPage` registered
    // events each, in list order, each page closed by "$$". None for an
    // empty register.
    static constexpr int kTablePage = 50;
    static std::vector<std::string> tablePages(TableEvent* table, int perPage = kTablePage);

    // One queued notice as REAL_TIME CHECK hands it over.
    struct NoticeFrames {
        std::string name;
        std::string kind;  // "NEW", "DELETE", "UPDATE", "COORDINATES" or "#ER"
        std::string text;
    };
    // The oldest notice queued for the connection, taken off its list and
    // freed, or none.
    static std::optional<NoticeFrames> takeNotice(CClient* client);
    // REAL_TIME SEND: the workstation's own notice (name, decimal kind, text)
    // broadcast to every workstation, the sender too. Fewer than three texts:
    // nothing but a log line. A kind that is no decimal number raises
    // NumberFormatException.
    // CHECK hands the name and the kind text over as waited frames: a notice
    // whose name or kind text ("#ER" for a kind outside 1 to 4) a workstation
    // would take for a session word (CClient::isSessionWord) is not
    // broadcast, since every workstation checking it would lose its link and
    // the notice. `sender` is named in the log line that says so, written at
    // most once a minute. The text crosses in numbered pieces, never read as
    // such a word, and is not looked at. The sender's notices take at most a
    // share of each workstation's notice list and never end a workstation's
    // connection (CClient::queueNotice).
    static void sendOwnNotice(CKontener* kontener, const ZTString& sender, const ZTString* args, int count);
    // Forgets when a refused notice was last logged (tests).
    static void resetRefusedNoticeLog();

    // INSERTEVENT: the workstation's own event row. The statement runs
    // through the operator-SQL runner as exactly one statement; under the
    // same hold of the database lock the row whose id is the connection's
    // new last insert row id is read back (not the highest id: a statement
    // may store a row below it, and the road may store one just after), and
    // its workstation text with the closing "$$" becomes the NEW notice.
    // A statement that stored no row, or a row that does not read as an
    // event, gives no notice (the latter a log line).
    struct StoredEvent {
        std::string reply;                  // "#OK" or the error record text
        std::optional<std::string> notice;  // the EVENT NEW notice's text
    };
    static StoredEvent insertEvent(CClient* client, const std::string& sql);
    // The EVENT notice of kind NEW with that text, to every workstation.
    static void announceNew(CKontener* kontener, const ZTString& text);

    // ACTION_EVENT's argument list read as a request: the action code, the
    // reference event's id (-1 none) and, with exactly three texts, the time
    // limit ("YYYY-MM-DD hh:mm:ss", seconds since the epoch; 0 none). A code
    // that is no decimal number in int range, or an id that is none in the
    // 64-bit range, raises NumberFormatException. Fewer than two texts: not
    // valid.
    struct ActionRequest {
        bool valid = false;
        int action = 0;
        int64_t id = -1;
        long limit = 0;
    };
    static ActionRequest parseAction(const ZTString* args, int count);
    // Applies the request to the register through CKontener::updateTableEvent
    // with a clone of the first registered event of that id as reference
    // (none when no event has it), `who` as the reaction's operator. An
    // invalid request does nothing but a log line.
    static void applyAction(CKontener* kontener, ZTString who, const ActionRequest& request);
};
