#pragma once
// Limits of the running process that each program sets at its start.

#include <cstdint>

namespace quorvel::base {

// Raises the soft limit on open descriptors to the hard limit. The soft limit is often 1024
// while the hard one is far higher; the servers' own connection caps, not the kernel's
// "Too many open files", should be what a burst of clients meets. Returns the soft limit in
// force afterwards (0 when it cannot be read); a refused raise leaves it as it was.
std::uint64_t raise_open_file_limit();

// Caps glibc's malloc arenas (MALLOC_ARENA_MAX) at kMallocArenas, unless the environment
// already names a count. glibc gives each thread that allocates an arena of its own (up to
// eight per core), and each keeps the pages it once used: a program of twenty-odd threads
// carried more free heap in them than live heap. The variable is set too, so the programs
// this one starts (the desktop program's web processes) take the same cap. Call it first
// thing in main, before any thread starts. Returns the cap in force.
inline constexpr int kMallocArenas = 2;
int limit_malloc_arenas();

// Hands the heap's free pages back to the system (malloc_trim): glibc returns only the top
// of a heap by itself, so the pages freed between live blocks stayed resident. True when
// some were returned.
bool release_free_heap();

}  // namespace quorvel::base
