// The start-up loaders that build the synoptic model and the receiver
// registry (both rebuilt on a workstation's request), and two small services.
#include "Card/OrvaSystem.h"
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "app/CKontener.h"
#include "DataBase/QueryRows.h"

bool CKontener::onInitOrva(CClient* requester) {
    OrvaSystem* registry = getOrvaSystem();
    if (!registry) {
        orvaSystem.store(new OrvaSystem(this));
        return true;
    }
    std::lock_guard<OrvaSystem> hold(*registry);
    registry->clearConfig();
    registry->setConfig(requester);
    return true;
}

CEvent* CKontener::getLastEvent() {
    QueryRows newest(baza, "SELECT * FROM Zdarzenie ORDER BY id DESC LIMIT 1;");
    if (newest.size() < 1) return nullptr;
    return new CEvent(newest.result(), 0);
}

void CKontener::updateTaskIcon(int state) { taskIconState.store(state == 2 ? 2 : 1, std::memory_order_relaxed); }
