#pragma once
// ZoneEventsSink: where a partition operation sends what it produces once it
// has released the database lock: first the one ZONE notice with the changed
// partitions, then each off-schedule event it raised, and after a schedule
// evaluation the new partition flags of the synoptic boards. The server's partition
// supervision broadcasts the notice to the workstations and takes the events
// along the event road; tests record both.
#include <vector>

#include "Event/Event.h"
#include "Function/LedSynoptic.h"
#include "Util/ZTString.h"

// The kind of a ZONE notice.
enum ZoneNoticeKind {
    ZONE_NOTICE_NEW = 1,
    ZONE_NOTICE_DELETE = 2,
    ZONE_NOTICE_UPDATE = 3,
};

class ZoneEventsSink {
public:
    virtual ~ZoneEventsSink() = default;
    // The notice text: the record text of the changed rows, or "#PUSTO".
    virtual void sendZoneNotice(int kind, const ZTString& text) = 0;
    // Stores and broadcasts one event; the caller keeps and frees it. May
    // raise (a failed store); the caller logs that and goes on.
    virtual void decodeEvent(Event* e) = 0;
    // New partition flags of the subscribers whose partitions' required
    // state changed, for the synoptic boards; last, after the events.
    virtual void applyZoneFlags(const std::vector<SubscriberZoneFlags>& flags) { (void)flags; }
};
