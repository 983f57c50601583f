#include "platform/process_memory.hpp"

#include <malloc.h>

namespace quorvel::platform {

bool trim_process_memory() { return ::malloc_trim(0) != 0; }

}  // namespace quorvel::platform
