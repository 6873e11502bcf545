#include "platform/Memory.h"

#include <malloc.h>

namespace orva {

void limitAllocatorArenas(int64_t arenas) { mallopt(M_ARENA_MAX, static_cast<int>(arenas)); }

// glibc's default threshold; setting it at all keeps it fixed.
void keepLargeBlocksApart() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace orva
