// orva-tray: the server's tray icon, menu and dialogs in a process of their
// own, started by the server when a display is set (app/TrayProcess.h).
//
//   orva-tray BASE_DIR SERVER_PID
//
// It reads the installation's settings and language file, and asks the
// server for everything through the control socket. It ends with the server
// (a signal when its parent dies, or nobody on the socket), on SIGTERM, and
// with its display: GTK ends the process when the display is lost, and only
// this process is lost with it. Exit codes: 0 ended with the server or by a
// signal, 1 no display (or lost), 2 wrong usage.
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "IO/CFile.h"
#include "Util/CException.h"
#include "app/MainLoop.h"
#include "app/RemoteShellBackend.h"
#include "app/Shell.h"
#include "app/gtk/GtkShell.h"
#include "platform/Settings.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orva-tray BASE_DIR SERVER_PID\n");
        return 2;
    }
    // Ends with the server even when the server is killed; a server that
    // ended before this line is seen through the parent's id.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != static_cast<pid_t>(std::atoi(argv[2]))) return 0;

    orva::Settings& settings = orva::Settings::get();
    settings.baseDir = argv[1];
    std::string error;
    if (!settings.load(orva::Settings::configPath(settings.baseDir), &error)) {
        std::fprintf(stderr, "orva-tray: %s\n", error.c_str());
        return 2;
    }
    try {
        CFile::decodeFile();
    } catch (const CException& e) {
        std::fprintf(stderr, "orva-tray: %s\n", e.getMessage().cstr());
        return 2;
    }

    orva::MainLoop::blockStopSignals();
    orva::MainLoop loop;
    orva::RemoteShellBackend backend(settings.controlSocketPath(), [&loop] { loop.end(0); });
    orva::Shell shell(backend);
    int gtkArgc = 1;
    char** gtkArgv = argv;
    if (!orva::GtkShell::openDisplay(&gtkArgc, &gtkArgv)) {
        std::fprintf(stderr, "orva-tray: no display\n");
        return 1;
    }
    orva::GtkShell tray(loop, shell);
    std::printf("Tray shown on %s\n", std::getenv("DISPLAY"));
    std::fflush(stdout);
    return tray.run();
}
