#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::close_position_paper_job(ClosePositionJob job) { not_built("close_position_paper_job", job.command_id); }

void CoreCommandJobs::close_position_real_job(ClosePositionJob job) { not_built("close_position_real_job", job.command_id); }

void CoreCommandJobs::reverse_position_paper_job(ReversePositionJob job) { not_built("reverse_position_paper_job", job.command_id); }

void CoreCommandJobs::reverse_position_real_job(ReversePositionJob job) { not_built("reverse_position_real_job", job.command_id); }

}  // namespace quorvel::core::remote
