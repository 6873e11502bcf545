#pragma once
// FunctionZone: the supervision of partition arming states and schedules.
//
// For now only the entry the event road calls; the partition states and
// schedules come with the supervision itself.
#include "Util/ZTString.h"

class CKontener;
class DataBase;

class FunctionZone {
public:
    FunctionZone(CKontener* kontener, DataBase* db);
    virtual ~FunctionZone();
    FunctionZone(const FunctionZone&) = delete;
    FunctionZone& operator=(const FunctionZone&) = delete;

    // A partition report: partition SS of station `ident` is now in `state`
    // (2 after a report of kind 2, 1 after one of kind 3).
    void onUpdateState(int ident, ZTString SS, int state);
    void onUpdateStateDef();

private:
    CKontener* kontener;
    DataBase* baza;
};
