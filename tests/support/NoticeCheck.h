#pragma once
// REAL_TIME CHECK as a workstation makes it: "REAL_TIME", "CHECK", then
// "IDLE" (no notice) or the name and the kind text, each acknowledged, and
// the notice's text as a packed transfer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/WorkstationClient.h"

namespace orva::test {

struct CheckedNotice {
    std::string name, kind, text;
};

// Field n (from 0) of a record text "##v0||v1||...", "" past its last field.
inline std::string recordField(const std::string& text, int n) {
    size_t at = 2;
    for (int i = 0; i < n; ++i) {
        at = text.find("||", at);
        if (at == std::string::npos) return "";
        at += 2;
    }
    const size_t end = text.find("||", at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

inline std::optional<CheckedNotice> checkNotice(WorkstationClient& ws) {
    EXPECT_EQ(ws.request("REAL_TIME"), "REAL_TIME");
    const std::string name = ws.request("CHECK");
    if (name == "IDLE") return std::nullopt;
    ws.send("#OK");
    const std::string kind = ws.receiveAndAnswer("#OK");
    const std::vector<std::string> texts = ws.receivePacked();
    EXPECT_EQ(texts.size(), 1u);
    return CheckedNotice{name, kind, texts.empty() ? "" : texts[0]};
}

}  // namespace orva::test
