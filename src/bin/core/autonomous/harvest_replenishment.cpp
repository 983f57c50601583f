#include "bin/core/autonomous/harvest_replenishment.hpp"

namespace quorvel::core {

// Not built yet: the pass does nothing.
runtime::Task<void> run_harvest_replenishment(std::shared_ptr<CoreState> state) {
  (void)state;
  co_return;
}

}  // namespace quorvel::core
