#include "bin/core/scanner/core_scanner.hpp"

#include "opportunity_scanner/task.hpp"

namespace quorvel::core {

CoreOpportunityScanner::CoreOpportunityScanner(const CoreState& state)
    : client_(state.client),
      opportunities_(state.opportunities),
      last_scan_time_(state.last_scan_time),
      gateway_(state.sync_gateway),
      clock_(state.clock) {}

runtime::Task<Result<std::vector<records::OpportunitySignal>>> CoreOpportunityScanner::scan_opportunities(
    std::string device_id, std::string cloud_base, std::string user_code) {
  opportunity_scanner::ScanInputs inputs(client_);
  inputs.device_id = std::move(device_id);
  inputs.cloud_base = std::move(cloud_base);
  inputs.user_code = std::move(user_code);
  inputs.opportunities = opportunities_;
  inputs.last_scan_time = last_scan_time_;
  inputs.gateway = gateway_;
  inputs.clock = clock_;
  Result<opportunity_scanner::ScanOutcome> outcome = co_await gate_->run(std::move(inputs));
  if (!outcome) co_return outcome.take_error();
  co_return std::move(outcome->signals);
}

void install_opportunity_scanner(const std::shared_ptr<CoreState>& state) {
  state->scanner = std::make_shared<CoreOpportunityScanner>(*state);
}

namespace {

runtime::Task<void> run_core_scanner(std::shared_ptr<CoreState> state) {
  CoreConfig config;
  {
    auto held = co_await lock_slot<&CoreState::config>(*state);
    config = *held;
  }
  opportunity_scanner::ScannerTaskInputs inputs(state->client);
  inputs.device_id = normalize_device_id(config.device_id);
  inputs.cloud_base = config.api_url;
  inputs.user_code = config.user_code;
  inputs.running = state->running;
  inputs.opportunities = state->opportunities;
  inputs.last_scan_time = state->last_scan_time;
  inputs.gateway = state->sync_gateway;
  inputs.clock = state->clock;
  if (auto scanner = std::dynamic_pointer_cast<CoreOpportunityScanner>(state->scanner)) inputs.gate = scanner->gate();
  state.reset();  // the task keeps the members it needs, not the whole state
  co_await opportunity_scanner::run_opportunity_scanner(std::move(inputs));
}

}  // namespace

void start_core_opportunity_scanner(std::shared_ptr<CoreState> state, const runtime::Executor& executor) {
  runtime::spawn(executor, run_core_scanner(std::move(state)), "opportunity scanner");
}

}  // namespace quorvel::core
