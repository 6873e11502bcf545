/*
 * Wraps one getTable call. The constructor runs it and marks an error result as failed, text and
 * integer read its cells, and the destructor frees the result, failed or not.
 */
#include "Function/QueryRows.h"

#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Integer.h"

QueryRows::QueryRows(DataBase* db, const SQLStatement& query) : db_(db) {
    db_->getTable(query, &r_);
    if (DataBase::isErrorResult(r_)) {
        failed_ = true;
        ZTPrintStream::println("query failed: %s: %s", query.render().cstr(), text(0, 1).cstr());
    }
}

QueryRows::~QueryRows() { db_->FreeTable(r_.result); }

ZTString QueryRows::text(int row, int col) const {
    if (!r_.result || row < 0 || row >= r_.nRow || col < 0 || col >= r_.nColumn) return ZTString("");
    // The first nColumn cells come before the data rows, so data row r starts at (r+1)*nColumn;
    // with nColumn 3, row 0, col 2 reads cell 5.
    const char* cell = r_.result[(row + 1) * r_.nColumn + col];
    return ZTString(cell ? cell : "");
}

bool QueryRows::integer(int row, int col, int* out) const {
    try {
        *out = Integer::parseInt(text(row, col));
        return true;
    } catch (const NumberFormatException&) {
        return false;
    }
}

ZTString QueryRows::toString() const {
    if (failed_) return ZTString("#PUSTO");
    return DataBase::toString(r_);
}
