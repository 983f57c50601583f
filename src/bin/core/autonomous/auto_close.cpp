#include "bin/core/autonomous/auto_close.hpp"

namespace quorvel::core {

// Not built yet: the pass does nothing.
runtime::Task<void> run_position_auto_close(std::shared_ptr<CoreState> state) {
  (void)state;
  co_return;
}

}  // namespace quorvel::core
