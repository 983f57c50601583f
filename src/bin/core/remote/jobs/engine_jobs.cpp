#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::restore_engine_state(RestoreEngineStateJob job) { not_built("restore_engine_state", std::nullopt); }

void CoreCommandJobs::push_engine_resumed_ack(EngineResumedAckJob job) { not_built("push_engine_resumed_ack", job.command_id); }

void CoreCommandJobs::run_explicit_missing_order_check(ExplicitMissingOrderCheckJob job) { not_built("run_explicit_missing_order_check", std::nullopt); }

void CoreCommandJobs::restart_account_stream_job() { not_built("restart_account_stream_job", std::nullopt); }

void CoreCommandJobs::run_engine_cycle_job() { not_built("run_engine_cycle_job", std::nullopt); }

void CoreCommandJobs::run_engine_cycle_and_missing_orders(EngineCycleAndMissingOrdersJob job) { not_built("run_engine_cycle_and_missing_orders", std::nullopt); }

void CoreCommandJobs::restart_market_stream_job(MarketStreamRestartJob job) { not_built("restart_market_stream_job", std::nullopt); }

}  // namespace quorvel::core::remote
