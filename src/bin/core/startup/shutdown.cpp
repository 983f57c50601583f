#include "bin/core/startup/shutdown.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "bin/core/startup/startup.hpp"
#include "paper_trading/account.hpp"
#include "runtime/stop_barrier.hpp"
#include "runtime/timeout.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core {
namespace {

runtime::Task<void> report_stop(std::shared_ptr<sync_gateway::SyncGateway> gateway, std::string device_id,
                                std::string user_code, std::string host_type, nlohmann::json document) {
  // Both results are dropped: the stop goes on whatever the cloud answers.
  (void)co_await sync_gateway::push_mini_state(gateway, device_id, std::move(document));
  (void)co_await sync_gateway::send_heartbeat(gateway, std::move(user_code), std::move(host_type), "STOPPED",
                                              std::move(device_id), std::string(core_version));
}

std::chrono::milliseconds left_until(const runtime::Clock& clock, runtime::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The process's own end.
class OwnProcessEnd final : public ProcessEnd {
 public:
  void begin(std::chrono::milliseconds limit) override {
    begin_stop(limit);
    end_process_at_stop_limit();
  }
  void finish_writes(std::chrono::milliseconds left) override { files::close_writes_and_wait(left); }
  void end(int status) override { exit_process(status); }
};

ProcessEnd& own_process_end() {
  static OwnProcessEnd end;
  return end;
}

ProcessEnd& process_end_of(const CoreState& state) {
  return state.process_end ? *state.process_end : own_process_end();
}

// The first steps of every stop once the other tasks have ended: the trigger's line, running
// cleared, the engine stopped.
void begin_shut_down(StopTrigger trigger, const SharedFlag& running, const std::shared_ptr<CoreEngine>& engine) {
  log::status("");
  log::status(trigger == StopTrigger::signal ? "CTRL+C signal received. Stopping QUORVEL Core..."
                                             : "Graceful shutdown initiated by command...");
  if (running) running->store(false);
  if (engine) engine->stop_trading_engine();
}

// The last steps: the cloud told (when there is one to tell), the writes under way waited
// for, the farewell line and the end of the process, all before `deadline`.
runtime::Task<void> report_and_exit(runtime::Clock& clock, runtime::Clock::time_point deadline,
                                    std::shared_ptr<sync_gateway::SyncGateway> gateway, const CoreConfig& config,
                                    ProcessEnd& end) {
  if (gateway) {
    nlohmann::json document = final_state_document(config, clock.now_ms());
    runtime::Task<void> report = report_stop(std::move(gateway), config.device_id, config.user_code,
                                             sync_gateway::host_type_for_mode(config.mode), std::move(document));
    (void)co_await runtime::with_timeout(clock, std::move(report), left_until(clock, deadline));
  }
  end.finish_writes(left_until(clock, deadline));
  log::status("✅ QUORVEL Core gracefully exited.");
  end.end(0);
}

// The stop that lost the claim: the one holding it ends the process (at the latest when the
// stop's limit passes), so this one only waits for that.
runtime::Task<void> wait_for_the_claimed_stop(runtime::Clock& clock) {
  while (true) co_await clock.sleep_for(std::chrono::hours(1));
}

}  // namespace

bool claim_stop(CoreState& state) { return !state.stop_claimed->exchange(true); }

runtime::Task<void> shut_down(std::shared_ptr<CoreState> state, StopTrigger trigger,
                              std::chrono::milliseconds limit) {
  if (!claim_stop(*state)) co_await wait_for_the_claimed_stop(*state->clock);
  StopReport own_report;
  co_await run_claimed_stop(std::move(state), trigger, limit, std::move(own_report));
}

namespace {

// The stop before an update package runs: the process goes on (the restart step ends it),
// and the file writes stay open for the update's own records.
class KeepProcess final : public ProcessEnd {
 public:
  void begin(std::chrono::milliseconds) override {}
  void finish_writes(std::chrono::milliseconds) override {}
  void end(int) override {}
};

runtime::Task<void> run_stop_steps(std::shared_ptr<CoreState> state, StopTrigger trigger,
                                   std::chrono::milliseconds limit, StopReport report, ProcessEnd& end);
runtime::Task<void> stop_steps(std::shared_ptr<CoreState> state, StopTrigger trigger,
                               runtime::Clock::time_point deadline, StopReport report, ProcessEnd& end);

}  // namespace

runtime::Task<void> run_claimed_stop(std::shared_ptr<CoreState> state, StopTrigger trigger,
                                     std::chrono::milliseconds limit, StopReport report) {
  ProcessEnd& end = process_end_of(*state);
  co_await run_stop_steps(std::move(state), trigger, limit, std::move(report), end);
}

runtime::Task<void> stop_before_update(std::shared_ptr<CoreState> state, std::chrono::milliseconds limit) {
  if (!claim_stop(*state)) co_await wait_for_the_claimed_stop(*state->clock);
  KeepProcess keep;
  StopReport own_report;
  co_await run_stop_steps(std::move(state), StopTrigger::command, limit, std::move(own_report), keep);
}

namespace {

// The stop is one barrier: its limit starts, no other task starts from now on and those
// running end at their next await; then its own steps run.
runtime::Task<void> run_stop_steps(std::shared_ptr<CoreState> state, StopTrigger trigger,
                                   std::chrono::milliseconds limit, StopReport report, ProcessEnd& end) {
  runtime::Clock& clock = *state->clock;
  const auto deadline = clock.monotonic() + limit;
  end.begin(limit);
  runtime::Task<void> steps = stop_steps(state, trigger, deadline, std::move(report), end);
  co_await runtime::carry_stop(std::move(steps), clock);
}

runtime::Task<void> stop_steps(std::shared_ptr<CoreState> state, StopTrigger trigger,
                               runtime::Clock::time_point deadline, StopReport report, ProcessEnd& end) {
  runtime::Clock& clock = *state->clock;
  begin_shut_down(trigger, state->running, state->engine);

  // The last state goes out as a fast snapshot; then the pusher stops and what it has in
  // flight or waiting goes out, so no "online" document follows the offline one. The drain
  // gets half the time left: a cloud that hangs must not take the offline report's share.
  if (std::shared_ptr<SnapshotPusher> pusher = state->snapshot_pusher) {
    runtime::Task<void> last = push_fast_snapshot(state);
    (void)co_await runtime::with_timeout(clock, std::move(last), left_until(clock, deadline));
    (void)co_await pusher->stop_and_drain(left_until(clock, deadline) / 2);
  }

  if (auto paper = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr) {
    // The paper account's newest change may still be waiting for its write.
    runtime::Task<void> flush = paper_trading::flush_paper_saves(paper);
    (void)co_await runtime::with_timeout(clock, std::move(flush), left_until(clock, deadline));
  }

  if (report) {
    // The caller's report holds copies of what it sends: no lock is held while it waits on
    // the cloud.
    runtime::Task<void> reported = report();
    (void)co_await runtime::with_timeout(clock, std::move(reported), left_until(clock, deadline));
    end.finish_writes(left_until(clock, deadline));
    log::status("✅ QUORVEL Core gracefully exited.");
    end.end(0);
    co_return;
  }

  // Held to the end: nothing changes the configuration while the stop is reported.
  auto config = co_await state->config->lock();
  co_await report_and_exit(clock, deadline, state->sync_gateway, *config, end);
}

}  // namespace

namespace {
runtime::Task<void> startup_stop_steps(const CoreConfig& config, StartupStop made, runtime::Clock::time_point deadline) {
  begin_shut_down(StopTrigger::signal, made.running, made.engine);
  co_await report_and_exit(*made.clock, deadline, made.registered_gateway, config, own_process_end());
}
}  // namespace

runtime::Task<void> shut_down_during_startup(const CoreConfig& config, StartupStop made,
                                             std::chrono::milliseconds limit) {
  if (!made.clock) made.clock = runtime::system_clock();
  std::shared_ptr<runtime::Clock> clock = made.clock;
  const auto deadline = clock->monotonic() + limit;
  own_process_end().begin(limit);
  runtime::Task<void> steps = startup_stop_steps(config, std::move(made), deadline);
  co_await runtime::carry_stop(std::move(steps), *clock);
}

nlohmann::json final_state_document(const CoreConfig& config, std::int64_t now_ms) {
  const std::string host_type = sync_gateway::host_type_for_mode(config.mode);
  const bool vds = host_type == "VDS";
  nlohmann::json doc = nlohmann::json::object();
  doc["userCode"] = config.user_code;
  doc["status"] = "offline";
  doc["serviceStopped"] = true;
  doc["mode"] = config.mode;
  doc["activePlatform"] = vds ? "VDS" : "PC";
  doc["hostType"] = host_type;
  doc["platform"] = host_type;
  doc["operatingMode"] = host_type;
  doc["vdsModeEnabled"] = vds;
  doc["lastSeen"] = now_ms;
  return doc;
}

}  // namespace quorvel::core
