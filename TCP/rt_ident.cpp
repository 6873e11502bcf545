/*
 * Builds IDENT notices and their texts. getSQL_NewIdent joins one equality test per ident with OR,
 * inside a SELECT over station, telephone and subscriber rows, and passes the idents as bound
 * values. getTextNewIdent runs that query and turns its result into a record text, logging both.
 * The delete and update texts are fixed formats of their numbers.
 */
#include "TCP/rt_ident.h"

#include <string>

#include "DataBase/DataBase.h"
#include "IO/ZTPrintStream.h"

rt_ident::rt_ident(int kind, ZTString text) : rt_baseObject(ZTString(kName), kind, text) {}

// The name always comes from kName; only the kind and text come from the source.
rt_ident::rt_ident(const rt_ident* source)
    : rt_baseObject(ZTString(kName), source->getKind(), source->getText()) {}

SQLStatement rt_ident::getSQL_NewIdent(const int* idents, int count) {
    std::string condition;
    DataBase::Params values;
    for (int i = 0; i < count; ++i) {
        // For the idents 7 and 9 the condition reads "stacje.ident= '%d' OR stacje.ident= '%d' ",
        // with the values 7 and 9.
        if (i > 0) condition += "OR ";
        condition += "stacje.ident= '%d' ";
        values.emplace_back(idents[i]);
    }
    const std::string templ =
        "SELECT Stacje.*, Abonent.number, Abonent.Imie, Abonent.prior, Abonent.easyobsl, Tel.GSM_tel_nr, Tel.Tel_nr "
        "FROM Stacje LEFT JOIN Tel ON (Stacje.ident= Tel.ident) LEFT JOIN Abonent ON (Stacje.abonent_id = "
        "Abonent.abonent_id) WHERE " +
        condition + " ORDER BY Stacje.abonent_id, Stacje.ident;";
    return SQLStatement(templ.c_str(), values);
}

ZTString rt_ident::getTextNewIdent(DataBase* db, int* idents, int count) {
    // A missing database, a null array or a count below 1 returns "#PUSTO" without running a
    // query.
    if (!db || !idents || count < 1) return ZTString("#PUSTO");
    const SQLStatement query = getSQL_NewIdent(idents, count);
    ZTPrintStream::printlnText(query.render());
    DataBase::ResultStruct result;
    db->getTable(query, &result);
    const ZTString text = DataBase::toString(result);
    ZTPrintStream::printlnText(text);
    // The table is freed only after the text has been built from it.
    db->FreeTable(result.result);
    return text;
}

// For example, 12 gives "##12||$$".
ZTString rt_ident::getTextDeleteIdent(int ident) { return ZTString::format("##%d||$$", ident); }

ZTString rt_ident::getTextUpdateIdent(int oldIdent, int newIdent, int typ, int confirm) {
    return ZTString::format("##%d||%d||%d||%d||$$", oldIdent, newIdent, typ, confirm);
}
