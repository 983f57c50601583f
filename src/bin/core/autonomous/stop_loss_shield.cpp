#include "bin/core/autonomous/stop_loss_shield.hpp"

namespace quorvel::core {

// Not built yet: the pass does nothing.
runtime::Task<void> run_stop_loss_shield(std::shared_ptr<CoreState> state) {
  (void)state;
  co_return;
}

}  // namespace quorvel::core
