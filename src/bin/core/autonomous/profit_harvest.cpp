#include "bin/core/autonomous/profit_harvest.hpp"

namespace quorvel::core {

// Not built yet: the pass does nothing.
runtime::Task<void> run_profit_harvest(std::shared_ptr<CoreState> state) {
  (void)state;
  co_return;
}

}  // namespace quorvel::core
