#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::cancel_order_paper_job(CancelOrderJob job) { not_built("cancel_order_paper_job", job.command_id); }

void CoreCommandJobs::cancel_order_real_job(CancelOrderJob job) { not_built("cancel_order_real_job", job.command_id); }

void CoreCommandJobs::delete_order_job(DeleteOrderJob job) { not_built("delete_order_job", job.command_id); }

}  // namespace quorvel::core::remote
