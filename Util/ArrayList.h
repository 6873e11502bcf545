#pragma once
// The one container of the system: an ordered list of untyped pointers,
// every operation under the list's own recursive Critical. The list never
// owns, copies or frees what its elements point to, and one pointer may
// stand in it more than once.
//
// A caller that needs a consistent view across several operations (the
// usual loop over size() and get()) takes lock() first and unlock() after;
// the operations inside re-enter the same lock.
#include <vector>

#include "Util/Critical.h"
#include "Util/ZTString.h"

class ArrayList {
public:
    ArrayList();
    virtual ~ArrayList();

    ArrayList(const ArrayList&) = delete;
    ArrayList& operator=(const ArrayList&) = delete;

    void lock();
    void unlock();
    bool isHeldByMe() const { return critical.isHeldByMe(); }

    // Appends p.
    void add(void* p);
    // Inserts p before the element at index; a negative index or one past
    // the end appends.
    void add(void* p, int index);
    // Appends a pointer to a new copy (new char[]) of the C string; the
    // caller frees it with delete[].
    void add(const char* text);

    // Removes the first occurrence of p; nothing when p is absent.
    void remove(void* p);
    // Takes the pointer at index and removes its first occurrence: the
    // element at index itself unless the same pointer stands earlier.
    // An index outside the list changes nothing.
    void remove(int index);

    int size();
    // The pointer at index; a null pointer for an index outside the list.
    void* get(int index);

    // Replaces the first occurrence of oldP by newP at the same position;
    // raises ArrayListException "nie znaleziono elementu w tablicy" and
    // changes nothing when oldP is absent.
    void set(void* newP, void* oldP);
    // Removes the first occurrence of the pointer at index and inserts p at
    // index. An index outside the list changes nothing.
    void set(void* p, int index);

    // Empties the list; the elements are not freed.
    void clear();
    void setName(ZTString name);

private:
    std::vector<void*> list;
    Critical critical;
};
