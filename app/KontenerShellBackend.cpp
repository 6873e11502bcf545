#include "app/KontenerShellBackend.h"

#include "DataBase/BackupArchive.h"
#include "IO/CTCP.h"
#include "app/Backup.h"
#include "app/CKontener.h"
#include "platform/Files.h"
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

bool KontenerShellBackend::checkRestore(const std::string& path, std::string* error) {
    std::string archive, keyPart, dbPart;
    return readWholeFile(path, &archive, error) &&
           splitBackupArchive(archive, Settings::get().keyDatabase, &keyPart, &dbPart, error);
}

void KontenerShellBackend::restore(const std::string& path) {
    std::string error;
    restoreInstallation(*kontener_->getBaza(), CKontener::pathExe.str(), path, Settings::get().keyDatabase,
                        &error);
}

int KontenerShellBackend::taskIconState() { return kontener_->getTaskIconState(); }

std::string KontenerShellBackend::serverAddress() {
    CTCP* listener = kontener_->getTCP();
    const std::string ip = listener ? listener->getIP(ZTString("")).str() : std::string("ERROR");
    return ip + " : " + std::to_string(kontener_->getTCPPort());
}

int KontenerShellBackend::connectedWorkstations() { return kontener_->getArrayClient()->size(); }

}  // namespace orva
