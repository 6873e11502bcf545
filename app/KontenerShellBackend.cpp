#include "app/KontenerShellBackend.h"

#include "IO/ZTPrintStream.h"
#include "IO/CTCP.h"
#include "app/CKontener.h"
#include "app/MainLoop.h"
#include "app/OperatorRow.h"
#include "platform/Settings.h"

namespace orva {

KontenerShellBackend::KontenerShellBackend(CKontener* kontener, MainLoop* loop)
    : DataBaseShellBackend(kontener->getBaza()), kontener_(kontener), loop_(loop) {}

bool KontenerShellBackend::stopping() const {
    return (loop_ && loop_->stopPending()) || kontener_->isStopping();
}

void KontenerShellBackend::closeProgram(const std::string& login) {
    // The close event names the login as the rows keep it, in the code page.
    std::string stored;
    if (!toCodePage(login, &stored)) stored = login;
    kontener_->closeProgram(ZTString(stored.c_str()));
}

bool KontenerShellBackend::backup(const std::string& path, std::string* error) {
    // Every orderly stop ends the backup the same way, at its next step.
    return backupInstallation(*kontener_->getBaza(), CKontener::pathExe.str(), path, error, [this] {
        if (loop_) loop_->runUrgent();
        return stopping();
    });
}

KontenerShellBackend::~KontenerShellBackend() { orva::discardRestore(checked_); }

void KontenerShellBackend::discardRestore() {
    orva::discardRestore(checked_);
    checked_ = CheckedRestore{};
    checkedPath_.clear();
}

bool KontenerShellBackend::checkRestore(const std::string& path, std::string* error) {
    discardRestore();
    checkedPath_.clear();
    if (!orva::checkRestore(CKontener::pathExe.str(), path, Settings::get().keyDatabase, &checked_, error))
        return false;
    checkedPath_ = path;
    return true;
}

bool KontenerShellBackend::restore(const std::string& path, std::string* text) {
    if (path != checkedPath_) {
        *text = "Restore of " + path + " refused: it was not the archive checked";
        ZTPrintStream::println("%s", text->c_str());
        return false;
    }
    // Receiving stops (each line finishing a begun acknowledgement, each
    // device its "#OK") before the database goes, so every acknowledged
    // alarm is in the restored file or in the one kept beside it; the
    // scheduler and the clock watchdog stop too, since the commit keeps the
    // database lock for good and a minute pass waiting for it would never
    // end. The control socket still runs, so the answer goes out.
    CKontener* kontener = kontener_;
    // The end of the process begins here, with exit code 1; a stop that
    // came first keeps its own (a stop signal's 0).
    const int code = loop_ && loop_->signalPending() ? 0 : 1;
    const RestoreOutcome outcome =
        commitRestore(*kontener->getBaza(), checked_, [kontener, code] { kontener->beginEnd(code); });
    checked_ = CheckedRestore{};
    checkedPath_.clear();
    *text = outcome.text;
    return outcome.inPlace;
}

// The rest of the end of the process, with the code its beginning chose:
// the listeners and the control socket; the database is already closed.
void KontenerShellBackend::endAfterRestore() { kontener_->endProcess(1); }

int KontenerShellBackend::taskIconState() { return kontener_->getTaskIconState(); }

std::string KontenerShellBackend::serverAddress() {
    CTCP* listener = kontener_->getTCP();
    const std::string ip = listener ? listener->getIP(ZTString("")).str() : std::string("ERROR");
    return ip + " : " + std::to_string(kontener_->getTCPPort());
}

int KontenerShellBackend::connectedWorkstations() { return kontener_->getArrayClient()->size(); }

}  // namespace orva
