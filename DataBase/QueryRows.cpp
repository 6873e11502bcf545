/*
 * Runs the query through DataBase::getTable at construction, marks and logs an error-shaped
 * result, and frees the table in the destructor. The accessors read cells through
 * DataBase::cellText.
 */
#include "DataBase/QueryRows.h"

#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "Util/Integer.h"

QueryRows::QueryRows(DataBase* db, const SQLStatement& query) : db_(db) {
    db_->getTable(query, &r_);
    checkFailure(query.render());
}

QueryRows::QueryRows(DataBase* db, const char* sql) : db_(db) {
    db_->getTable(ZTString(sql), &r_);
    checkFailure(ZTString(sql));
}

QueryRows::QueryRows(DataBase* db, const char* sql, const DataBase::Params& params) : db_(db) {
    db_->getTable(ZTString(sql), params, &r_);
    // Only the template with its "?" is logged here, so the bound values stay out of the log.
    checkFailure(ZTString(sql));
}

void QueryRows::checkFailure(const ZTString& shown) {
    if (!DataBase::isErrorResult(r_)) return;
    failed_ = true;
    // Cell (0,1) of the error-shaped result is logged next to the statement.
    ZTPrintStream::println("query failed: %s: %s", shown.cstr(), text(0, 1).cstr());
}

QueryRows::~QueryRows() { db_->FreeTable(r_.result); }

ZTString QueryRows::text(int row, int col) const { return DataBase::cellText(r_, row, col); }

bool QueryRows::integer(int row, int col, int* out) const {
    try {
        *out = Integer::parseInt(text(row, col));
        return true;
    } catch (const NumberFormatException&) {
        return false;
    }
}

bool QueryRows::integer(int row, int col, int64_t* out) const {
    try {
        *out = Integer::parseLong(text(row, col));
        return true;
    } catch (const NumberFormatException&) {
        return false;
    }
}

ZTString QueryRows::toString() const {
    if (failed_) return ZTString("#PUSTO");
    return DataBase::toString(r_);
}
