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
//   handOut   under the register, the workstation list and the current load
//             counters: choose the event, mark it handed to the asker (kto,
//             kiedyobsl now, low nibble 1), store it, lower the register's
//             count of events not handed out, count it in the asker's
//             counters and his licznik;
//   announce  once "READY" is acknowledged: the NEW notice of the event as it
//             then stands, when it is still handed to the asker;
//   withdraw  when "READY" is not acknowledged: the hand-out undone, when the
//             event is still handed to the asker, so it stays available.
// A hand-out whose store fails is undone at once and counts as none: the row
// and the register never disagree about who has an event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Util/Date.h"
#include "Util/ZTString.h"

class CClient;
class CKontener;
class TableEvent;

class EventCommands {
public:
    // One hand-out, as handOut made it; withdraw needs what it replaced.
    struct Handout {
        bool handed = false;  // false: the answer is "IDLE"
        int64_t id = -1;
        int kind = 0;
        ZTString oldWho{""};
        Date oldWhen;
    };
    // The choice and the mark. The asker's counters become the current ones
    // when there are none, or when their total is strictly lower than the
    // current total ("queueEvent <login>" in the log), even when nothing is
    // handed out after all.
    static Handout handOut(CClient* asker);
    // Queues the NEW notice of the handed event for every workstation, when
    // it is still registered, handed out and handed to the asker; otherwise
    // (another workstation's action finished or handled it meanwhile) nothing.
    static void announce(CClient* asker, const Handout& handout);
    // Undoes the hand-out when the event is still registered, handed out and
    // handed to the asker: the old kto and kiedyobsl, low nibble 0 (the high
    // nibble as it is now), stored; the register's count, the asker's
    // counters and his licznik as before.
    static void withdraw(CClient* asker, const Handout& handout);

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
