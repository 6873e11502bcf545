#pragma once
// The shell's view of the running server: status values, the operator
// check, the orderly stop, and the backup and restore of the installation
// in the base directory.
#include <functional>

#include "app/Backup.h"
#include "app/DataBaseShellBackend.h"

class CKontener;

namespace orva {

class KontenerShellBackend : public DataBaseShellBackend {
public:
    // `stopPending` tells a backup under way that the server is to stop.
    explicit KontenerShellBackend(CKontener* kontener, std::function<bool()> stopPending = {});
    ~KontenerShellBackend() override;

    void closeProgram(const std::string& login) override;
    bool backup(const std::string& path, std::string* error) override;
    bool checkRestore(const std::string& path, std::string* error) override;
    bool restore(const std::string& path, std::string* text) override;
    void discardRestore() override;
    void endAfterRestore() override;
    int taskIconState() override;

protected:
    std::string serverAddress() override;
    int connectedWorkstations() override;

private:
    CKontener* kontener_;
    std::function<bool()> stopPending_;
    // The archive checked last, waiting to be restored.
    std::string checkedPath_;
    CheckedRestore checked_;
};

}  // namespace orva
