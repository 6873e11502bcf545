#pragma once
// QueryRows: the rows of one query of the supervision and synoptic code,
// released when it goes out of scope. A failed query (the error-shaped
// result) is never read as data: it counts as no rows, failed() says so, and
// the failure is logged with the statement.
#include "DataBase/DataBase.h"
#include "DataBase/SQLStatement.h"
#include "Util/ZTString.h"

class QueryRows {
public:
    QueryRows(DataBase* db, const SQLStatement& query);
    ~QueryRows();
    QueryRows(const QueryRows&) = delete;
    QueryRows& operator=(const QueryRows&) = delete;

    bool failed() const { return failed_; }
    int size() const { return failed_ ? 0 : r_.nRow; }
    // The cell of data row `row` (0-based) and column `col`; "" for NULL.
    ZTString text(int row, int col) const;
    // The cell as a decimal integer; false when it is none.
    bool integer(int row, int col, int* out) const;
    // The record text of the rows ("#PUSTO" when none or failed).
    ZTString toString() const;

private:
    DataBase* db_;
    DataBase::ResultStruct r_;
    bool failed_ = false;
};
