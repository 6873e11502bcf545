#pragma once
// ZoneEventsSink: where a partition operation sends what it produces once it
// has released the database lock: first the one ZONE notice with the changed
// partitions, then the off-schedule events it raised (stored a chunk at a
// time, each event with the clearing of its partition's marker, then each
// sent on), and after a schedule
// evaluation the new partition flags of the synoptic boards. The server's
// partition supervision broadcasts the notice to the workstations and takes
// the events along the event road; tests record both.
#include <vector>

#include "DataBase/SQLStatement.h"
#include "Event/Event.h"
#include "Function/Decoder.h"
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
    // Stores the events in order, each together with its cause (the
    // statements that clear its partition's marker), all of them or none;
    // false when nothing was stored (the markers then stay). Called under the
    // database lock. May raise, which counts as not stored. The caller keeps
    // and frees the events.
    virtual bool storeEvents(const std::vector<Decoder::Caused>& events) = 0;
    // The rest of the road for a stored event, without the database lock:
    // its broadcast and follow-ups.
    virtual void raiseEvent(Event* e) = 0;
    // New partition flags of the subscribers whose partitions' required
    // state changed, for the synoptic boards; last, after the events.
    virtual void applyZoneFlags(const std::vector<SubscriberZoneFlags>& flags) { (void)flags; }
};
