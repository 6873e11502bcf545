#include "Function/TableSynoptic.h"

TableSynoptic::TableSynoptic(DataBase*) : critical(ZTString("TableSynoptic")) {}

TableSynoptic::~TableSynoptic() = default;

void TableSynoptic::lock() { critical.lock(); }

void TableSynoptic::unlock() { critical.unlock(); }

void TableSynoptic::initSub(DataBase*) {}

void TableSynoptic::initEvent(ArrayList*) {}

void TableSynoptic::initZone(DataBase*) {}

void TableSynoptic::addEvent(Event*, bool) {}

void TableSynoptic::removeEvent(Event*) {}

void TableSynoptic::refreshLastEvent(Event*) {}

void TableSynoptic::updateZone(DataBase*, int) {}
