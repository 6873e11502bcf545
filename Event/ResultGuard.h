#pragma once
// ResultGuard: frees a result table of DataBase::getTable when it goes out of
// scope, so that a lookup whose result cannot be applied (a cell that is no
// number raises) does not leak its table.
#include "DataBase/DataBase.h"

namespace orva {

class ResultGuard {
public:
    ResultGuard(DataBase* db, DataBase::ResultStruct result) : db_(db), result_(result) {}
    ~ResultGuard() {
        if (db_) db_->FreeTable(result_.result);
    }
    ResultGuard(const ResultGuard&) = delete;
    ResultGuard& operator=(const ResultGuard&) = delete;

    const DataBase::ResultStruct& get() const { return result_; }

private:
    DataBase* db_;
    DataBase::ResultStruct result_;
};

}  // namespace orva
