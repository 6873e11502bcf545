#pragma once
// TableSynoptic: the model of the synoptic LED boards, one LED per subscriber.
//
// For now a model without boards: every operation takes the model's lock and
// does nothing, as a model built without configuration row `synoptic` does.
// The boards, their LEDs and frames come with the board model itself.
//
// Lock order: the register before the model; the model before the database.
#include "Util/Critical.h"

class ArrayList;
class DataBase;
class Event;

class TableSynoptic {
public:
    explicit TableSynoptic(DataBase* db);
    virtual ~TableSynoptic();
    TableSynoptic(const TableSynoptic&) = delete;
    TableSynoptic& operator=(const TableSynoptic&) = delete;

    void lock();
    void unlock();

    // The three loading steps of a new model; initEvent runs under the
    // register's lock with the register's list.
    void initSub(DataBase* db);
    void initEvent(ArrayList* registered);
    void initZone(DataBase* db);

    // A registered alarm or failure onto its subscriber's LED, and off it again.
    void addEvent(Event* e, bool noBlink);
    void removeEvent(Event* e);
    // The blink of a new event (event road).
    void refreshLastEvent(Event* e);
    // Recomputes the partition flags of the subscriber of station `ident`.
    void updateZone(DataBase* db, int ident);

private:
    Critical critical;
};
