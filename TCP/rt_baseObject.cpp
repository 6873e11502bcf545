#include "TCP/rt_baseObject.h"

#include <utility>

rt_baseObject::rt_baseObject(ZTString n, int k, ZTString t) : kind(k), text(std::move(t)), name(std::move(n)) {}

rt_baseObject::rt_baseObject(const rt_baseObject* source)
    : kind(source->getKind()), text(source->getText()), name(source->getName()) {}

rt_object* rt_baseObject::copy() const { return new rt_baseObject(this); }
