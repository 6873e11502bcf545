/*
 * Keeps a notice's name and text in one immutable shared block. Copies share that block. setName
 * and setText each build a new block that carries over the other half, so other holders keep what
 * they had.
 */
#include "TCP/rt_baseObject.h"

#include <utility>

rt_baseObject::rt_baseObject()
    : texts([] {
          // Every default-built notice shares this single empty block, made on first use.
          static const std::shared_ptr<const Texts> empty = std::make_shared<const Texts>(Texts{ZTString(""), ZTString("")});
          return empty;
      }()) {}

rt_baseObject::rt_baseObject(ZTString n, int k, ZTString t)
    : kind(k), texts(std::make_shared<const Texts>(Texts{std::move(n), std::move(t)})) {}

rt_baseObject::rt_baseObject(const rt_baseObject* source) : kind(source->getKind()), texts(source->texts) {}

rt_object* rt_baseObject::copy() const { return new rt_baseObject(this); }

void rt_baseObject::setName(ZTString n) { texts = std::make_shared<const Texts>(Texts{std::move(n), texts->text}); }

void rt_baseObject::setText(ZTString t) { texts = std::make_shared<const Texts>(Texts{texts->name, std::move(t)}); }
