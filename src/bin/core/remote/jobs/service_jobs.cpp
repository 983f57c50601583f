#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::run_remote_update(RemoteUpdateJob job) { not_built("run_remote_update", job.command_id); }

void CoreCommandJobs::report_core_stopped(CoreStoppedReportJob job) { not_built("report_core_stopped", std::nullopt); }

}  // namespace quorvel::core::remote
