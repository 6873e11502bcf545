#include "app/KontenerShellBackend.h"

#include "IO/ZTPrintStream.h"
#include "IO/CTCP.h"
#include "app/CKontener.h"
#include "platform/Settings.h"

namespace orva {

KontenerShellBackend::KontenerShellBackend(CKontener* kontener)
    : DataBaseShellBackend(kontener->getBaza()), kontener_(kontener) {}

void KontenerShellBackend::closeProgram(const std::string& login) {
    kontener_->closeProgram(ZTString(login.c_str()));
}

bool KontenerShellBackend::backup(const std::string& path, std::string* error) {
    return backupInstallation(*kontener_->getBaza(), CKontener::pathExe.str(), path, error);
}

KontenerShellBackend::~KontenerShellBackend() { discardRestore(checked_); }

bool KontenerShellBackend::checkRestore(const std::string& path, std::string* error) {
    discardRestore(checked_);
    checked_ = CheckedRestore{};
    checkedPath_.clear();
    if (!orva::checkRestore(CKontener::pathExe.str(), path, Settings::get().keyDatabase, &checked_, error))
        return false;
    checkedPath_ = path;
    return true;
}

void KontenerShellBackend::restore(const std::string& path) {
    if (path != checkedPath_) {
        ZTPrintStream::println("Restore of %s refused: it was not the archive checked", path.c_str());
        return;
    }
    // The files are replaced as the last write of the end of the process:
    // after the lines, the devices, the scheduler and the listeners stopped.
    kontener_->endProcess(1, [this](DataBase& db) { commitRestore(db, checked_); });
}

int KontenerShellBackend::taskIconState() { return kontener_->getTaskIconState(); }

std::string KontenerShellBackend::serverAddress() {
    CTCP* listener = kontener_->getTCP();
    const std::string ip = listener ? listener->getIP(ZTString("")).str() : std::string("ERROR");
    return ip + " : " + std::to_string(kontener_->getTCPPort());
}

int KontenerShellBackend::connectedWorkstations() { return kontener_->getArrayClient()->size(); }

}  // namespace orva
