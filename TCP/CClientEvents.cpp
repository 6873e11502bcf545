// The event and notice commands of a workstation connection: READY, TABLE,
// ACTION_EVENT, INSERTEVENT, REAL_TIME. Their work on the register, the
// counters and the notice lists is in TCP/EventCommands; here is only the
// dialogue, which never runs while one of those locks is held.
#include <exception>

#include "TCP/CClient.h"
#include "TCP/ClientArgs.h"
#include "TCP/EventCommands.h"
#include "Util/CException.h"
#include "app/CKontener.h"

void CClient::READY() {
    EventCommands::Reservation reservation(this);
    if (!reservation.held()) {
        sendData(std::string("IDLE"), false);
        return;
    }
    bool acknowledged = false;
    try {
        sendData(std::string("READY"), true);
        acknowledged = true;
    } catch (const CException&) {
    } catch (const std::exception&) {
    }
    if (!acknowledged) {
        // "IDLE", another reply or a lost link: the event waits for the next asker.
        reservation.release();
        sendData(std::string("IDLE"), false);
        return;
    }
    // His now, or, when it could not become his, nothing: no notice tells
    // him of an event, and the dialogue ends as always.
    reservation.take();
    sendData(std::string("#OK"), false);
}

void CClient::TABLE() {
    sendData(std::string("TABLE"), false);
    recData();  // the workstation's text says nothing the listing uses
    // Built under the register's lock and sent after it is released, so a
    // workstation slow to acknowledge holds up nobody else.
    for (const std::string& page : EventCommands::tablePages(kontener->getTableEvent()))
        sendData(page, true);
    sendData(std::string("#PUSTO"), true);
    sendData(std::string("#OK"), false);
}

void CClient::ACTION_EVENT() {
    sendData(std::string("ACTION_EVENT"), false);
    const ClientArgs args(*this);
    // The action and the id are numbers: a frame that goes on past a zero
    // byte ("5\0") is no whole number, and ends the connection as any other
    // text that is not one does.
    for (int i = 0; i < 2 && i < static_cast<int>(args.cutAtZero.size()); ++i)
        if (args.cutAtZero[static_cast<size_t>(i)]) ORVA_THROW(NumberFormatException, "For input string");
    const EventCommands::ActionRequest request = EventCommands::parseAction(args.texts.get(), args.count);
    sendData(std::string("#OK"), false);
    EventCommands::applyAction(kontener, getLogin(), request);
}

void CClient::INSERT_EVENT() {
    sendData(std::string("INSERTEVENT"), false);
    const std::string sql = recData();
    // Run, read back and released before anything is sent.
    const EventCommands::StoredEvent stored = EventCommands::insertEvent(this, sql);
    // The row is stored whatever becomes of this link: the others hear of it.
    std::exception_ptr lost;
    try {
        sendData(stored.reply, false);
    } catch (...) {
        lost = std::current_exception();
    }
    if (stored.notice) EventCommands::announceNew(kontener, *stored.notice);
    if (lost) std::rethrow_exception(lost);
}

void CClient::REAL_TIME() {
    sendData(std::string("REAL_TIME"), false);
    const std::string sub = recData();
    if (sub == "CHECK") {
        const std::optional<EventCommands::NoticeFrames> notice = EventCommands::takeNotice(this);
        if (!notice) {
            sendData(std::string("IDLE"), false);
            return;
        }
        sendData(notice->name, true);
        sendData(notice->kind, true);
        sendPacked(notice->text);
    } else if (sub == "SEND") {
        sendData(std::string("#OK"), false);
        const ClientArgs args(*this);
        sendData(std::string("#OK"), false);
        EventCommands::sendOwnNotice(kontener, getLogin(), args.texts.get(), args.count);
    }
}
