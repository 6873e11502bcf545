#pragma once
// QueryRows: the rows of one query, released when it goes out of scope. A
// failed query (the error-shaped result) is never read as data: it counts as
// no rows, failed() says so, and the failure is logged with the statement.
// Queries that bind a secret (a password) use the form with parameters,
// whose log lines show the statement with its "?" and never the values.
#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Util/ZTString.h"

class QueryRows {
public:
    QueryRows(DataBase* db, const SQLStatement& query);
    QueryRows(DataBase* db, const char* sql);
    QueryRows(DataBase* db, const char* sql, const DataBase::Params& params);
    ~QueryRows();
    QueryRows(const QueryRows&) = delete;
    QueryRows& operator=(const QueryRows&) = delete;

    bool failed() const { return failed_; }
    int size() const { return failed_ ? 0 : r_.nRow; }
    // The cell of data row `row` (0-based) and column `col`; "" for NULL.
    ZTString text(int row, int col) const;
    // The cell as a decimal integer; false when it is none (or, for an
    // int, when it does not fit one: a rowid needs the 64-bit form).
    bool integer(int row, int col, int* out) const;
    bool integer(int row, int col, int64_t* out) const;
    // The record text of the rows ("#PUSTO" when none or failed).
    ZTString toString() const;
    const DataBase::ResultStruct& result() const { return r_; }

private:
    void checkFailure(const ZTString& shown);

    DataBase* db_;
    DataBase::ResultStruct r_;
    bool failed_ = false;
};
