#pragma once
// A recording stand-in for the jobs remote commands start: every job is kept with its name and
// the values it was handed, in the order the arms started them; nothing runs.

#include <any>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bin/core/remote/jobs.hpp"

namespace quorvel::testing {

class RecordingCommandJobs final : public core::remote::CommandJobs {
 public:
  struct Nothing {};  // a job started without values
  struct Call {
    std::string name;
    std::any job;
  };

  void restore_engine_state(core::remote::RestoreEngineStateJob job) override { record("restore_engine_state", std::move(job)); }
  void push_engine_resumed_ack(core::remote::EngineResumedAckJob job) override { record("push_engine_resumed_ack", std::move(job)); }
  void run_explicit_missing_order_check(core::remote::ExplicitMissingOrderCheckJob job) override { record("run_explicit_missing_order_check", std::move(job)); }
  void run_remote_update(core::remote::RemoteUpdateJob job) override { record("run_remote_update", std::move(job)); }
  void push_language_job(core::remote::LanguagePushJob job) override { record("push_language_job", std::move(job)); }
  void report_core_stopped(core::remote::CoreStoppedReportJob job) override { record("report_core_stopped", std::move(job)); }
  void restart_account_stream_job() override { record("restart_account_stream_job", Nothing{}); }
  void run_engine_cycle_job() override { record("run_engine_cycle_job", Nothing{}); }
  void run_engine_cycle_and_missing_orders(core::remote::EngineCycleAndMissingOrdersJob job) override { record("run_engine_cycle_and_missing_orders", std::move(job)); }
  void restart_market_stream_job(core::remote::MarketStreamRestartJob job) override { record("restart_market_stream_job", std::move(job)); }
  void push_mini_state_job(core::remote::MiniStatePushJob job) override { record("push_mini_state_job", std::move(job)); }
  void post_setting_to_cloud(core::remote::CloudPostJob job) override { record("post_setting_to_cloud", std::move(job)); }
  void persist_settings_to_cloud(core::remote::CloudPostJob job) override { record("persist_settings_to_cloud", std::move(job)); }
  void persist_assets_to_cloud(core::remote::AssetsPersistJob job) override { record("persist_assets_to_cloud", std::move(job)); }
  void save_settings_to_cloud(core::remote::SettingsSaveJob job) override { record("save_settings_to_cloud", std::move(job)); }
  void create_order_paper_job(core::remote::PlaceOrderJob job) override { record("create_order_paper_job", std::move(job)); }
  void create_order_real_job(core::remote::PlaceOrderJob job) override { record("create_order_real_job", std::move(job)); }
  void edit_order_paper_job(core::remote::PlaceOrderJob job) override { record("edit_order_paper_job", std::move(job)); }
  void edit_order_real_job(core::remote::PlaceOrderJob job) override { record("edit_order_real_job", std::move(job)); }
  void cancel_order_paper_job(core::remote::CancelOrderJob job) override { record("cancel_order_paper_job", std::move(job)); }
  void cancel_order_real_job(core::remote::CancelOrderJob job) override { record("cancel_order_real_job", std::move(job)); }
  void delete_order_job(core::remote::DeleteOrderJob job) override { record("delete_order_job", std::move(job)); }
  void cancel_all_orders_real() override { record("cancel_all_orders_real", Nothing{}); }
  void close_position_paper_job(core::remote::ClosePositionJob job) override { record("close_position_paper_job", std::move(job)); }
  void close_position_real_job(core::remote::ClosePositionJob job) override { record("close_position_real_job", std::move(job)); }
  void reverse_position_paper_job(core::remote::ReversePositionJob job) override { record("reverse_position_paper_job", std::move(job)); }
  void reverse_position_real_job(core::remote::ReversePositionJob job) override { record("reverse_position_real_job", std::move(job)); }
  void set_leverage_real_job(core::remote::LeverageJob job) override { record("set_leverage_real_job", std::move(job)); }
  void set_leverage_paper_job(core::remote::PaperLeverageAckJob job) override { record("set_leverage_paper_job", std::move(job)); }
  void batch_orders_paper_job(core::remote::BatchOrdersJob job) override { record("batch_orders_paper_job", std::move(job)); }
  void batch_orders_real_job(core::remote::BatchOrdersJob job) override { record("batch_orders_real_job", std::move(job)); }
  void batch_cancel_orders_paper_job(core::remote::BatchCancelOrdersJob job) override { record("batch_cancel_orders_paper_job", std::move(job)); }
  void batch_cancel_orders_real_job(core::remote::BatchCancelOrdersJob job) override { record("batch_cancel_orders_real_job", std::move(job)); }
  void panic_action_paper_job(core::remote::PanicActionJob job) override { record("panic_action_paper_job", std::move(job)); }
  void panic_action_real_job(core::remote::PanicActionJob job) override { record("panic_action_real_job", std::move(job)); }
  void close_all_positions_real(core::remote::CloseAllPositionsJob job) override { record("close_all_positions_real", std::move(job)); }
  void run_opportunity_scan_job(core::remote::OpportunityScanJob job) override { record("run_opportunity_scan_job", std::move(job)); }
  void run_onchain_refresh_job(core::remote::OnchainRefreshJob job) override { record("run_onchain_refresh_job", std::move(job)); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.name);
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // The values of every start of the named job, in order.
  template <class J>
  std::vector<J> jobs(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<J> out;
    for (const Call& c : calls_)
      if (c.name == name) out.push_back(std::any_cast<J>(c.job));
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  template <class J>
  void record(const char* name, J job) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{name, std::any(std::move(job))});
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace quorvel::testing
