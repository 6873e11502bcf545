#pragma once
// One query's result table for the container's own reads, released when it
// goes out of scope. A failed query (the error-shaped result) reads as no
// row, so an error is never taken for data.
#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Util/ZTString.h"

class QueryRows {
public:
    QueryRows(DataBase* db, const SQLStatement& query) : db_(db) { db_->getTable(query, &r_); }
    QueryRows(DataBase* db, const char* query) : db_(db) { db_->getTable(ZTString(query), &r_); }
    ~QueryRows() { db_->FreeTable(r_.result); }
    QueryRows(const QueryRows&) = delete;
    QueryRows& operator=(const QueryRows&) = delete;

    bool failed() const { return DataBase::isErrorResult(r_); }
    int count() const { return failed() ? 0 : r_.nRow; }
    // The cell of a data row (0 the first); a null text for SQL NULL.
    ZTString cell(int row, int column) const { return ZTString(r_.result[(row + 1) * r_.nColumn + column]); }
    const DataBase::ResultStruct& result() const { return r_; }

private:
    DataBase* db_;
    DataBase::ResultStruct r_;
};
