#pragma once
// SQLStatement: one or more SQL statements with their bound values.
//
// Every value that reaches a statement from outside the server (receiver
// codes, accounts, texts) is bound as a parameter, never pasted into the
// text. A statement is still written down from its familiar printf-shaped
// template, e.g.
//
//   SQLStatement("SELECT text FROM KodyCID WHERE Q='%s' AND XYZ='%s';", {q, xyz})
//
// where each '%s' (a text, quotes included), '%d' (an integer written in
// quotes) and %d (a bare integer) becomes one "?" of the bound text. The
// template also gives render(): the statement with every value written in
// (texts between single quotes with inner quotes doubled, integers in
// decimal), exactly as the system's log and its tests expect to read it.
// render() is for reading only; the database runs sql()/params().
//
// A null text is bound and rendered as the empty text: the columns it goes
// to are NOT NULL, and a null text reads as empty everywhere else.
#include <string>
#include <vector>

#include "DataBase/DataBase.h"
#include "Util/ZTString.h"

class SQLStatement {
public:
    // One statement of the sequence.
    struct Part {
        std::string templ;         // the printf-shaped template
        std::string sql;           // the same with "?" for each value
        DataBase::Params params;   // the values, in order
        std::vector<bool> quoted;  // per value: written between quotes by render()
        bool mustChange = false;   // see changingARow()
    };

    // No statement at all (what the event kinds without such a query return).
    SQLStatement() = default;
    // One statement from its template and values. A template whose
    // conversions do not match the values (count, or a text for a %d)
    // raises OrvaException: that is a programming error, caught by tests.
    SQLStatement(const char* templ, DataBase::Params values);

    bool empty() const { return parts_.empty(); }
    size_t size() const { return parts_.size(); }
    const Part& part(size_t i) const { return parts_.at(i); }
    const std::vector<Part>& parts() const { return parts_; }

    // The SQL text with "?" and the bound values of a one-statement sequence.
    ZTString sql() const;
    const DataBase::Params& params() const;

    // Appends another statement (or sequence) to run after this one.
    SQLStatement& append(const SQLStatement& next);

    // Makes every statement of this one a change that must touch a row:
    // DataBase::insertSQL fails the whole sequence (and so rolls it back)
    // when one of them changes none. That is how a mark goes with the row
    // as it was read: when the row has changed meanwhile, nothing of the
    // sequence is stored.
    SQLStatement& changingARow();

    // Every statement with its values written in, the statements joined with
    // nothing between them; the empty text when there is none.
    ZTString render() const;

    // A text as an SQL string literal: between single quotes, each single
    // quote inside doubled.
    static std::string literal(const ZTString& text);

private:
    std::vector<Part> parts_;
};
