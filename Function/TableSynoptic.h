#pragma once
// TableSynoptic: the model of the synoptic LED boards. Each board has 64 LEDs,
// one per subscriber by the subscriber's number (LED n shows the subscriber
// numbered n). The model keeps each LED's flags (partition states,
// registered alarms and failures, inactive subscriber), blinks a subscriber's
// LED for a new event, and hands the card-chain line the frames of one board
// at a time (getData; Function/SynopticOutput.h writes them out).
//
// Configuration row 'synoptic': `value` the number of boards, `kind` the
// boards' delay setting (the value of the configuration frame), `beeper`
// "true" to blink on each new event. Table `synoptic` maps state codes to the
// values sent. Both are read once, when the model is built; the container
// builds a new model to reload them.
//
// Every operation takes the model's recursive lock for its whole duration and
// does nothing without boards. Lock order: the event register (and its list)
// before the model, the model before the database.
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "Event/Event.h"
#include "Function/LedState.h"
#include "Function/LedSynoptic.h"
#include "Util/ArrayList.h"
#include "Util/ByteArray.h"
#include "Util/Critical.h"
#include "Util/ZTString.h"

class TableSynoptic {
public:
    // The highest number of boards: address 63 is the configuration frame's.
    static constexpr int kMaxBoards = 63;
    static constexpr int kLedsPerBoard = 64;

    // Reads the configuration row and, when there are boards, the mapping;
    // makes the LEDs. The configuration frame is due.
    explicit TableSynoptic(DataBase* db);
    virtual ~TableSynoptic();
    TableSynoptic(const TableSynoptic&) = delete;
    TableSynoptic& operator=(const TableSynoptic&) = delete;

    void lock();
    void unlock();

    // The frames of the current board (and the configuration frame when it is
    // due or `all` asks for it), then the cursor moves to the next board.
    // Exactly the frames written: nothing when nothing is dirty.
    ByteArray getData(bool all);

    // The three loading steps of a new model, in this order.
    // Places the subscribers numbered 1 to the number of LEDs.
    void initSub(DataBase* db);
    // Puts every registered alarm and failure on its subscriber's LED (and
    // blinks it when blinking is on). The caller holds the register's lock.
    void initEvent(ArrayList* registered);
    // The partition flags of every subscriber.
    void initZone(DataBase* db);

    // A registered alarm or failure onto its subscriber's LED; it blinks when
    // `noBlink` is false and blinking is on.
    void addEvent(Event* e, bool noBlink);
    // A finished alarm or failure off its subscriber's LED.
    void removeEvent(Event* e);
    // The blink of a new event, when blinking is on.
    void refreshLastEvent(Event* e);
    // Recomputes the partition flags of the subscriber of station `ident`
    // from every supervised partition of all that subscriber's stations.
    void updateZone(DataBase* db, int ident);
    // The same for the subscriber itself, e.g. once its station is gone.
    void updateSubZone(DataBase* db, int subId);
    // The partition flags, by the rule of updateSubZone, of every subscriber
    // that has a partition carrying change marker `marker`: one query, for
    // a caller that holds the database lock and must not take the model's.
    static std::vector<SubscriberZoneFlags> markedZoneFlags(DataBase* db, int marker);
    // Puts such flags on the subscribers' LEDs.
    void applyZoneFlags(const std::vector<SubscriberZoneFlags>& flags);
    // Places a new subscriber (-1: the newest one) with the flags `state`.
    void addSub(DataBase* db, int subId, int state);
    // Places a changed subscriber; its flags and kept events move with it.
    void updateSub(DataBase* db, int subId);

    int getCountTable();
    // At most the boards the model was built with.
    void setCountTable(int v);
    int getDelay();
    void setDelay(int v);
    bool isWhoEvent();
    void setWhoEvent(bool v);
    bool isDirty();
    void setDirty(bool v);
    // The first LED showing that subscriber; none for 0.
    LedSynoptic* findLed(int subId);
    // LED `number` (1-based), or none.
    LedSynoptic* getLed(int number);
    int getCountDirty();

    // The partition flags (1, 2, 4, 8) of one supervised partition.
    static int zoneFlags(int stateZone, int stateZoneDef);
    // The number of boards a configuration text names: 0 to kMaxBoards, 0
    // for a text that is no number.
    static int parseBoardCount(const ZTString& text);

private:
    struct SubRow {
        int subId;
        int number;
        bool active;
    };
    // The partition flags of the subscribers that `subscribers` (a condition
    // on s.abonent_id) selects, each subscriber once; false when the query
    // failed.
    static bool readZoneFlags(DataBase* db, const std::string& subscribers, DataBase::Params values,
                              std::vector<SubscriberZoneFlags>* out);
    void readConfig(DataBase* db);
    void readMapping(DataBase* db);
    enum class SubRead { Found, None, Failed };
    // Reads the subscriber of addSub/updateSub (-1: the newest); a failed
    // query or an unreadable row is logged.
    SubRead readSub(DataBase* db, int subId, SubRow* row);
    // Puts the subscriber on its LED; the LED it now shows, or none.
    LedSynoptic* placeSub(const SubRow& row, int state);
    int ledCount() const { return countTable * kLedsPerBoard; }

    int countTable = 0;
    int delay = 0;
    bool whoEvent = false;
    bool dirty = true;
    std::vector<LedState> states;
    std::vector<std::unique_ptr<LedSynoptic>> leds;
    int count = 0;
    Critical critical;
};
