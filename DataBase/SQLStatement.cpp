/*
 * Turns a printf-shaped template into a statement with "?" placeholders and its values, kept as
 * one Part. append() chains Parts, and render() walks each Part's sql, putting the values back in
 * order. The constructor throws on any mismatch, so each Part holds exactly one value and one
 * quoted flag per "?" of its sql, which render() relies on.
 */
#include "DataBase/SQLStatement.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Util/CException.h"

namespace {

[[noreturn]] void badTemplate(const char* templ, const char* why) {
    throw OrvaException(__FILE__, __LINE__, ZTString::format("SQL template %s: %s", why, templ));
}

}  // namespace

SQLStatement::SQLStatement(const char* templ, DataBase::Params values) {
    Part p;
    p.templ = templ ? templ : "";
    size_t next = 0;
    const std::string& t = p.templ;
    p.sql.reserve(t.size());
    p.params.reserve(values.size());
    // Example: "WHERE Q='%s' AND N=%d" with {"a", 5} becomes sql "WHERE Q=? AND N=?" with quoted
    // {true, false}, and renders as "WHERE Q='a' AND N=5".
    for (size_t i = 0; i < t.size();) {
        // Plain text up to the next character that may begin a conversion
        // (or be refused) is taken whole.
        const size_t special = std::min(t.find_first_of("'%?", i), t.size());
        p.sql.append(t, i, special - i);
        i = special;
        if (i == t.size()) break;
        // '%s' and '%d': a value between quotes; %d: a bare integer.
        const bool quotedConv = t.compare(i, 4, "'%s'") == 0 || t.compare(i, 4, "'%d'") == 0;
        const bool bareInt = !quotedConv && t.compare(i, 2, "%d") == 0;
        if (!quotedConv && !bareInt) {
            if (t[i] == '%') badTemplate(templ, "unknown conversion");
            // A literal "?" would be taken as a placeholder by render() and by the database, so it
            // is refused; a lone quote is copied as plain text.
            if (t[i] == '?') badTemplate(templ, "a literal '?'");
            p.sql += t[i++];
            continue;
        }
        if (next >= values.size()) badTemplate(templ, "more conversions than values");
        DataBase::Param v = std::move(values[next++]);
        if (v.kind() == DataBase::Param::Blob) badTemplate(templ, "a blob given for a conversion");
        // In a quoted conversion, offset 2 holds its letter, 's' or 'd'.
        const bool isText = quotedConv && t[i + 2] == 's';
        if (isText) {
            if (v.kind() == DataBase::Param::Integer) badTemplate(templ, "integer given for a text");
            if (v.kind() == DataBase::Param::Null) v = DataBase::Param("");
        } else if (v.kind() != DataBase::Param::Integer) {
            badTemplate(templ, "text given for an integer");
        }
        p.params.push_back(std::move(v));
        p.quoted.push_back(quotedConv);
        p.sql += '?';
        i += quotedConv ? 4 : 2;
    }
    if (next != values.size()) badTemplate(templ, "more values than conversions");
    parts_.push_back(std::move(p));
}

// Only the first Part is used: sql() and params() serve one-statement sequences.
ZTString SQLStatement::sql() const { return parts_.empty() ? ZTString("") : ZTString(parts_.front().sql); }

const DataBase::Params& SQLStatement::params() const {
    static const DataBase::Params none;
    return parts_.empty() ? none : parts_.front().params;
}

SQLStatement& SQLStatement::append(const SQLStatement& next) {
    parts_.insert(parts_.end(), next.parts_.begin(), next.parts_.end());
    return *this;
}

SQLStatement& SQLStatement::changingARow() {
    // Only the Parts present now are marked; a statement appended later keeps mustChange false.
    for (Part& p : parts_) p.mustChange = true;
    return *this;
}

std::string SQLStatement::literal(const ZTString& text) {
    std::string out = "'";
    const char* s = text.cstr();
    // All length() bytes are walked and each quote is doubled: it's becomes 'it''s'.
    for (int i = 0; i < text.length(); ++i) {
        if (s[i] == '\'') out += '\'';
        out += s[i];
    }
    out += '\'';
    return out;
}

ZTString SQLStatement::render() const {
    std::string out;
    for (const Part& p : parts_) {
        size_t v = 0;
        for (char c : p.sql) {
            if (c != '?') {
                out += c;
                continue;
            }
            const DataBase::Param& param = p.params[v];
            if (param.kind() == DataBase::Param::Integer) {
                const std::string n = std::to_string(param.integer());
                // A '%d' value keeps its quotes, so 5 renders as '5'.
                out += p.quoted[v] ? "'" + n + "'" : n;
            } else {
                out += literal(param.text());
            }
            ++v;
        }
    }
    return ZTString(out);
}
