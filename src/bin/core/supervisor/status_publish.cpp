#include "bin/core/supervisor/supervisor_pass.hpp"

namespace quorvel::core {

runtime::Task<void> publish_supervisor_status(std::shared_ptr<CoreState> state, SupervisorPass pass) {
  (void)state;
  (void)pass;
  co_return;
}

}  // namespace quorvel::core
