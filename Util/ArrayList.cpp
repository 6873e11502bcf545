/*
 * Wraps a vector of pointers behind a recursive Critical. Every operation holds the lock for its
 * whole run, and operations that call others (remove and set by index, add of a text) re-enter it.
 * Lookups by pointer act on the first occurrence. An index outside the list changes nothing, while
 * set by pointer throws on a missing element.
 */
#include "Util/ArrayList.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Util/CException.h"

namespace {

// Scoped hold of a Critical, so an exception leaves the list unlocked.
class Hold {
public:
    // The lock is released in the destructor, so the exception thrown by set still leaves the list
    // unlocked.
    explicit Hold(Critical& c) : c_(c) { c_.lock(); }
    ~Hold() { c_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Critical& c_;
};

}  // namespace

ArrayList::ArrayList() : critical(ZTString("mutext ArrayList")) {}

ArrayList::~ArrayList() {
    // Clearing under the lock waits for any thread that is in the middle of an operation.
    Hold h(critical);
    list.clear();
}

void ArrayList::lock() { critical.lock(); }

void ArrayList::unlock() { critical.unlock(); }

void ArrayList::add(void* p) {
    Hold h(critical);
    list.push_back(p);
}

void ArrayList::add(void* p, int index) {
    Hold h(critical);
    // In a list of three, index 3 or -1 appends, and index 1 inserts before the second element.
    if (index < 0 || index >= static_cast<int>(list.size())) {
        list.push_back(p);
    } else {
        list.insert(list.begin() + index, p);
    }
}

void ArrayList::add(const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    // Copies n+1 bytes so the terminator comes along; a null text is stored as an empty string.
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    add(static_cast<void*>(copy));
}

void ArrayList::remove(void* p) {
    Hold h(critical);
    auto it = std::find(list.begin(), list.end(), p);
    if (it != list.end()) list.erase(it);
}

void ArrayList::remove(int index) {
    Hold h(critical);
    if (index < 0 || index >= static_cast<int>(list.size())) return;
    // Removal is by value. With [a, b, a], remove(2) takes a and erases index 0, which leaves [b,
    // a].
    remove(list[static_cast<size_t>(index)]);
}

int ArrayList::size() {
    Hold h(critical);
    return static_cast<int>(list.size());
}

void* ArrayList::get(int index) {
    Hold h(critical);
    if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
    return list[static_cast<size_t>(index)];
}

void ArrayList::set(void* newP, void* oldP) {
    Hold h(critical);
    auto it = std::find(list.begin(), list.end(), oldP);
    if (it == list.end()) {
        throw ArrayListException(__FILE__, __LINE__, "nie znaleziono elementu w tablicy");
    }
    *it = newP;
}

void ArrayList::set(void* p, int index) {
    Hold h(critical);
    if (index < 0 || index >= static_cast<int>(list.size())) return;
    // With [a, b, a], set(p, 2) first removes index 0, giving [b, a]. Index 2 is then past the
    // end, so p is appended: [b, a, p].
    remove(list[static_cast<size_t>(index)]);
    add(p, index);
}

void ArrayList::clear() {
    Hold h(critical);
    list.clear();
}

void ArrayList::setName(ZTString name) { critical.setName(name); }
