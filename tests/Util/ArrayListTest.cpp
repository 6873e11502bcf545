/*
 * Checks ArrayList's position rules for add, remove, set and clear, and that set on an absent
 * element throws yet still releases the lock. It also checks that the list never deletes its
 * elements but copies C strings, and that add and remove from several threads keep it consistent.
 * contents reads a snapshot under the lock, so each check sees one state of the list.
 */
#include "Util/ArrayList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "Util/CException.h"

namespace {

// Only their addresses matter: they are distinct pointers to store, and X is never put in any
// list.
int A, B, C, P, X;

std::vector<void*> contents(ArrayList& l) {
    std::vector<void*> out;
    // Holding the lock across size and get keeps the snapshot whole while other threads change the
    // list.
    l.lock();
    for (int i = 0; i < l.size(); ++i) out.push_back(l.get(i));
    l.unlock();
    return out;
}

void fill(ArrayList& l, const std::vector<void*>& items) {
    for (void* p : items) l.add(p);
}

struct Case {
    const char* what;
    std::vector<void*> before;
    void (*op)(ArrayList&);
    std::vector<void*> after;
};

TEST(ArrayList, OperationsFollowTheirPositionRules) {
    // Index-based remove and set act on the first occurrence of the pointer at that index. On {A,
    // B, A}, remove(2) looks up A and drops index 0, and set(P, 2) leaves {B, A, P}.
    const Case cases[] = {
        {"add past the end appends", {&A, &B, &C}, [](ArrayList& l) { l.add(&P, 99); }, {&A, &B, &C, &P}},
        {"add at a negative index appends", {&A, &B}, [](ArrayList& l) { l.add(&P, -1); }, {&A, &B, &P}},
        {"add at size appends", {&A, &B}, [](ArrayList& l) { l.add(&P, 2); }, {&A, &B, &P}},
        {"add inside inserts before", {&A, &B}, [](ArrayList& l) { l.add(&P, 1); }, {&A, &P, &B}},
        {"remove(int) takes the first occurrence", {&A, &B, &A}, [](ArrayList& l) { l.remove(2); }, {&B, &A}},
        {"remove(int) of a single occurrence", {&A, &B, &C}, [](ArrayList& l) { l.remove(1); }, {&A, &C}},
        {"remove(void*) absent does nothing", {&A, &B}, [](ArrayList& l) { l.remove(static_cast<void*>(&X)); }, {&A, &B}},
        {"remove(void*) takes the first", {&A, &B, &A}, [](ArrayList& l) { l.remove(static_cast<void*>(&A)); }, {&B, &A}},
        {"set by pointer replaces in place", {&A, &B, &A}, [](ArrayList& l) { l.set(&C, static_cast<void*>(&B)); }, {&A, &C, &A}},
        {"set by pointer takes the first", {&A, &B, &A}, [](ArrayList& l) { l.set(&C, static_cast<void*>(&A)); }, {&C, &B, &A}},
        {"set by index", {&A, &B, &C}, [](ArrayList& l) { l.set(&P, 1); }, {&A, &P, &C}},
        {"set by index removes the earlier twin", {&A, &B, &A}, [](ArrayList& l) { l.set(&P, 2); }, {&B, &A, &P}},
        {"index outside changes nothing", {&A}, [](ArrayList& l) { l.remove(5); l.set(&P, -1); }, {&A}},
        {"clear empties", {&A, &B}, [](ArrayList& l) { l.clear(); }, {}},
    };
    // Each case starts from a fresh list.
    for (const Case& c : cases) {
        ArrayList l;
        fill(l, c.before);
        c.op(l);
        EXPECT_EQ(contents(l), c.after) << c.what;
    }
}

TEST(ArrayList, SetOfAnAbsentElementRaisesAndLeavesTheList) {
    ArrayList l;
    fill(l, {&A, &B, &A});
    try {
        l.set(&C, static_cast<void*>(&X));
        FAIL() << "no exception";
    } catch (ArrayListException& e) {
        EXPECT_STREQ(e.getMessage().cstr(), "nie znaleziono elementu w tablicy");
    }
    // The failed set leaves all three entries in place.
    EXPECT_EQ(contents(l), (std::vector<void*>{&A, &B, &A}));
    l.add(&C);  // the lock was released by the throw
    EXPECT_EQ(l.size(), 4);
    EXPECT_EQ(l.get(3), &C);
    // An index past the end reads as nullptr rather than throwing.
    EXPECT_EQ(l.get(4), nullptr);
}

TEST(ArrayList, NeverFreesItsElementsAndCopiesCStrings) {
    auto* owned = new std::vector<int>{1, 2, 3};
    const char* copy = nullptr;
    {
        ArrayList l;
        l.add(owned);
        l.add(owned);
        l.add("abc");
        // Adding a const char* stores a new copy of the text, not the literal's address, which is
        // why it is freed with delete[] below.
        copy = static_cast<const char*>(l.get(2));
    }
    // The vector that was added twice is untouched after the list is destroyed.
    EXPECT_EQ(*owned, (std::vector<int>{1, 2, 3}));
    EXPECT_STREQ(copy, "abc");
    delete owned;
    delete[] copy;
}

TEST(ArrayListThreaded, ConcurrentAddRemoveAndLockedLoops) {
    ArrayList l;
    l.setName(ZTString("test list"));
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<int>> items(kThreads, std::vector<int>(kEach));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread adds its own 2000 distinct addresses and then removes them all, so the list
        // must end empty.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) l.add(&items[t][i]);
            for (int i = 0; i < kEach; ++i) l.remove(static_cast<void*>(&items[t][i]));
        });
    }
    // A fifth thread only reads, making 200 passes, each under the lock.
    threads.emplace_back([&] {
        for (int k = 0; k < 200; ++k) {
            l.lock();
            int n = l.size();
            for (int i = 0; i < n; ++i) ASSERT_NE(l.get(i), nullptr);  // stable under the lock
            l.unlock();
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(l.size(), 0);
}

}  // namespace
