// The SMS about a new alarm. The event road calls this after the alarm is
// stored; it never takes the receiver registry's lock (a line's command holds
// it while waiting for a port lock the road's own line may hold), but hands
// the record to the outbox, whose lock is a leaf.
#include <string>

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Card/GsmCard.h"
#include "Card/OrvaSystem.h"
#include "Event/Event.h"
#include "Event/reactionEvent.h"
#include "IO/ZTPrintStream.h"
#include "Util/Boolean.h"
#include "Util/ByteArray.h"
#include "app/CKontener.h"
#include "DataBase/QueryRows.h"

namespace {

// At most `limit` bytes of `s`, ending on a UTF-8 character boundary.
std::string cutUtf8(const std::string& s, size_t limit) {
    if (s.size() <= limit) return s;
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

ZTString CKontener::composeSMS(ZTString text, ZTString name, ZTString address) {
    std::string t = text.str(), n = name.str(), a = address.str();
    for (int pass = 0; pass < 3 && t.size() + n.size() + a.size() >= 63; ++pass) {
        if (t.size() > 15) t = cutUtf8(t, 15);
        else if (n.size() > 23) n = cutUtf8(n, 23);
        else if (a.size() > 24) a = cutUtf8(a, 24);
    }
    return ZTString(t + ";" + n + ";" + a);
}

void CKontener::sendSMS(Event* event) {
    OrvaSystem* registry = getOrvaSystem();
    if (!registry || !event || event->getKind() != KIND_ALARM || event->getServeL() == SERVE_DONE) return;
    if (!registry->hasSenderSMS()) return;

    ZTString recipient;
    {
        QueryRows row(baza, "SELECT beeper, version FROM config WHERE name='senderSMS';");
        if (row.size() < 1 || !Boolean::parseBoolean(row.text(0, 0))) return;
        recipient = row.text(0, 1);
    }
    // The module refuses an empty number and would keep it first in its
    // queue, holding up every later SMS.
    if (recipient.length() == 0) {
        ZTPrintStream::println("sendSMS: no recipient number set; the SMS of event %lld is not sent",
                               static_cast<long long>(event->getId()));
        return;
    }
    ZTString name, address;
    {
        QueryRows sub(baza, SQLStatement("SELECT imie, adres FROM Abonent WHERE abonent_id='%d';", {event->getSubId()}));
        if (sub.size() < 1) return;
        name = sub.text(0, 0);
        address = sub.text(0, 1);
    }
    const ZTString message = composeSMS(event->getText(), name, address);
    // A number the module cannot take gives no record (logged by the card).
    ByteArray* record = GsmCard::getSMSCommand(recipient, message);
    if (!record) return;
    if (!smsOutbox.add(record)) {
        ZTPrintStream::println("sendSMS: the SMS outbox is full (%zu); the SMS of event %lld is not sent",
                               smsOutbox.capacity(), static_cast<long long>(event->getId()));
        return;
    }
    reactionEvent reaction;
    reaction.setSendSMS(recipient, message);
    baza->insertReaction(event->getId(), &reaction);
}
