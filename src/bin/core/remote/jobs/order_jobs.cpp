#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::create_order_paper_job(PlaceOrderJob job) { not_built("create_order_paper_job", job.command_id); }

void CoreCommandJobs::create_order_real_job(PlaceOrderJob job) { not_built("create_order_real_job", job.command_id); }

void CoreCommandJobs::edit_order_paper_job(PlaceOrderJob job) { not_built("edit_order_paper_job", job.command_id); }

void CoreCommandJobs::edit_order_real_job(PlaceOrderJob job) { not_built("edit_order_real_job", job.command_id); }

}  // namespace quorvel::core::remote
