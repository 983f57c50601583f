#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::set_leverage_real_job(LeverageJob job) { not_built("set_leverage_real_job", job.command_id); }

void CoreCommandJobs::set_leverage_paper_job(PaperLeverageAckJob job) { not_built("set_leverage_paper_job", job.command_id); }

}  // namespace quorvel::core::remote
