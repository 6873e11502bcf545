#pragma once
// FunctionZone: the supervision of partition arming states. Every partition
// of a station (table tableZone) keeps the state its control panel last
// reported and the state its arming schedule requires now; a partition whose
// reported state leaves a required 1 or 2 raises an off-schedule event
// (kind 10 or 11) when configuration row 'tableZone' switches them on.
//
// Three callers drive it: the event road with every partition report
// (onUpdateState), the minute scheduler with the schedules' evaluation
// (onUpdateStateDef, Function/ZoneSchedule.h), and the workstation commands
// ZONE and IDENT with the editing operations below.
//
// Every operation runs one partition frame (Function/ZoneTable.h): under the
// database lock it changes the table and reads the changed rows; after the
// release it broadcasts them to every workstation as one ZONE notice and
// then takes its off-schedule events along the event road (a decoder without
// a line), each stored with the clearing of its partition's marker. It never
// broadcasts or decodes while holding the database lock, and has no lock of
// its own. A marker whose event could not be stored stays, and the next
// report or minute evaluation raises the event again.
//
// Editing keeps a partition's weekly and dated windows and its rows of table
// action with it (re-keyed or deleted together); it raises no events.
#include "Function/ZoneTable.h"
#include "Util/ZTString.h"

class CKontener;
class DataBase;

class FunctionZone {
public:
    FunctionZone(CKontener* kontener, DataBase* db);
    virtual ~FunctionZone();
    FunctionZone(const FunctionZone&) = delete;
    FunctionZone& operator=(const FunctionZone&) = delete;

    CKontener* getKontener() const { return kontener; }
    void setKontener(CKontener* k) { kontener = k; }
    DataBase* getBase() const { return base; }
    void setBase(DataBase* db) { base = db; }

    // A partition report: partition SS of station `ident` is now in `state`
    // (2 after a report of kind 2, 1 after one of kind 3). The station's
    // whole-station row "00" takes the same state. UPDATE notice of the
    // changed rows, then their off-schedule events.
    void onUpdateState(int ident, ZTString SS, int state);
    // The minute evaluation of the arming schedules.
    void onUpdateStateDef();

    // Editing. Listing: all partitions (ident -1), all of one station
    // (SS "-1"), or one; NEW notice with the columns state, ident, SS, desc,
    // stateZone, stateZoneDef, sent to every workstation.
    void zoneSelect(int ident, ZTString SS);
    // A new partition, reported 4, requiring `mode` (16: not supervised). An
    // existing key changes nothing. NEW notice.
    void zoneInsert(int ident, ZTString SS, ZTString desc, int mode);
    // Moves a station's partitions, windows and actions to a new identifier.
    // UPDATE notice.
    void zoneUpdate(int newIdent, int oldIdent);
    // Changes one partition's key, name and mode; the reported state stays.
    // Mode 16 removes its windows; any other mode keeps them and the
    // partition requires what its running windows require (the mode when
    // none runs). UPDATE notice.
    void zoneUpdate(int newIdent, ZTString newSS, ZTString desc, int mode, int oldIdent, ZTString oldSS);
    // Deletes one partition with its windows and actions; the whole-station
    // row "00" stays, only its windows and actions go. DELETE notice.
    void zoneDelete(int ident, ZTString SS);
    // Deletes every partition of a station, "00" included. DELETE notice.
    void zoneDelete(int ident);
    // Replaces the target's partitions (all with SS "-1", else partition SS)
    // by copies of the source's, reported 4, requiring 16 when the source's
    // does and 4 otherwise, without windows or actions: the deletion with
    // its DELETE notice, then the copies with a NEW notice. A station copied
    // onto itself keeps everything and nothing is sent.
    void zoneCopy(int sourceIdent, ZTString SS, int targetIdent);

private:
    CKontener* kontener;
    DataBase* base;
    // The partitions whose events an operation collected and has not stored.
    ZoneTable::InFlight inFlight;
};
