/*
 * Maps a notice's kind to its name, and gives "#ER" for any value outside rt_kind.
 */
#include "TCP/rt_object.h"

ZTString rt_object::getTextKind() const {
    switch (getKind()) {
        case RT_NEW:
            return ZTString("NEW");
        case RT_DELETE:
            return ZTString("DELETE");
        case RT_UPDATE:
            return ZTString("UPDATE");
        case RT_COORDINATES:
            return ZTString("COORDINATES");
        default:
            return ZTString("#ER");
    }
}
