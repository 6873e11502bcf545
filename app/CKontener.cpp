// Construction of the container, the database check, the run state kept in
// configuration row `server`, and the orderly stop.
#include "app/CKontener.h"

#include "Card/OrvaModem.h"
#include "Card/OrvaSystem.h"
#include "TCP/DuvLink.h"
#include "TCP/ThreadDuv.h"
#include "Util/Thread.h"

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
#include "Util/StopBound.h"
#include "Util/ZTSystem.h"
#include "DataBase/QueryRows.h"
#include "platform/Exit.h"
#include "platform/Notice.h"
#include "platform/Settings.h"

#include <chrono>
#include <exception>
#include <thread>

ZTString CKontener::pathExe(".");

namespace {

// How long the end of the process waits for the picture-device connections
// and for each of the scheduler and the listeners before it logs an overrun
// (the wait goes on). A receiver line's stop waits as long, which is longer
// than an acknowledgement; the bound on each wait of the end is never
// shorter (platform/Settings.h).
using orva::kStopGraceMs;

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

    lastRunInOrder = !found || Integer::parseInt(kindText) == 1;
    if (!lastRunInOrder) {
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

void CKontener::closeProgram(ZTString who) {
    endProcess(1, [this, who](DataBase&) {
        // Under the database lock taken for good: the close event is the
        // newest row, and nothing is stored after it.
        systemEvent close(255);
        close.setClose(who);
        storeServerEvent(baza, close, "closeProgram");
        updateLifeTimeProgram(1);
    });
}

void CKontener::stopReceivers() {
    std::lock_guard<std::mutex> once(receiversStop);
    if (receiversStopped) return;
    stopping.store(true, std::memory_order_release);
    // An operator's statement would keep everything that waits for the
    // database lock (a line's report, the scheduler, the last writes)
    // waiting up to its limit.
    if (baza) baza->endOperatorStatements();
    ZTPrintStream::println("Stop: receiver lines and picture devices");
    // The lines and the connections are signalled before either is waited
    // for: a line finishing an acknowledgement and a device getting its
    // "#OK" take their grace side by side.
    if (arrayDUVClient) ThreadDuv::signalStop(this);
    if (OrvaSystem* registry = getOrvaSystem()) registry->stopLines();
    ThreadDuv::waitForSessions(kStopGraceMs);
    receiversStopped = true;
}

void CKontener::stopReceiversAndTimers() {
    stopReceivers();
    std::lock_guard<std::mutex> once(timersStop);
    if (timersStopped) return;
    ZTPrintStream::println("Stop: scheduler and clock watchdog");
    stopAll({{functionTimer, "the scheduler"}, {functionClock, "the clock watchdog"}});
    timersStopped = true;
}

int CKontener::beginEnd(int code) {
    code = StopBound::arm(code);
    stopReceiversAndTimers();
    return code;
}

void CKontener::stopAtEnd(Thread* thread, std::string name) {
    std::lock_guard<std::mutex> g(endThreadsGuard);
    endThreads.push_back({thread, std::move(name)});
}

void CKontener::stopAll(const std::vector<NamedThread>& threads) {
    for (const NamedThread& t : threads)
        if (t.thread) t.thread->requestStop();
    for (const NamedThread& t : threads) {
        if (!t.thread) continue;
        StopBound::Wait bound(t.name);
        t.thread->threadStop(kStopGraceMs / 1000);
    }
}

void CKontener::endProcess(int code, const std::function<void(DataBase&)>& lastWrites) {
    // One thread ends the process; any other that gets here waits for it,
    // and the one that does, should it get here again, ends at once.
    std::thread::id none;
    if (!endingThread.compare_exchange_strong(none, std::this_thread::get_id())) {
        if (none == std::this_thread::get_id()) orva::exitProcess(code);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until the process is gone
    }
    code = beginEnd(code);
    std::vector<NamedThread> rest;
    {
        std::lock_guard<std::mutex> g(endThreadsGuard);
        rest = endThreads;
    }
    ZTPrintStream::println("Stop: listeners");
    stopAll(rest);
    // A thread stuck inside the database must not keep the process alive:
    // the wait for its lock is bounded, and its open transaction is rolled
    // back from the journal at the next open.
    if (baza) {
        const int64_t waitMs = orva::Settings::get().timingMs("exit_db_wait");
        if (baza->tryLockFor(waitMs)) {
            try {
                if (lastWrites) lastWrites(*baza);
            } catch (CException& e) {
                ZTPrintStream::println("Stop: the last writes failed: %s", e.getMessage().cstr());
            } catch (std::exception& e) {
                ZTPrintStream::println("Stop: the last writes failed: %s", e.what());
            }
            baza->Close();
        } else {
            ZTPrintStream::println("Stop: the database lock was not free within %lld ms; the database is left as it is",
                                   static_cast<long long>(waitMs));
        }
    }
    // The sessions that ended themselves (their objects gone) left their
    // threads to be joined by someone: nobody starts another now.
    Thread::joinEnded(true);
    orva::exitProcess(code);
}
