#pragma once
// Runs one step of a sequence whose other steps must run whatever this one
// does: an exception it raises is logged as "<who> <step>: <message>" and
// goes no further.
#include <exception>

#include "IO/ZTPrintStream.h"
#include "Util/CException.h"

// True when the step ended normally, false when it raised.
template <class Step>
bool guarded(const char* who, const char* name, Step&& step) {
    try {
        step();
        return true;
    } catch (const CException& x) {
        ZTPrintStream::println("%s %s: %s", who, name, x.getMessage().cstr());
    } catch (const std::exception& x) {
        ZTPrintStream::println("%s %s: %s", who, name, x.what());
    } catch (...) {
        ZTPrintStream::println("%s %s: unknown exception", who, name);
    }
    return false;
}
