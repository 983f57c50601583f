#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::panic_action_paper_job(PanicActionJob job) { not_built("panic_action_paper_job", job.command_id); }

void CoreCommandJobs::panic_action_real_job(PanicActionJob job) { not_built("panic_action_real_job", job.command_id); }

void CoreCommandJobs::close_all_positions_real(CloseAllPositionsJob job) { not_built("close_all_positions_real", std::nullopt); }

void CoreCommandJobs::cancel_all_orders_real() { not_built("cancel_all_orders_real", std::nullopt); }

}  // namespace quorvel::core::remote
