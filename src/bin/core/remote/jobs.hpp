#pragma once
// The jobs that remote commands start: long work (orders, positions, pushes, scans) runs in a
// task of its own that the command never waits for; the job reports through its
// acknowledgement, events and state pushes.
//
// An arm hands each job over through `CommandJobs`, one method per job, which starts it and
// returns at once. The values each job receives are plain records below; the jobs reach the
// core's shared handles (exchange client, paper account, lists, engine, cloud) through the
// state the job starter was made with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::core::remote {

// ---- Engine, service and presence ----------------------------------------------------------

struct RestoreEngineStateJob {
  bool paper = false;
};
struct EngineResumedAckJob {
  std::string command_id;
  std::string device_id;
};
struct ExplicitMissingOrderCheckJob {
  std::optional<std::string> symbol;  // none: every tracked symbol
};
struct RemoteUpdateJob {
  std::string version;  // "" when the command named none
  std::string device_id;
  std::optional<std::string> command_id;
};
struct LanguagePushJob {
  std::string code;      // "TR", "EN", "RU" or "ZN"
  std::string device_id;
  std::string platform;  // "vds" or "desktop"
};
struct CoreStoppedReportJob {
  std::string user_code;
  std::string device_id;
  std::string machine_id;
  std::string host_type;  // "LOCAL" or "VDS"
};

// ---- Engine cycles and streams -------------------------------------------------------------

struct EngineCycleAndMissingOrdersJob {
  std::optional<std::vector<std::string>> symbols;  // none: the engine's tracked symbols
};
struct MarketStreamRestartJob {
  std::vector<std::string> symbols;
};

// ---- Cloud pushes and saves ----------------------------------------------------------------

struct MiniStatePushJob {
  std::string device_id;
  nlohmann::json document;
};
// A POST of `body` to `address` with the device's cloud headers.
struct CloudPostJob {
  std::string address;
  nlohmann::json body;
  std::string user_code;  // for the log line
  std::string device_id;  // for the device's cloud headers
};
struct AssetsPersistJob {
  std::string user_code;
  std::string token;
  std::string assets_text;
};
struct SettingsSaveJob {
  std::string user_code;
  std::string settings_text;
};

// ---- Orders and positions ------------------------------------------------------------------

// createOrder and editOrder (`replace_order_id` 0 for a new order).
struct PlaceOrderJob {
  std::optional<std::string> command_id;
  std::string symbol;  // normalised
  std::string side;    // "ALIŞ" or "SATIŞ"; the jobs refuse any other
  double quantity = 0;
  double price = 0;
  std::optional<std::string> position_side;
  std::string client_order_id;  // "quor_man_<ms>_<n>", unique in the process
  std::string device_id;
  std::string user_code;
  std::uint64_t replace_order_id = 0;
};
struct CancelOrderJob {
  std::optional<std::string> command_id;
  std::string symbol;
  std::uint64_t order_id = 0;
  std::string device_id;
  std::string user_code;
};
struct DeleteOrderJob {
  std::optional<std::string> command_id;
  std::string symbol;
  std::uint64_t order_id = 0;  // 0: every open order of the symbol
  bool paper = false;
  std::string device_id;
  std::string user_code;
};
struct ClosePositionJob {
  std::optional<std::string> command_id;
  std::string symbol;
  std::string side;  // "LONG" or "SHORT"
  double ratio = 0.5;
  double quantity = 0;
  bool cancel_orders = false;
  std::string device_id;
  std::string user_code;
};
struct ReversePositionJob {
  std::optional<std::string> command_id;
  std::string symbol;
  std::string target_side;  // "LONG", "SHORT" or "" (the job decides)
  double ratio = 0.5;
  double quantity = 0;
  bool cancel_orders = false;
  std::string device_id;
  std::string user_code;
};
struct LeverageJob {
  std::optional<std::string> command_id;
  std::string symbol;
  std::uint32_t leverage = 0;
  std::string device_id;
};
struct PaperLeverageAckJob {
  std::string command_id;
  nlohmann::json ack;
  std::string device_id;
};

// ---- Batches and panics --------------------------------------------------------------------

struct BatchOrdersJob {
  nlohmann::json items = nlohmann::json::array();
  bool cancel_opposite = true;
  bool new_order = false;
  bool market_batch = false;
  std::string order_type;
  std::string action_type;
  std::optional<std::string> command_id;
  std::string device_id;
};
struct BatchCancelOrdersJob {
  nlohmann::json orders = nlohmann::json::array();
  std::optional<std::string> side;
  std::optional<std::string> command_id;
  std::string device_id;
};
struct PanicActionJob {
  std::string action_type;  // "orders", "positions" or "both"
  std::optional<std::string> side;
  std::optional<std::string> command_id;
  std::string device_id;
};
struct CloseAllPositionsJob {
  bool cancel_orders = true;
  std::optional<std::string> command_id;
  std::string device_id;
};

// ---- Scans and on-chain --------------------------------------------------------------------

struct OpportunityScanJob {
  std::string device_id;
  std::string cloud_base;
  std::string user_code;
  std::optional<int> level;  // given by setOccasionThreshold, for its log line only
};
struct OnchainRefreshJob {
  std::string device_id;
};

// Starts jobs; every method returns as soon as its job is started.
class CommandJobs {
 public:
  virtual ~CommandJobs() = default;

  virtual void restore_engine_state(RestoreEngineStateJob job) = 0;
  virtual void push_engine_resumed_ack(EngineResumedAckJob job) = 0;
  virtual void run_explicit_missing_order_check(ExplicitMissingOrderCheckJob job) = 0;
  virtual void run_remote_update(RemoteUpdateJob job) = 0;
  virtual void push_language_job(LanguagePushJob job) = 0;
  virtual void report_core_stopped(CoreStoppedReportJob job) = 0;

  virtual void restart_account_stream_job() = 0;
  virtual void run_engine_cycle_job() = 0;
  virtual void run_engine_cycle_and_missing_orders(EngineCycleAndMissingOrdersJob job) = 0;
  virtual void restart_market_stream_job(MarketStreamRestartJob job) = 0;

  virtual void push_mini_state_job(MiniStatePushJob job) = 0;
  virtual void post_setting_to_cloud(CloudPostJob job) = 0;
  virtual void persist_settings_to_cloud(CloudPostJob job) = 0;
  virtual void persist_assets_to_cloud(AssetsPersistJob job) = 0;
  virtual void save_settings_to_cloud(SettingsSaveJob job) = 0;

  virtual void create_order_paper_job(PlaceOrderJob job) = 0;
  virtual void create_order_real_job(PlaceOrderJob job) = 0;
  virtual void edit_order_paper_job(PlaceOrderJob job) = 0;
  virtual void edit_order_real_job(PlaceOrderJob job) = 0;
  virtual void cancel_order_paper_job(CancelOrderJob job) = 0;
  virtual void cancel_order_real_job(CancelOrderJob job) = 0;
  virtual void delete_order_job(DeleteOrderJob job) = 0;
  virtual void cancel_all_orders_real() = 0;
  virtual void close_position_paper_job(ClosePositionJob job) = 0;
  virtual void close_position_real_job(ClosePositionJob job) = 0;
  virtual void reverse_position_paper_job(ReversePositionJob job) = 0;
  virtual void reverse_position_real_job(ReversePositionJob job) = 0;
  virtual void set_leverage_real_job(LeverageJob job) = 0;
  virtual void set_leverage_paper_job(PaperLeverageAckJob job) = 0;

  virtual void batch_orders_paper_job(BatchOrdersJob job) = 0;
  virtual void batch_orders_real_job(BatchOrdersJob job) = 0;
  virtual void batch_cancel_orders_paper_job(BatchCancelOrdersJob job) = 0;
  virtual void batch_cancel_orders_real_job(BatchCancelOrdersJob job) = 0;
  virtual void panic_action_paper_job(PanicActionJob job) = 0;
  virtual void panic_action_real_job(PanicActionJob job) = 0;
  virtual void close_all_positions_real(CloseAllPositionsJob job) = 0;

  virtual void run_opportunity_scan_job(OpportunityScanJob job) = 0;
  virtual void run_onchain_refresh_job(OnchainRefreshJob job) = 0;
};

// The core's jobs, started on `executor`. Work of parts the core does not have yet (the
// opportunity scanner, the on-chain analyzer, the updater) is answered with
// "<part> is not available in this version".
std::shared_ptr<CommandJobs> make_core_command_jobs(const std::shared_ptr<CoreState>& state,
                                                    runtime::Executor executor);

// "<part> is not available in this version".
std::string unavailable_job_error(std::string_view job);

}  // namespace quorvel::core::remote
