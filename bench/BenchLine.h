#pragma once
// A receiver line for benchmarks: the container parts that a card chain line
// and the event road use (the database, the event register, no
// workstations), and the line's waits, at their defaults or all 0.
#include "Card/OrvaCards.h"
#include "Card/OrvaComm.h"
#include "DataBase/DataBase.h"
#include "Function/TableEvent.h"
#include "app/CKontener.h"
#include "platform/Settings.h"

namespace bench {

class LineKontener : public CKontener {
public:
    explicit LineKontener(DataBase* db) {
        baza = db;
        tableEvent = new TableEvent();
        arrayClient = new ArrayList();
    }
};

struct LineWait {
    const char* name;
    int64_t defaultMs;
    int64_t zeroMs;
};

// The line's pauses, and the polls that wait for the device.
inline constexpr LineWait kLineWaits[] = {
    {OrvaCards::kPassPauseSetting, 50, 0},  {OrvaCards::kQuietPauseSetting, 400, 0},
    {OrvaComm::kIdlePauseSetting, 300, 0},  {OrvaCards::kTrayBlinkSetting, 200, 0},
    {"card_beep", 200, 0},                  {OrvaComm::kAckSettleSetting, 100, 0},
    {OrvaComm::kAckDrainSetting, 20, 0},    {"synoptic_piece_pause", 30, 0},
    {OrvaComm::kAckPollSetting, 10, 1},     {OrvaCards::kReadPollSetting, 100, 1},
    {OrvaCards::kProbePauseSetting, 400, 1}, {OrvaCards::kFoundPauseSetting, 1000, 0},
};

// Sets the line's waits to their defaults, or to 0 (the polls to 1 ms).
inline void setLineWaits(bool defaults) {
    for (const LineWait& w : kLineWaits) orva::Settings::get().setTimingMs(w.name, defaults ? w.defaultMs : w.zeroMs);
}

}  // namespace bench
