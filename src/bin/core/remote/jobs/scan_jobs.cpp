#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::run_opportunity_scan_job(OpportunityScanJob job) { not_built("run_opportunity_scan_job", std::nullopt); }

void CoreCommandJobs::run_onchain_refresh_job(OnchainRefreshJob job) { not_built("run_onchain_refresh_job", std::nullopt); }

void CoreCommandJobs::push_language_job(LanguagePushJob job) { not_built("push_language_job", std::nullopt); }

}  // namespace quorvel::core::remote
