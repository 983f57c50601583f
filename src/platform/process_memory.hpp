#pragma once
// Handing the process's unused heap back to the system.

namespace quorvel::platform {

// Returns free heap memory at the top of each arena, and whole free pages inside them, to
// the system (malloc_trim). True when some memory was released.
bool trim_process_memory();

}  // namespace quorvel::platform
