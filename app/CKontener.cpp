// Construction of the container, the database check, the run state kept in
// configuration row `server`, and the orderly stop.
#include "app/CKontener.h"

#include "Card/OrvaModem.h"
#include "TCP/DuvLink.h"
#include "TCP/ThreadDuv.h"

#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "DataBase/StartCheck.h"
#include "Event/systemEvent.h"
#include "Function/FunctionClock.h"
#include "Function/FunctionNote.h"
#include "Function/FunctionTest.h"
#include "Function/FunctionTimer.h"
#include "Function/FunctionZone.h"
#include "Function/TableEvent.h"
#include "IO/CFile.h"
#include "IO/RSA.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Date.h"
#include "Util/Integer.h"
#include "Util/ZTSystem.h"
#include "DataBase/QueryRows.h"
#include "platform/Exit.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

ZTString CKontener::pathExe(".");

namespace {

ZTString nowText() { return Date(Date::makeTimeNow()).toString(Date::YYYY_MM_DD_hh_mm_ss); }

// Stores a server event straight into Zdarzenie (no road, no broadcast, no
// register); a failure is logged.
void storeServerEvent(DataBase* db, systemEvent& event, const char* what) {
    const ZTString error = db->insertSQL(event.getSQL_Insert());
    if (error.length() > 0) ZTPrintStream::println("%s: the event was not stored: %s", what, error.cstr());
}

ArrayList* namedList(const char* name) {
    ArrayList* list = new ArrayList();
    list->setName(ZTString(name));
    return list;
}

}  // namespace

CKontener::CKontener(ZTString baseDirectory) {
    pathExe = baseDirectory;
    orva::Settings::get().baseDir = baseDirectory.str();
    CFile::decodeFile();

    arrayClient = namedList("arrayClient::CKontener");
    arrayDUVClient = namedList("arrayDUVClient::CKontener");
    arrayDUVObject = namedList("arrayDUVObject::CKontener");

    functionTimer = new FunctionTimer(1000, this);

    baza = new DataBase();
    // The key is passed on only: never shown, logged or printed.
    baza->Open(ZTString::format("%s/ORVA.db", pathExe.cstr()), ZTString(orva::Settings::get().keyDatabase));

    const int code = testDB();
    if (code != orva::StartCheckPass) {
        orva::notice(CFile::getText(506).str(),
                     ZTString::format("%s (%d) \n%s", CFile::getText(507).cstr(), code, CFile::getText(504).cstr())
                         .str());
        closeProgram(ZTString("SYSTEM"));
    }

    rsa = new RSA(256);
    ZTPrintStream::println("Heap: %d", ZTSystem::HeapUsage());

    // A picture device calling the answering modem is served inline on the
    // modem line's thread and stream; a line being stopped ends the call.
    OrvaModem::setCallSession([](CKontener* container, OrvaModem* line) {
        DuvSerialLink link(line->getStreamDataComm(), [line] { return line->isStopped(); });
        (new ThreadDuv(container, &link))->runProcess();  // frees itself
    });

    tableEvent = new TableEvent();
    functionZone = new FunctionZone(this, baza);
    functionTest = new FunctionTest(this, baza);
    functionNote = new FunctionNote(this, baza);
    functionClock = new FunctionClock(1000, this);
    functionClock->threadStart(false);
}

int CKontener::testDB() {
    std::string failedQuery;
    const int code = orva::checkDatabase(*baza, &failedQuery);
    if (code == orva::StartCheckQueryError || code == orva::StartCheckMissingTable) orva::notice("UWAGA", failedQuery);
    return code;
}

void CKontener::startProgram() {
    ZTString kindText, lifeSignText;
    bool found;
    {
        QueryRows row(baza, "SELECT kind, value FROM config WHERE name= 'server';");
        if (row.failed()) ORVA_THROW(OrvaException, "startProgram: row server cannot be read");
        found = row.size() > 0;
        if (found) {
            kindText = row.text(0, 0);
            lifeSignText = row.text(0, 1);
        }
    }

    if (found && Integer::parseInt(kindText) != 1) {
        systemEvent illegalClose(255);
        illegalClose.setIllegalClose(Date(lifeSignText));
        storeServerEvent(baza, illegalClose, "startProgram");
    }
    systemEvent start(255);
    start.setStart();
    storeServerEvent(baza, start, "startProgram");

    const ZTString now = nowText();
    ZTString error;
    if (found) {
        error = baza->insertSQL(SQLStatement("UPDATE config SET kind='%d', value='%s', ring='%s' WHERE name='server';",
                                             {-1, now, now}));
    } else {
        ZTPrintStream::println("startProgram: row server was missing; made it");
        error = baza->insertSQL(
            SQLStatement("INSERT INTO config (name, value, kind, ring) VALUES ('server', '%s', '%d', '%s');",
                         {now, -1, now}));
    }
    if (error.length() > 0) ZTPrintStream::println("startProgram: row server not stored: %s", error.cstr());
}

void CKontener::updateLifeTimeProgram(int kind) {
    const ZTString error = baza->insertSQL(
        SQLStatement("UPDATE config SET kind='%d', value='%s' WHERE name='server';", {kind, nowText()}));
    if (error.length() > 0) ZTPrintStream::println("updateLifeTimeProgram: %s", error.cstr());
}

void CKontener::stopReceiving() {}

void CKontener::closeProgram(ZTString who) {
    systemEvent close(255);
    close.setClose(who);
    // Taken for good: no other thread reaches the database again, so the
    // close event is the newest row and nothing is stored after it.
    baza->lock();
    storeServerEvent(baza, close, "closeProgram");
    updateLifeTimeProgram(1);
    baza->Close();
    orva::exitProcess(1);
}
