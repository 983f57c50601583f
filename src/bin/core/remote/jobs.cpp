#include "bin/core/remote/jobs.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/acknowledge.hpp"

namespace quorvel::core::remote {
namespace {

template <class J>
concept HasCommandId = requires(J j) { j.command_id; };

template <class J>
std::optional<std::string> command_id_of(const J& job) {
  if constexpr (HasCommandId<J>) {
    return job.command_id;
  } else {
    return std::nullopt;
  }
}

// A job that is not built yet: says so, and answers a command that waits for an
// acknowledgement with that failure rather than leaving it waiting.
runtime::Task<void> unavailable_job(CommandContext ctx, std::string job, std::optional<std::string> command_id) {
  const std::string error = unavailable_job_error(job);
  log::status_err("⚠️ [Core] " + error);
  if (!command_id) co_return;
  nlohmann::json ack = failure_ack(error, ctx.state->clock->now_ms());
  AckOptions options;
  co_await acknowledge_command(std::move(ctx), std::move(command_id), std::move(ack), std::move(options));
}

class CoreCommandJobs final : public CommandJobs {
 public:
  CoreCommandJobs(std::weak_ptr<CoreState> state, runtime::Executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}

  void restore_engine_state(RestoreEngineStateJob job) override { not_built("restore_engine_state", command_id_of(job)); }
  void push_engine_resumed_ack(EngineResumedAckJob job) override { not_built("push_engine_resumed_ack", command_id_of(job)); }
  void run_explicit_missing_order_check(ExplicitMissingOrderCheckJob job) override { not_built("run_explicit_missing_order_check", command_id_of(job)); }
  void run_remote_update(RemoteUpdateJob job) override { not_built("run_remote_update", command_id_of(job)); }
  void push_language_job(LanguagePushJob job) override { not_built("push_language_job", command_id_of(job)); }
  void report_core_stopped(CoreStoppedReportJob job) override { not_built("report_core_stopped", command_id_of(job)); }
  void restart_account_stream_job() override { not_built("restart_account_stream_job", std::nullopt); }
  void run_engine_cycle_job() override { not_built("run_engine_cycle_job", std::nullopt); }
  void run_engine_cycle_and_missing_orders(EngineCycleAndMissingOrdersJob job) override { not_built("run_engine_cycle_and_missing_orders", command_id_of(job)); }
  void restart_market_stream_job(MarketStreamRestartJob job) override { not_built("restart_market_stream_job", command_id_of(job)); }
  void push_mini_state_job(MiniStatePushJob job) override { not_built("push_mini_state_job", command_id_of(job)); }
  void post_setting_to_cloud(CloudPostJob job) override { not_built("post_setting_to_cloud", command_id_of(job)); }
  void persist_settings_to_cloud(CloudPostJob job) override { not_built("persist_settings_to_cloud", command_id_of(job)); }
  void persist_assets_to_cloud(AssetsPersistJob job) override { not_built("persist_assets_to_cloud", command_id_of(job)); }
  void save_settings_to_cloud(SettingsSaveJob job) override { not_built("save_settings_to_cloud", command_id_of(job)); }
  void create_order_paper_job(PlaceOrderJob job) override { not_built("create_order_paper_job", command_id_of(job)); }
  void create_order_real_job(PlaceOrderJob job) override { not_built("create_order_real_job", command_id_of(job)); }
  void edit_order_paper_job(PlaceOrderJob job) override { not_built("edit_order_paper_job", command_id_of(job)); }
  void edit_order_real_job(PlaceOrderJob job) override { not_built("edit_order_real_job", command_id_of(job)); }
  void cancel_order_paper_job(CancelOrderJob job) override { not_built("cancel_order_paper_job", command_id_of(job)); }
  void cancel_order_real_job(CancelOrderJob job) override { not_built("cancel_order_real_job", command_id_of(job)); }
  void delete_order_job(DeleteOrderJob job) override { not_built("delete_order_job", command_id_of(job)); }
  void cancel_all_orders_real() override { not_built("cancel_all_orders_real", std::nullopt); }
  void close_position_paper_job(ClosePositionJob job) override { not_built("close_position_paper_job", command_id_of(job)); }
  void close_position_real_job(ClosePositionJob job) override { not_built("close_position_real_job", command_id_of(job)); }
  void reverse_position_paper_job(ReversePositionJob job) override { not_built("reverse_position_paper_job", command_id_of(job)); }
  void reverse_position_real_job(ReversePositionJob job) override { not_built("reverse_position_real_job", command_id_of(job)); }
  void set_leverage_real_job(LeverageJob job) override { not_built("set_leverage_real_job", command_id_of(job)); }
  void set_leverage_paper_job(PaperLeverageAckJob job) override { not_built("set_leverage_paper_job", command_id_of(job)); }
  void batch_orders_paper_job(BatchOrdersJob job) override { not_built("batch_orders_paper_job", command_id_of(job)); }
  void batch_orders_real_job(BatchOrdersJob job) override { not_built("batch_orders_real_job", command_id_of(job)); }
  void batch_cancel_orders_paper_job(BatchCancelOrdersJob job) override { not_built("batch_cancel_orders_paper_job", command_id_of(job)); }
  void batch_cancel_orders_real_job(BatchCancelOrdersJob job) override { not_built("batch_cancel_orders_real_job", command_id_of(job)); }
  void panic_action_paper_job(PanicActionJob job) override { not_built("panic_action_paper_job", command_id_of(job)); }
  void panic_action_real_job(PanicActionJob job) override { not_built("panic_action_real_job", command_id_of(job)); }
  void close_all_positions_real(CloseAllPositionsJob job) override { not_built("close_all_positions_real", command_id_of(job)); }
  void run_opportunity_scan_job(OpportunityScanJob job) override { not_built("run_opportunity_scan_job", command_id_of(job)); }
  void run_onchain_refresh_job(OnchainRefreshJob job) override { not_built("run_onchain_refresh_job", command_id_of(job)); }

 private:
  void not_built(const char* job, std::optional<std::string> command_id) {
    std::shared_ptr<CoreState> state = state_.lock();
    if (!state) return;
    CommandContext ctx{state, executor_};
    runtime::spawn(executor_, unavailable_job(std::move(ctx), job, std::move(command_id)), job);
  }

  std::weak_ptr<CoreState> state_;
  runtime::Executor executor_;
};

}  // namespace

std::string unavailable_job_error(std::string_view job) { return fmt::format("{} is not available in this version", job); }

std::shared_ptr<CommandJobs> make_core_command_jobs(const std::shared_ptr<CoreState>& state, runtime::Executor executor) {
  return std::make_shared<CoreCommandJobs>(state, std::move(executor));
}

}  // namespace quorvel::core::remote
