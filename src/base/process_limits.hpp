#pragma once
// Limits of the running process that each program sets at its start.

#include <cstdint>

namespace quorvel::base {

// Raises the soft limit on open descriptors to the hard limit. The soft limit is often 1024
// while the hard one is far higher; the servers' own connection caps, not the kernel's
// "Too many open files", should be what a burst of clients meets. Returns the soft limit in
// force afterwards (0 when it cannot be read); a refused raise leaves it as it was.
std::uint64_t raise_open_file_limit();

}  // namespace quorvel::base
