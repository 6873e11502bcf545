#pragma once
// The stand-in for a message box: a notice never waits for anybody. It goes
// to standard error and, once the program log has registered its sink, to
// the program log. Tests can capture the notices instead of printing them.
#include <string>
#include <utility>
#include <vector>

namespace orva {

struct NoticeRecord {
    std::string title;
    std::string text;
};

// Shows a notice (title and text are plain text, never a format).
void notice(const std::string& title, const std::string& text);

// The program log registers itself here; the sink receives one plain line.
using NoticeLogSink = void (*)(const std::string& line);
void setNoticeLogSink(NoticeLogSink sink);

// Test capture: while on, notices are also recorded; takeNotices empties the record.
void captureNotices(bool on);
std::vector<NoticeRecord> takeNotices();

}  // namespace orva
