#pragma once
// The core's job starter: each method starts its job on the core's executor and returns at
// once. The methods are defined by family, one file each (order_jobs.cpp, cancel_jobs.cpp, ...).

#include <memory>
#include <optional>
#include <string>

#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs.hpp"

namespace quorvel::core::remote {

class CoreCommandJobs final : public CommandJobs {
 public:
  CoreCommandJobs(std::weak_ptr<CoreState> state, runtime::Executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}

  void restore_engine_state(RestoreEngineStateJob job) override;
  void push_engine_resumed_ack(EngineResumedAckJob job) override;
  void run_explicit_missing_order_check(ExplicitMissingOrderCheckJob job) override;
  void run_remote_update(RemoteUpdateJob job) override;
  void push_language_job(LanguagePushJob job) override;
  // The caller holds the core's stop (claim_stop): the job runs it and ends the process.
  void report_core_stopped(CoreStoppedReportJob job) override;
  void restart_account_stream_job() override;
  void run_engine_cycle_job() override;
  void run_engine_cycle_and_missing_orders(EngineCycleAndMissingOrdersJob job) override;
  void restart_market_stream_job(MarketStreamRestartJob job) override;
  void push_mini_state_job(MiniStatePushJob job) override;
  void post_setting_to_cloud(CloudPostJob job) override;
  void persist_settings_to_cloud(CloudPostJob job) override;
  void persist_assets_to_cloud(AssetsPersistJob job) override;
  void save_settings_to_cloud(SettingsSaveJob job) override;
  void create_order_paper_job(PlaceOrderJob job) override;
  void create_order_real_job(PlaceOrderJob job) override;
  void edit_order_paper_job(PlaceOrderJob job) override;
  void edit_order_real_job(PlaceOrderJob job) override;
  void cancel_order_paper_job(CancelOrderJob job) override;
  void cancel_order_real_job(CancelOrderJob job) override;
  void delete_order_job(DeleteOrderJob job) override;
  void cancel_all_orders_real() override;
  void close_position_paper_job(ClosePositionJob job) override;
  void close_position_real_job(ClosePositionJob job) override;
  void reverse_position_paper_job(ReversePositionJob job) override;
  void reverse_position_real_job(ReversePositionJob job) override;
  void set_leverage_real_job(LeverageJob job) override;
  void set_leverage_paper_job(PaperLeverageAckJob job) override;
  void batch_orders_paper_job(BatchOrdersJob job) override;
  void batch_orders_real_job(BatchOrdersJob job) override;
  void batch_cancel_orders_paper_job(BatchCancelOrdersJob job) override;
  void batch_cancel_orders_real_job(BatchCancelOrdersJob job) override;
  void panic_action_paper_job(PanicActionJob job) override;
  void panic_action_real_job(PanicActionJob job) override;
  void close_all_positions_real(CloseAllPositionsJob job) override;
  void run_opportunity_scan_job(OpportunityScanJob job) override;
  void run_onchain_refresh_job(OnchainRefreshJob job) override;

 private:
  // Starts the task under the job's name; nothing when the core's state is gone.
  void start(runtime::Task<void> task, const char* name);
  std::shared_ptr<CoreState> state() const { return state_.lock(); }
  CommandContext context() const { return CommandContext{state_.lock(), executor_}; }

  std::weak_ptr<CoreState> state_;
  runtime::Executor executor_;
};

}  // namespace quorvel::core::remote
