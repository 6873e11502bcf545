#pragma once
// rt_object: a real-time notice for the operator workstations. Something the
// workstations show has changed: a notice names what (its name), says what
// happened to it (its kind) and carries the changed data as a record text.
//
// A notice is built by whoever changed the data and handed to
// CKontener::sendToAll, which queues a copy (made by copy()) for every
// connected workstation; the builder keeps and frees its own notice. Each
// queued copy belongs to its workstation's notice list until the workstation
// takes it, and is deleted then. Notices are deleted through rt_object*.
#include <cstdint>

#include "Util/ZTString.h"

// rt_kind: what happened to the item a notice names.
enum rt_kind {
    RT_NEW = 1,
    RT_DELETE = 2,
    RT_UPDATE = 3,
    RT_COORDINATES = 4,
};

class rt_object {
public:
    virtual ~rt_object() = default;
    // A new heap object of the same class with the same name, kind and text;
    // the caller owns it.
    virtual rt_object* copy() const = 0;
    virtual ZTString getName() const = 0;
    virtual int getKind() const = 0;
    virtual ZTString getText() const = 0;
    // The lengths of name and text together. A broadcast weighs its notice
    // once per workstation: an override counts them without copying.
    virtual int64_t textBytes() const { return getName().length() + getText().length(); }

    // "NEW", "DELETE", "UPDATE", "COORDINATES" for kinds 1 to 4, "#ER" otherwise.
    ZTString getTextKind() const;
};
