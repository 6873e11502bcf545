// The commands that edit what the rest of the server follows: subscribers
// (SUB), stations (IDENT), partitions (ZONE) and the edit marks (EDIT).
//
// A station change that is half applied decodes alarms against the wrong
// station, so each command reads and checks all its arguments before it
// changes anything, and a station's own statements run as one statement
// sequence (all or nothing) before its partitions and the synoptic model
// follow. Whatever is read or built under the database lock (the new row,
// its notice and event) is sent, decoded or placed after the lock is
// released: the synoptic model and the event road come before the database
// in the lock order, and nothing goes to a workstation under that lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DataBase/DataBase.h"
#include "DataBase/QueryRows.h"
#include "DataBase/SQLStatement.h"
#include "Event/systemEvent.h"
#include "Function/Decoder.h"
#include "Function/FunctionZone.h"
#include "Function/TableSynoptic.h"
#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "TCP/CClient.h"
#include "TCP/ClientArgs.h"
#include "TCP/OperatorSql.h"
#include "TCP/rt_ident.h"
#include "TCP/rt_sub.h"
#include "Util/CException.h"
#include "Util/Integer.h"
#include "app/CKontener.h"

namespace {

// Language text naming a station's whole-object partition.
constexpr int kWholeObjectText = 47;
constexpr const char* kWholeObject = "00";
// Mode of a partition that is not supervised.
constexpr int kUnsupervised = 16;
// Type of a reserved station that is not configured yet.
constexpr int kReservedType = 2;
// The edit mark of the employee table.
constexpr int kEmployees = -10;

void* markOf(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }

void broadcast(CKontener* kontener, rt_object& notice) { kontener->sendToAll(&notice); }

// The station's subscriber, or nullopt when there is no such station.
std::optional<int> subscriberOf(DataBase* db, int ident) {
    QueryRows station(db, SQLStatement("SELECT abonent_id FROM Stacje WHERE ident=%d;", {ident}));
    int subId = 0;
    if (station.size() == 0 || !station.integer(0, 0, &subId)) return std::nullopt;
    return subId;
}

// ----- SUB -----

// The highest subscriber id, 0 without subscribers.
int highestSubscriber(DataBase* db) {
    QueryRows top(db, "SELECT max(abonent_id) FROM Abonent;");
    int id = 0;
    if (top.size() > 0) top.integer(0, 0, &id);
    return id;
}

void subInsert(CClient& client) {
    client.sendData(std::string("#OK"), false);
    const std::string statement = client.recPacked().str();
    client.recData();  // the closing text
    CKontener* kontener = client.getKontener();
    DataBase* db = client.getBaza();
    const ZTString login = client.getLogin();

    // One hold covers the highest id before, the statement and the read-back,
    // so the subscriber announced is the one this statement added: never
    // another connection's, nor an old one when nothing was added.
    std::string reply;
    int newId = -1;
    std::unique_ptr<rt_sub> notice;
    std::unique_ptr<systemEvent> event;
    bool failed = false;
    {
        std::lock_guard<DataBase> hold(*db);
        const int before = highestSubscriber(db);
        const OperatorSql::Outcome out = OperatorSql(db, login.str()).execute("SUB INSERT", statement, true);
        if (!out.ok()) {
            reply = out.errorText();
            failed = true;
        } else {
            QueryRows newest(db, "SELECT * FROM Abonent ORDER BY abonent_id desc LIMIT 1;");
            int id = 0;
            if (newest.size() > 0 && newest.integer(0, 0, &id) && id > before) {
                newId = id;
                reply = newest.toString().str();
                notice = std::make_unique<rt_sub>(RT_NEW, ZTString(reply.c_str()));
                event = std::make_unique<systemEvent>(255);
                event->setNewSub(newId, newest.text(0, 5), login);
            } else {
                reply = "#PUSTO";
            }
        }
    }
    if (newId >= 0) {
        // The creating operator holds the new subscriber's mark.
        client.getArraySub()->add(markOf(newId));
        broadcast(kontener, *notice);
        try {
            Decoder(kontener).decode(event.get(), false);
        } catch (CException& e) {
            ZTPrintStream::println("SUB INSERT %d: event not stored: %s", newId, e.getMessage().cstr());
        }
    }
    client.sendPacked(reply);
    if (failed || newId < 0) return;
    if (std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic()) model->addSub(db, newId, 0);
}

void subUpdate(CClient& client) {
    client.sendData(std::string("#OK"), false);
    // Read as a number before anything runs: a bad id ends the command with
    // nothing changed.
    const int id = Integer::parseInt(client.recStringData());
    client.sendData(std::string("#OK"), false);
    const std::string statement = client.recPacked().str();
    client.recData();  // the closing text
    CKontener* kontener = client.getKontener();
    DataBase* db = client.getBaza();

    std::string reply;
    bool ok = false;
    {
        std::lock_guard<DataBase> hold(*db);
        const OperatorSql::Outcome out =
            OperatorSql(db, client.getLogin().str()).execute("SUB UPDATE", statement, true);
        ok = out.ok();
        if (ok)
            reply = QueryRows(db, SQLStatement("SELECT * FROM Abonent WHERE abonent_id=%d;", {id})).toString().str();
        else
            reply = out.errorText();
    }
    if (ok) {
        rt_sub notice(RT_UPDATE, ZTString(reply.c_str()));
        broadcast(kontener, notice);
        if (std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic()) model->updateSub(db, id);
    }
    client.sendPacked(reply);
}

void subCoordinates(CClient& client) {
    client.sendData(std::string("#OK"), false);
    const int id = Integer::parseInt(client.recStringData());
    client.sendData(std::string("#OK"), false);
    const ZTString position = client.recPacked();
    client.recData();  // the closing text
    // x in the first 8 characters, y in the next 8, each hexadecimal.
    const int x = Integer::parseInt(position.substring(0, 8), 16);
    const int y = Integer::parseInt(position.substring(8, 16), 16);

    // One sequence: a failed insert leaves the old position in place.
    SQLStatement move("DELETE FROM MapsMain WHERE abonent_id='%d';", {id});
    move.append(SQLStatement("INSERT INTO mapsMain VALUES('%d', '%d', '%d');", {id, x, y}));
    const ZTString error = client.getBaza()->insertSQL(move);
    if (error.length() > 0) {
        ZTPrintStream::println("SUB COORDINATES %d: %s", id, error.cstr());
        return;
    }
    rt_sub notice(RT_COORDINATES, ZTString::format("##%d||%d||%d||$$", id, x, y));
    broadcast(client.getKontener(), notice);
}

// ----- IDENT -----

// The rows that hang on a station's ident, removed in this order: its codes,
// the SMS rules of its telephone numbers, its telephones, its picture
// devices' definitions and index rows, its test rows, definitions and QELM
// rows.
SQLStatement stationRowsRemoval(int ident) {
    SQLStatement s("DELETE FROM UserCodeCID WHERE ident='%d';", {ident});
    s.append(SQLStatement("DELETE FROM SMS WHERE GSM_Tel_nr IN (SELECT GSM_tel_nr FROM Tel WHERE ident='%d');", {ident}));
    s.append(SQLStatement("DELETE FROM Tel WHERE ident='%d';", {ident}));
    s.append(SQLStatement("DELETE FROM DUV_def WHERE duv_id IN (SELECT duv_id FROM DUV_index WHERE ident='%d');",
                          {ident}));
    for (const char* table : {"DUV_index", "tableTest", "Def", "QELM"})
        s.append(SQLStatement(("DELETE FROM " + std::string(table) + " WHERE ident='%d';").c_str(), {ident}));
    return s;
}

// The rows of the old ident given the new one.
SQLStatement stationRowsRekey(int newIdent, int oldIdent) {
    SQLStatement s;
    for (const char* table : {"UserCodeCID", "Tel", "DUV_index", "tableTest", "Def", "QELM"})
        s.append(SQLStatement(("UPDATE " + std::string(table) + " SET ident='%d' WHERE ident='%d';").c_str(),
                              {newIdent, oldIdent}));
    return s;
}

// The station statements, all or nothing; false (logged) when they failed.
bool runStation(DataBase* db, const char* what, const SQLStatement& statements) {
    const ZTString error = db->insertSQL(statements);
    if (error.length() == 0) return true;
    ZTPrintStream::println("IDENT %s: nothing changed: %s", what, error.cstr());
    return false;
}

void addWholeObject(CKontener* kontener, int ident) {
    kontener->getFunctionZone()->zoneInsert(ident, ZTString(kWholeObject), CFile::getText(kWholeObjectText),
                                            kUnsupervised);
}

void identInsert(CClient& client, int first, int count, int subId) {
    CKontener* kontener = client.getKontener();
    std::unique_ptr<int[]> idents(count >= 1 ? kontener->reservedIdent(first, count, subId) : nullptr);
    if (!idents) {
        client.sendData(std::string("#ERR"), false);
        return;
    }
    rt_ident notice(RT_NEW, rt_ident::getTextNewIdent(client.getBaza(), idents.get(), count));
    broadcast(kontener, notice);
    client.sendData(std::string("#OK"), false);
}

void identDelete(CClient& client, int ident) {
    CKontener* kontener = client.getKontener();
    DataBase* db = client.getBaza();
    SQLStatement statements("DELETE FROM Stacje WHERE ident='%d';", {ident});
    statements.append(stationRowsRemoval(ident));
    std::optional<int> subId;
    bool ok;
    {
        // The subscriber is read with the removal, so its LED is the one
        // whose partition flags are recomputed once the station is gone.
        std::lock_guard<DataBase> hold(*db);
        subId = subscriberOf(db, ident);
        ok = runStation(db, "DELETE", statements);
    }
    if (!ok) {
        client.sendData(std::string("#ERR"), false);
        return;
    }
    kontener->getFunctionZone()->zoneDelete(ident);
    if (std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic(); model && subId)
        model->updateSubZone(db, *subId);
    rt_ident notice(RT_DELETE, rt_ident::getTextDeleteIdent(ident));
    broadcast(kontener, notice);
    client.sendData(std::string("#OK"), false);
}

void identUpdate(CClient& client, int newIdent, int type, int confirm, int oldIdent, int oldType) {
    CKontener* kontener = client.getKontener();
    DataBase* db = client.getBaza();
    FunctionZone* zones = kontener->getFunctionZone();
    SQLStatement statements("UPDATE Stacje SET ident='%d', typ='%d', confirm='%d' WHERE ident='%d';",
                            {newIdent, type, confirm, oldIdent});
    const bool configuredAnew = oldType != kReservedType && type != oldType;
    const bool rekeyed = newIdent != oldIdent;
    if (!configuredAnew) {
        if (rekeyed) statements.append(stationRowsRekey(newIdent, oldIdent));
    } else {
        statements.append(stationRowsRemoval(newIdent));
        // Nothing stays behind under the old ident, under no station.
        if (rekeyed) statements.append(stationRowsRemoval(oldIdent));
    }
    bool ok;
    {
        // The station statement must change exactly one row (the ident is
        // the key): with no station under the old ident, the removals and
        // re-keys would reach the station that holds the new one. A re-key
        // onto a taken ident fails in the statements, before any partition moved.
        std::lock_guard<DataBase> hold(*db);
        const bool exists = subscriberOf(db, oldIdent).has_value();
        if (!exists) ZTPrintStream::println("IDENT: no station %d", oldIdent);
        ok = exists && runStation(db, "UPDATE", statements);
    }
    if (!ok) {
        client.sendData(std::string("#ERR"), false);
        return;
    }
    if (!configuredAnew) {
        if (rekeyed)
            zones->zoneUpdate(newIdent, oldIdent);
        else
            addWholeObject(kontener, newIdent);
    } else {
        zones->zoneDelete(newIdent);
        if (rekeyed) zones->zoneDelete(oldIdent);
        if (type != kReservedType) addWholeObject(kontener, newIdent);
    }
    // The station carries the new ident now, so its subscriber is found by it.
    if (std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic()) model->updateZone(db, newIdent);
    client.sendData(std::string("#OK"), false);
    rt_ident notice(RT_UPDATE, rt_ident::getTextUpdateIdent(oldIdent, newIdent, type, confirm));
    broadcast(kontener, notice);
}

}  // namespace

void CClient::SUB() {
    sendData(std::string("SUB"), false);
    const std::string sub = recData();
    if (sub == "INSERT")
        subInsert(*this);
    else if (sub == "UPDATE")
        subUpdate(*this);
    else if (sub == "COORDINATES")
        subCoordinates(*this);
}

void CClient::IDENT() {
    sendData(std::string("IDENT"), false);
    const ClientArgs args(*this);
    recData();  // one more text, not used
    const std::string sub = args.word();
    // Every number is read before anything changes; a list too short for its
    // word is answered as an unknown word.
    if (sub == "INSERT" && args.has(4)) {
        const int first = args.number(1), count = args.number(2), subId = args.number(3);
        identInsert(*this, first, count, subId);
    } else if (sub == "DELETE" && args.has(2)) {
        identDelete(*this, args.number(1));
    } else if (sub == "UPDATE" && args.has(6)) {
        const int newIdent = args.number(1), type = args.number(2), confirm = args.number(3);
        const int oldIdent = args.number(4), oldType = args.number(5);
        identUpdate(*this, newIdent, type, confirm, oldIdent, oldType);
    }
}

void CClient::ZONE() {
    sendData(std::string("ZONE"), false);
    const ClientArgs args(*this);
    recData();  // one more text, not used
    const std::string sub = args.word();
    FunctionZone* zones = kontener->getFunctionZone();
    // The ident whose subscriber's partition flags follow the change; none
    // for a listing, a copy or a word not served.
    std::optional<int> changed;
    if (sub == "INSERT" && args.has(5)) {
        const int ident = args.number(1), mode = args.number(4);
        zones->zoneInsert(ident, args.text(2), args.text(3), mode);
        changed = ident;
    } else if (sub == "DELETE" && args.has(3)) {
        const int ident = args.number(1);
        if (args.text(2).str() == "-1")
            zones->zoneDelete(ident);
        else
            zones->zoneDelete(ident, args.text(2));
        changed = ident;
    } else if (sub == "UPDATE" && args.has(7)) {
        const int newIdent = args.number(1), oldIdent = args.number(2), mode = args.number(6);
        zones->zoneUpdate(newIdent, args.text(4), args.text(5), mode, oldIdent, args.text(3));
        changed = newIdent;
    } else if (sub == "SELECT" && args.has(3)) {
        zones->zoneSelect(args.number(1), args.text(2));
    } else if (sub == "COPY" && args.has(4)) {
        const int target = args.number(1), source = args.number(2);
        zones->zoneCopy(source, args.text(3), target);
    }
    if (changed)
        if (std::shared_ptr<TableSynoptic> model = kontener->getTableSynoptic()) model->updateZone(baza, *changed);
    sendData(std::string("#OK"), false);
}

void CClient::EDIT() {
    sendData(std::string("EDIT"), false);
    const ClientArgs args(*this);
    recData();  // one more text, not used
    if (!args.has(2)) return;
    const std::string word = args.word();
    if (word != "START" && word != "STOP") return;
    const int id = args.number(1);
    if (word == "STOP") {
        {
            std::lock_guard<ArrayList> hold(arraySub);
            const int at = isEditSub(id);
            if (at >= 0) arraySub.remove(at);
        }
        sendData(std::string("#OK"), false);
        return;
    }
    bool marked = false;
    {
        // The test and the mark are one step under the workstation list's
        // lock, so two connections never both get the mark.
        ArrayList* list = kontener->getArrayClient();
        std::lock_guard<ArrayList> hold(*list);
        if (kontener->isEditSub(id) < 0) {
            arraySub.add(markOf(id));
            marked = true;
        }
    }
    if (marked)
        sendData(std::string("#OK"), false);
    else
        sendData(std::string(id == kEmployees ? "EDIT_EMPLOYE" : "EDIT_SUB"), false);
}
