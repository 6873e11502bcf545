#pragma once
// The allocator's share of the server's memory.
//
// glibc gives threads that meet at a lock arenas of their own, up to eight
// per core, and an arena keeps the pages of what was freed in it for its
// next allocations. A workstation's session builds its operator results on
// its own thread; once sent they are freed, but their pages stay with that
// arena. Sessions come and go on new threads that spread over ever more
// arenas, so the memory held this way grew with the uptime (each arena
// keeping the largest results it ever held) while the memory in use did
// not. The arenas are therefore capped, and the pages that a large result
// leaves free are given back to the system once it is gone.
#include <cstdint>

namespace orva {

// Caps the allocator's arenas ([limits] malloc_arenas); called at start,
// before the threads begin.
void limitAllocatorArenas(int64_t arenas);
// Gives the free pages of every arena back to the system.
void releaseFreedMemory();

}  // namespace orva
