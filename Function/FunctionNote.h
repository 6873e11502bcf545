#pragma once
// FunctionNote: the operators' daily reminders. The scheduler asks it once a
// minute to send the reminders that are due; it keeps the container and the
// database and starts nothing of its own.
class CKontener;
class DataBase;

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

private:
    CKontener* kontener;
    DataBase* baza;
};
