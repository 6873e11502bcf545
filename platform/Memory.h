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
// Keeps blocks of 128 KiB and more out of the arenas for good: each is
// mapped on its own and unmapped when freed. glibc would otherwise raise
// that threshold to the size of every such block freed, up to 32 MiB, after
// which the large results of operator statements are carved from the arenas
// (the soak's arenas held 42 MB of address space, 37 MB of it free), where
// small blocks that live on, placed in their room later, can keep pages
// resident that nothing else needs. Called at start with the cap.
void keepLargeBlocksApart();
// Gives the free pages of every arena back to the system.
void releaseFreedMemory();

}  // namespace orva
