// The database commands of a workstation connection: operator SQL (SELECT,
// INSERT, UPDATE, DELETE), blobs in and out, and the server's clock.
//
// Every statement runs through OperatorSql, which holds the database lock
// for the statement and whatever the reply needs and releases it before a
// single byte goes to the workstation: a slow or stalled workstation never
// holds up the alarms that other threads store.
//
// The connection's trace is the console only (never the program log, which
// keeps one audit line per command and no statement text).
#include <cstdint>
#include <cstring>
#include <string>

#include "IO/PrintStream.h"
#include "TCP/CClient.h"
#include "TCP/ClientLimits.h"
#include "TCP/OperatorSql.h"
#include "Util/ByteArray.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kUnnormal = CTCP::kUnnormalText;

// Console only; it keeps no state a second thread could change.
PrintStream& trace() {
    static PrintStream stream(ZTString("CClient"));
    return stream;
}

void putLittleEndian(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void traceTransfer(int64_t bytes, int64_t startMs) {
    trace().println("Przesylanie pliku: %d bajtow w %d ms\n", static_cast<int>(bytes),
                    static_cast<int>(orva::Clock::ticksMs() - startMs));
}

}  // namespace

void CClient::SELECT() {
    sendData(std::string("SELECT"), false);
    const std::string query = recData();
    trace().println("%s", query.c_str());
    OperatorSql::Outcome out = OperatorSql(getBaza(), getLogin().str()).select(query);
    DataBase::ResultStruct table = out.table();
    trace().println("SELECT Wyniki: %d", table.nRow);
    sendPacked(table);
}

void CClient::INSERT() {
    sendData(std::string("INSERT"), false);
    const std::string text = recPacked().str();
    const bool withRow = recData() == "#RES";
    std::string table, rowQuery;
    if (withRow) {
        sendData(std::string("#OK"), false);
        table = recData();
        sendData(std::string("#OK"), false);
        rowQuery = recData();
    }
    OperatorSql sql(getBaza(), getLogin().str());
    if (!withRow) {
        const OperatorSql::Outcome out = sql.execute("INSERT", text, true);
        sendData(out.ok() ? std::string("#OK") : out.errorText(), false);
        return;
    }
    // The row is read under the same hold of the lock as the insert and
    // sent after it is released.
    OperatorSql::Outcome out = sql.insertReturning("INSERT", text, table, rowQuery, true, false);
    if (!out.statementsRan)
        sendData(out.errorText(), false);
    else
        sendPacked(out.table());
}

void CClient::UPDATE() {
    sendData(std::string("UPDATE"), false);
    const std::string text = recData();
    const OperatorSql::Outcome out = OperatorSql(getBaza(), getLogin().str()).execute("UPDATE", text, true);
    sendData(out.ok() ? std::string("#OK") : out.errorText(), false);
}

void CClient::DELETE_() {
    sendData(std::string("DELETE"), false);
    const std::string text = recData();
    const OperatorSql::Outcome out = OperatorSql(getBaza(), getLogin().str()).execute("DELETE", text, false);
    sendData(out.ok() ? std::string("#OK") : out.errorText(), false);
}

void CClient::SELECT_FILE() {
    sendData(std::string("SELECTFILE"), false);
    const std::string query = recData();
    if (query.empty()) return;
    // A refused or failed query sends the record of no row: the dialogue has
    // no error path (the audit line tells them apart).
    const OperatorSql::Outcome out = OperatorSql(getBaza(), getLogin().str()).selectBlob(query);
    const int64_t start = orva::Clock::ticksMs();
    sendData(std::string("1"), true);
    std::string record;
    putLittleEndian(&record, 1);
    putLittleEndian(&record, static_cast<uint32_t>(out.blob.size()));
    record += out.blob;
    ByteArray bytes(static_cast<int>(record.size()));
    bytes.setBytes(record.data(), 0, 0, static_cast<int>(record.size()));
    sendByteBlob(&bytes);
    sendData(std::string("#OK"), false);
    traceTransfer(static_cast<int64_t>(out.blob.size()), start);
}

void CClient::INSERT_FILE() {
    sendData(std::string("INSERTFILE"), false);
    const int64_t count = Integer::parseInt(recStringData());
    const int64_t maxUpload = orva::client::maxUploadBytes();
    if (count < 0 || count > maxUpload) ORVA_THROW(ClientException, kUnnormal);
    sendData(std::string("#OK"), false);
    const std::string statement = recData();
    sendData(std::string("#OK"), false);

    const int64_t start = orva::Clock::ticksMs();
    const std::string buffer = recPieces(-1, count);
    traceTransfer(count, start);
    recData();  // the closing text
    const OperatorSql::Outcome out = OperatorSql(getBaza(), getLogin().str()).insertBlob(statement, buffer);
    sendData(out.ok() ? std::string("#OK") : out.errorText(), false);
}

void CClient::SYSTEMTIME() {
    sendData(Date(ZTString("now")).toString(Date::YYYY_MM_DD_hh_mm_ss).str(), true);
}
