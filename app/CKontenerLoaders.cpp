// The start-up loaders that build the synoptic model and the receiver
// registry (both rebuilt on a workstation's request), and two small services.
#include "Card/OrvaSystem.h"
#include "DataBase/DataBase.h"
#include "Event/CEvent.h"
#include "Function/TableEvent.h"
#include "Function/TableSynoptic.h"
#include "app/CKontener.h"
#include "DataBase/QueryRows.h"

void CKontener::onInitTableSynoptic() {
    // Two requests at once would each build a model and publish in either order.
    std::lock_guard<std::mutex> oneAtATime(synopticLoader);
    auto model = std::make_shared<TableSynoptic>(baza);
    model->initSub(baza);
    // The register stays locked until the new model is published, so no
    // change of the register falls between the model's reading of it and
    // the moment the road and the operators' actions reach the new model.
    std::lock_guard<TableEvent> hold(*tableEvent);
    model->initEvent(tableEvent->getArrayEvent());
    model->initZone(baza);
    synopticBuilt();
    // The old model goes with its last reader.
    setTableSynoptic(std::move(model));
}

bool CKontener::onInitOrva(CClient* requester) {
    OrvaSystem* registry = getOrvaSystem();
    if (!registry) {
        orvaSystem.store(new OrvaSystem(this));
        return true;
    }
    registry->reload(requester);
    return true;
}

CEvent* CKontener::getLastEvent() {
    QueryRows newest(baza, "SELECT * FROM Zdarzenie ORDER BY id DESC LIMIT 1;");
    if (newest.size() < 1) return nullptr;
    return new CEvent(newest.result(), 0);
}

void CKontener::updateTaskIcon(int state) { taskIconState.store(state == 2 ? 2 : 1, std::memory_order_relaxed); }
