// Stand-in definitions of the container's base (default constructor,
// destructor, model pointer) until the container's base lands on this branch.
#include "app/CKontener.h"

CKontener::CKontener() = default;
CKontener::~CKontener() = default;

std::shared_ptr<TableSynoptic> CKontener::getTableSynoptic() const {
    std::lock_guard<std::mutex> g(synopticMutex);
    return tableSynoptic;
}

void CKontener::setTableSynoptic(std::shared_ptr<TableSynoptic> model) {
    std::lock_guard<std::mutex> g(synopticMutex);
    tableSynoptic = std::move(model);
}
