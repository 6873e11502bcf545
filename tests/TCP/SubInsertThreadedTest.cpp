// Two workstations adding subscribers at the same moment: each must be told
// of, mark and record the subscriber its own statement added, never the
// other's.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TCP/CClient.h"
#include "support/WorkstationSession.h"

using orva::test::WorkstationClient;

namespace {

class SubInsertThreaded : public orva::test::WorkstationSessionTest {};

// The id and the name of a record text "##id||number||...||imie||...".
std::pair<std::string, std::string> idAndName(const std::string& row) {
    // Field splitting starts at 2 to skip the "##" and keeps only text followed by "||". For
    // "##7||101||x||y||z||oper1-0||", fields[0] is "7" and fields[5] is "oper1-0".
    std::vector<std::string> fields;
    for (size_t at = 2; at < row.size();) {
        const size_t end = row.find("||", at);
        if (end == std::string::npos) break;
        fields.push_back(row.substr(at, end - at));
        at = end + 2;
    }
    // Too few fields give empty strings, which the assertion on the id then rejects.
    return {fields.size() > 0 ? fields[0] : "", fields.size() > 5 ? fields[5] : ""};
}

TEST_F(SubInsertThreaded, TwoConnectionsInsertingAtOnceEachAnnounceTheirOwnId) {
    constexpr int kRounds = 15;
    const std::vector<std::pair<std::string, std::string>> operators = {{"oper1", "secret"}, {"oper2", "pass2"}};
    std::vector<WorkstationClient*> stations;
    for (const auto& [login, password] : operators) {
        stations.push_back(&client());
        ASSERT_EQ(stations.back()->open(login, password), "#OK");
    }
    // One reply vector per station, written only by that station's thread.
    std::vector<std::vector<std::string>> replies(operators.size());
    std::vector<std::thread> threads;
    for (size_t w = 0; w < stations.size(); ++w) {
        // w is captured by value, so each thread keeps its own index.
        threads.emplace_back([&, w] {
            WorkstationClient& ws = *stations[w];
            try {
                for (int i = 0; i < kRounds; ++i) {
                    ws.request("SUB");
                    ws.request("INSERT");
                    // Numbers never overlap between stations: station 0 uses 1..15 and station 1
                    // uses 101..115 (w=1, i=4 gives 105). Names look like "oper2-4".
                    ws.sendUpload("INSERT INTO Abonent (number, imie) VALUES (" + std::to_string(100 * w + i + 1) +
                                  ", '" + operators[w].first + "-" + std::to_string(i) + "');");
                    ws.send("$$");
                    const std::vector<std::string> pages = ws.receivePacked();
                    // Only the first page is kept. An empty reply becomes "" so the round count
                    // still matches.
                    replies[w].push_back(pages.empty() ? "" : pages[0]);
                }
            } catch (const WorkstationClient::Error& e) {
                // A failure here ends only this station's rounds; the size check below then
                // reports it.
                ADD_FAILURE() << operators[w].first << ": " << e.what();
            }
        });
    }
    // Every thread must end before the checks, since each one appends to its own reply vector
    // without a lock.
    for (std::thread& t : threads) t.join();

    std::set<std::string> ids;
    for (size_t w = 0; w < operators.size(); ++w) {
        ASSERT_EQ(replies[w].size(), static_cast<size_t>(kRounds));
        for (int i = 0; i < kRounds; ++i) {
            const auto [id, name] = idAndName(replies[w][i]);
            ASSERT_FALSE(id.empty() || id == "SQLITE3_ERROR") << replies[w][i];
            EXPECT_EQ(name, operators[w].first + "-" + std::to_string(i)) << replies[w][i];
            EXPECT_EQ(cell(("SELECT imie FROM Abonent WHERE abonent_id=" + id + ";").c_str()), name);
            // Recorded for its own operator, once.
            EXPECT_EQ(cell(("SELECT group_concat(kto) FROM Zdarzenie WHERE kind=8 AND abonent_id=" + id + ";").c_str()),
                      operators[w].first);
            // Marked by its own operator's connection.
            {
                ArrayList* list = k->getArrayClient();
                // The list stays locked while the index from isEditSub is used, so it cannot shift
                // in between.
                std::lock_guard<ArrayList> hold(*list);
                const int at = k->isEditSub(std::stoi(id));
                // A negative index means no connection marks this subscriber.
                ASSERT_GE(at, 0);
                EXPECT_EQ(static_cast<CClient*>(list->get(at))->getLogin().str(), operators[w].first);
            }
            ids.insert(id);
        }
    }
    // The set drops duplicates, so 30 entries show that no id was announced twice.
    EXPECT_EQ(ids.size(), operators.size() * kRounds);
}

}  // namespace
