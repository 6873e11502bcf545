#pragma once
// FunctionNote: the operators' daily reminders (table Notatka). The
// scheduler asks it once a minute to send the reminders that are due to
// every workstation as one NOTE notice; each one sent moves on past the
// present moment, and a reminder goes once its last day has passed or once
// its next due moment lies past its last day.
//
// Selecting, moving on and deleting run under one hold of the database lock,
// so a reminder made due meanwhile is never moved on unsent; the notice
// goes out after the lock is released.
#include "DataBase/DataBase.h"
#include "Util/ZTString.h"

class CKontener;

class FunctionNote {
public:
    FunctionNote(CKontener* container, DataBase* database);
    virtual ~FunctionNote() = default;
    FunctionNote(const FunctionNote&) = delete;
    FunctionNote& operator=(const FunctionNote&) = delete;

    CKontener* getKontener() const { return kontener; }
    void setKontener(CKontener* container) { kontener = container; }
    DataBase* getBase() const { return baza; }
    void setBase(DataBase* database) { baza = database; }

    // The per-minute check.
    void checkNote();
    // The NOTE notice text of a result: "##" the thirteen columns of each
    // row "$$"; empty for no row.
    ZTString getRT(DataBase::ResultStruct* rows);

private:
    CKontener* kontener;
    DataBase* baza;
};
