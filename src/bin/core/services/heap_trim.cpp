#include "bin/core/services/heap_trim.hpp"

#include <utility>

#include "base/process_limits.hpp"
#include "runtime/periodic.hpp"

namespace quorvel::core {

runtime::Task<void> run_heap_trim_tick(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<CoreState> state) {
  runtime::TickBody body = [] { (void)base::release_free_heap(); };
  co_await runtime::every(state->clock, kHeapTrimInterval, std::move(running), std::move(body), "heap trim");
}

}  // namespace quorvel::core
