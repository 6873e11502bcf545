#include "Function/FunctionNote.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "DataBase/QueryRows.h"
#include "DataBase/SQLStatement.h"
#include "Function/MinuteTime.h"
#include "IO/ZTPrintStream.h"
#include "TCP/rt_notices.h"
#include "app/CKontener.h"

// Days are "YYYY-MM-DD" texts, which order as the days do. counter is the
// local midnight of the day a reminder is next due, in minutes since the
// epoch, and naczas the minute of the day it is due at: the wall-clock time
// naczas on counter's day (orva_local_day), so a daily reminder keeps its
// time of day through daylight-saving changes.
#define DUE "orva_local_day(counter, 0, naczas)"

FunctionNote::FunctionNote(CKontener* container, DataBase* database) : kontener(container), baza(database) {}

void FunctionNote::checkNote() {
    const MinuteTime t = MinuteTime::current();
    const ZTString& D = t.day;
    const int64_t T = t.now;
    ZTString text;
    {
        std::lock_guard<DataBase> hold(*baza);
        QueryRows due(baza, SQLStatement("SELECT * FROM Notatka WHERE typ='%d' AND waznaod<='%s' AND waznado>='%s' "
                                         "AND " DUE "<=%d;",
                                         {1, D, D, T}));
        DataBase::ResultStruct rows = due.result();
        text = due.failed() ? ZTString("") : getRT(&rows);
        // Moved past now in one step, however many days it was overdue: to
        // today when its time of day is still to come, else to tomorrow.
        const ZTString moved = baza->insertSQL(
            SQLStatement("UPDATE notatka SET counter=CASE WHEN orva_local_day(%d, 0, naczas)>%d THEN %d ELSE %d END "
                         "WHERE typ='%d' AND waznaod<='%s' AND waznado>='%s' AND " DUE "<=%d;",
                         {t.midnight, T, t.midnight, t.nextMidnight, 1, D, D, T}));
        if (moved.length() > 0) ZTPrintStream::println("FunctionNote: %s", moved.cstr());
        const SQLStatement expired("DELETE FROM Notatka WHERE typ='%d' AND waznaod<='%s' AND waznado<='%s' AND "
                                   "(waznado<'%s' OR " DUE ">=%d);",
                                   {1, D, D, D, t.nextMidnight});
        ZTPrintStream::println("Usunieto z bazy notatke: %s", expired.render().cstr());
        const ZTString deleted = baza->insertSQL(expired);
        if (deleted.length() > 0) ZTPrintStream::println("FunctionNote: %s", deleted.cstr());
    }
    if (text.length() == 0 || kontener == nullptr) return;
    rt_note notice(1, text);
    kontener->sendToAll(&notice);
}

ZTString FunctionNote::getRT(DataBase::ResultStruct* rows) {
    if (rows == nullptr || rows->nRow <= 0 || rows->nColumn < 13 || DataBase::isErrorResult(*rows))
        return ZTString("");
    std::string text;
    for (int r = 1; r <= rows->nRow; ++r) {
        char** row = rows->result + static_cast<size_t>(r) * rows->nColumn;
        for (int c = 0; c < 13; ++c) {
            const char* cell = row[c] ? row[c] : "";
            const bool number = c == 0 || c == 1 || c == 4 || c == 5 || c == 10;
            text += c == 0 ? "##" : "";
            text += number ? std::to_string(std::atoi(cell)) : std::string(cell);
            text += "||";
        }
    }
    return ZTString(text + "$$");
}
