// The container's parts that exist without its start-up: the empty container
// that tests assemble from parts, and the release of what it owns.
#include "Function/TableEvent.h"
#include "Util/ArrayList.h"
#include "app/CKontener.h"

CKontener::CKontener() = default;

// Frees the register (with its clones) and the three lists; the connections
// and picture records listed in them are not the lists' to free.
CKontener::~CKontener() {
    delete tableEvent;
    delete arrayClient;
    delete arrayDUVClient;
    delete arrayDUVObject;
}
