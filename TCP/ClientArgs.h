#pragma once
// An argument list as the command handlers read it (CClient::recStringArgs):
// the texts that came, owned, and the count the workstation announced.
#include <memory>
#include <string>
#include <vector>

#include "TCP/CClient.h"
#include "Util/Integer.h"
#include "Util/ZTString.h"

struct ClientArgs {
    // Null when no texts came.
    std::unique_ptr<ZTString[]> texts;
    // As announced: 0 or below when no texts came.
    int count = 0;
    // For each text, whether its frame went on past a zero byte.
    std::vector<bool> cutAtZero;

    explicit ClientArgs(CClient& client) {
        ZTString* read = nullptr;
        count = client.recStringArgs(&read, &cutAtZero);
        texts.reset(read);
    }
    bool has(int n) const { return count >= n; }
    std::string word() const { return count > 0 ? texts[0].str() : std::string(); }
    const ZTString& text(int i) const { return texts[i]; }
    int number(int i) const { return Integer::parseInt(texts[i]); }
};
