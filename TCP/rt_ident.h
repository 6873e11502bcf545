#pragma once
// rt_ident: the notice "IDENT", station rows added (1), removed (2) or
// changed (3), with the three builders of its texts.
#include "DataBase/SQLStatement.h"
#include "TCP/rt_baseObject.h"

class DataBase;

class rt_ident : public rt_baseObject {
public:
    static constexpr const char* kName = "IDENT";
    rt_ident(int kind, ZTString text);
    explicit rt_ident(const rt_ident* source);
    rt_object* copy() const override { return new rt_ident(this); }

    // The rows of the first `count` stations (with their subscriber's number,
    // name, priority, easy handling and telephone numbers) as a record text;
    // "#PUSTO" when there are none, and without a query when count is below 1;
    // the error record of a failed query. The query and the text are logged.
    static ZTString getTextNewIdent(DataBase* db, int* idents, int count);
    // The query of getTextNewIdent, the idents bound as integers.
    static SQLStatement getSQL_NewIdent(const int* idents, int count);
    // "##<ident>||$$".
    static ZTString getTextDeleteIdent(int ident);
    // "##<old>||<new>||<typ>||<confirm>||$$".
    static ZTString getTextUpdateIdent(int oldIdent, int newIdent, int typ, int confirm);
};
