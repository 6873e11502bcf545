#pragma once
// FunctionTest: the supervision of periodic test transmissions.
//
// For now only the entry the event road calls; the test windows come with
// the supervision itself.
class CKontener;
class DataBase;
class Event;

class FunctionTest {
public:
    FunctionTest(CKontener* kontener, DataBase* db);
    virtual ~FunctionTest();
    FunctionTest(const FunctionTest&) = delete;
    FunctionTest& operator=(const FunctionTest&) = delete;

    // Every stored event passes here: a test transmission ends its window.
    void onUpdateState(Event* e);

private:
    CKontener* kontener;
    DataBase* baza;
};
