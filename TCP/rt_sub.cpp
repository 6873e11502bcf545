/*
 * Builds SUB notices. Only the kind-and-text constructor logs; the copy constructor rebuilds from
 * the source's kind and text without logging.
 */
#include "TCP/rt_sub.h"

#include "IO/ZTPrintStream.h"

rt_sub::rt_sub(int kind, ZTString text) : rt_baseObject(ZTString(kName), kind, text) {
    ZTPrintStream::println("rt_sub():: %d , %s", kind, text.cstr());
}

rt_sub::rt_sub(const rt_sub* source) : rt_baseObject(ZTString(kName), source->getKind(), source->getText()) {}
