#include "base/process_limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

namespace quorvel::base {

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

bool release_free_heap() { return ::malloc_trim(0) != 0; }

int limit_malloc_arenas() {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set && *set) {
    const int given = std::atoi(set);
    return given > 0 ? given : 0;
  }
  ::setenv("MALLOC_ARENA_MAX", std::to_string(kMallocArenas).c_str(), 1);
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  return kMallocArenas;
}

}  // namespace quorvel::base
