#include "platform/Memory.h"

#include <malloc.h>

namespace orva {

void limitAllocatorArenas(int64_t arenas) { mallopt(M_ARENA_MAX, static_cast<int>(arenas)); }

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace orva
