#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::batch_orders_paper_job(BatchOrdersJob job) { not_built("batch_orders_paper_job", job.command_id); }

void CoreCommandJobs::batch_orders_real_job(BatchOrdersJob job) { not_built("batch_orders_real_job", job.command_id); }

void CoreCommandJobs::batch_cancel_orders_paper_job(BatchCancelOrdersJob job) { not_built("batch_cancel_orders_paper_job", job.command_id); }

void CoreCommandJobs::batch_cancel_orders_real_job(BatchCancelOrdersJob job) { not_built("batch_cancel_orders_real_job", job.command_id); }

}  // namespace quorvel::core::remote
