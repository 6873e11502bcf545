#pragma once
// The shell's view of the running server: status values, the operator
// check, the orderly stop, and the backup and restore of the installation
// in the base directory.
#include "app/Backup.h"
#include "app/DataBaseShellBackend.h"

class CKontener;

namespace orva {

class MainLoop;

class KontenerShellBackend : public DataBaseShellBackend {
public:
    // `loop`, the main thread's, tells a backup under way that the server is
    // to stop, and runs an exit check asked for meanwhile between its steps.
    explicit KontenerShellBackend(CKontener* kontener, MainLoop* loop = nullptr);
    ~KontenerShellBackend() override;

    void closeProgram(const std::string& login) override;
    bool backup(const std::string& path, std::string* error) override;
    bool checkRestore(const std::string& path, std::string* error) override;
    bool restore(const std::string& path, std::string* text) override;
    void discardRestore() override;
    void endAfterRestore() override;
    int taskIconState() override;
    bool ending() const override { return stopping(); }

protected:
    std::string serverAddress() override;
    int connectedWorkstations() override;

private:
    // Whether a stop signal or a stop command waits, or the end of the
    // process has begun (a workstation's CLOSEDOWN).
    bool stopping() const;

    CKontener* kontener_;
    MainLoop* loop_;
    // The archive checked last, waiting to be restored.
    std::string checkedPath_;
    CheckedRestore checked_;
};

}  // namespace orva
