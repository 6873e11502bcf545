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
