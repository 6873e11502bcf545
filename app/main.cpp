// Program entry of the server: one server per installation, the container
// with its start-up loaders, the scheduler, the two listeners with their
// accept threads, then the main thread's command loop until a stop signal
// or an orderly stop ends the process.
//
// Exit codes: 1 a second instance, a failed database check, an orderly stop
// or a restore; 2 a listener that could not be opened; 3 a start-up
// exception; 0 the loop ended by SIGTERM, SIGINT or SIGHUP. Only the orderly
// stop (orvactl exit, CLOSEDOWN) records a close event: every other end, a
// stop signal's included, leaves row `server` running, so the next start
// records an illegal close.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "IO/CTCP.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Function/FunctionTimer.h"
#include "app/AcceptThread.h"
#include "app/CKontener.h"
#include "app/ControlSocket.h"
#include "app/KontenerShellBackend.h"
#include "app/MainLoop.h"
#include "DataBase/BackupArchive.h"
#include "app/Startup.h"
#include "app/TrayProcess.h"
#include "app/Shell.h"
#include "app/WorkstationEntry.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Exit.h"
#include "platform/Memory.h"
#include "platform/Notice.h"
#include "platform/Quit.h"
#include "platform/Settings.h"

namespace {

// The port of the picture-device listener.
constexpr int kPictureDevicePort = 3010;

CKontener* g_kontener = nullptr;

// The stand-in for ExitProcess: once the container exists, its one end of
// the process (receiver lines and picture devices first, each finishing
// what it has begun; then the scheduler and the listeners; the database
// closed last); before that there is nothing to stop.
[[noreturn]] void endProcess(int code) {
    if (g_kontener) g_kontener->endProcess(code);
    orva::exitProcess(code);
}

[[noreturn]] void onTerminate() {
    ZTPrintStream::println("Nie udalo sie przechwycic wyjatku");
    orva::notice("Error Exception", "Unknown exception - terminate");
    std::abort();
}

// Opens a listener; a port that cannot be opened ends the program with 2.
CTCP* openListener(int port) {
    auto* listener = new CTCP();
    if (listener->InitSocket(port) == 0) {
        ZTPrintStream::println("Listener on port %d could not be opened", port);
        orva::clearQuit();
        endProcess(2);
    }
    return listener;
}

// The boxes of an accept thread that cannot be created; the Polish letters
// of the workstation's text were lost long ago and are shown as stored.
#define ORVA_RC "\xEF\xBF\xBD"
constexpr const char* kWorkstationThreadTitle = "ERROR";
constexpr const char* kWorkstationThreadText = "B" ORVA_RC ORVA_RC "d funkcji CreateThread().";
constexpr const char* kDeviceThreadTitle = "Error";
constexpr const char* kDeviceThreadText = "Error CreateThread().";
#undef ORVA_RC

void startServerThread(Thread* thread, const char* name, const char* title, const char* text) {
    g_kontener->stopAtEnd(thread, name);
    if (!thread->threadStart(false)) {
        orva::notice(title, text);
        endProcess(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A console or socket whose reader has gone must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Stop signals reach the main loop only, from the first moment: every
    // thread started from here on (the console's writer first) inherits the
    // mask, and a signal that comes during start-up waits for the loop.
    orva::MainLoop::blockStopSignals();
    orva::setMainThread();
    orva::Settings& settings = orva::Settings::get();
    // No thread waits for whoever reads the console, from the first text on
    // (the settings' own warnings included): the queue holds the default
    // until the settings are read.
    orva::startConsole(static_cast<size_t>(settings.limit("console_queue_bytes")));
    const std::string base = orva::chooseBaseDirectory(argc, argv);
    settings.baseDir = base;
    std::string error;
    if (!settings.load(orva::Settings::configPath(base), &error)) {
        orva::consolePrintf(orva::ConsoleStream::Err, "%s\n", error.c_str());
        orva::exitProcess(3);
    }
    // Before the threads that do the work start: only the console's writer
    // runs yet, and it allocates little.
    orva::limitAllocatorArenas(settings.limit("malloc_arenas"));
    orva::keepLargeBlocksApart();
    orva::setConsoleCapacity(static_cast<size_t>(settings.limit("console_queue_bytes")));

    orva::InstanceLock instance;
    switch (instance.acquire(settings.lockDirPath(), &error)) {
    case orva::InstanceLock::Busy:
        // Another server runs, or some other process holds the lock file:
        // one line names it, so that a start ending at once has its reason.
        orva::consolePrintf(orva::ConsoleStream::Err, "%s\n", error.c_str());
        orva::exitProcess(1);
    case orva::InstanceLock::Failed:
        orva::consolePrintf(orva::ConsoleStream::Err, "%s\n", error.c_str());
        orva::exitProcess(3);
    case orva::InstanceLock::Acquired:
        break;
    }
    orva::makeProgramLogFolder(base);  // the log itself says when it cannot write there
    // Scratch copies and checked restore files of a run that was killed hold
    // the whole database: only the holder of the lock may remove them.
    orva::removeLeftoverFiles(base);
    if (base != ".") ZTPrintStream::println("Startup %s", base.c_str());
    const unsigned long long descriptorLimit = orva::raiseDescriptorLimit();
    ZTPrintStream::println("Descriptor limit %llu", descriptorLimit);
    // The session places, the way in's set and the reserve share that limit:
    // places that do not fit are lowered now, before any thread reads them.
    const int64_t strangerHellos = Admission::fitSettings(static_cast<int64_t>(descriptorLimit));

    std::set_terminate(onTerminate);

    orva::MainLoop loop;
    try {
        ZTPrintStream::println("CKontener ");
        g_kontener = new CKontener(ZTString(base.c_str()));
        ZTPrintStream::println("startProgram");
        g_kontener->startProgram();
        ZTPrintStream::println("TCP");
        ZTPrintStream::println("onInitEvent");
        g_kontener->onInitEvent();
        ZTPrintStream::println("onTableSynoptic");
        g_kontener->onInitTableSynoptic();
        ZTPrintStream::println("onInitOrva");
        g_kontener->onInitOrva(nullptr);
        ZTPrintStream::println("startFunctionTimer");
        g_kontener->getFunctionTimer()->threadStart(false);

        CTCP* workstations = openListener(g_kontener->getTCPPort());
        g_kontener->setTCP(workstations);
        CKontener* k = g_kontener;
        // Both listeners' connections wait for their first frames in one set.
        auto* admission = new Admission(static_cast<int64_t>(descriptorLimit));
        const int workstationDoor = admission->addDoor(orva::workstationDoor(k, workstations));
        Admission::Door devicesDoor = orva::pictureDeviceDoor(k);
        devicesDoor.places->limitStrangers(strangerHellos);
        const int deviceDoor = admission->addDoor(std::move(devicesDoor));
        startServerThread(admission, "the way in of the listeners", kDeviceThreadTitle, kDeviceThreadText);
        startServerThread(AcceptThread::workstations(workstations,
                                                     [admission, workstationDoor](SOCKET s, sockaddr_in peer) {
                                                         admission->admit(workstationDoor, s, peer);
                                                         return true;
                                                     }),
                          "the workstation listener", kWorkstationThreadTitle, kWorkstationThreadText);
        CTCP* devices = openListener(kPictureDevicePort);
        startServerThread(AcceptThread::pictureDevices(devices,
                                                       [admission, deviceDoor](SOCKET s, sockaddr_in peer) {
                                                           admission->admit(deviceDoor, s, peer);
                                                           return true;
                                                       }),
                          "the picture-device listener", kDeviceThreadTitle, kDeviceThreadText);
        ZTPrintStream::println("Server ready: workstations on port %d, picture devices on port %d",
                               g_kontener->getTCPPort(), kPictureDevicePort);
    } catch (CException& e) {
        ErrorMessage::show(nullptr, e);
        endProcess(3);
    }

    // The shell: its actions run on this thread, posted by the control
    // socket or the tray.
    orva::KontenerShellBackend backend(g_kontener, &loop);
    orva::Shell shell(backend);
    orva::ControlSocket control(loop, shell);
    g_kontener->stopAtEnd(&control, "the control socket");
    control.start(settings.controlSocketPath(), instance);  // a failure is a notice: serve on without it
    // The tray in its own process: the desktop can come and go, the server stays.
    const char* display = std::getenv("DISPLAY");
    const std::string trayProgram = orva::TrayProcess::programBesideServer();
    orva::TrayProcess tray;
    if (display && *display && !trayProgram.empty()) tray.start(trayProgram, base);
    endProcess(loop.run());
}
