#pragma once
// The opportunity scanner as the core runs it: the scan commands' OpportunityScanner over the
// core's exchange client, signal list, scan time and cloud gateway, and the hourly task. Both
// go through one ScanGate, so a command that comes while the task scans gets its scan right
// after that one, never beside it.

#include <memory>

#include "bin/core/core_state.hpp"
#include "opportunity_scanner/scan.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::core {

class CoreOpportunityScanner final : public OpportunityScanner {
 public:
  // Holds the state's members, not the state (the state holds the scanner).
  explicit CoreOpportunityScanner(const CoreState& state);

  runtime::Task<Result<std::vector<records::OpportunitySignal>>> scan_opportunities(
      std::string device_id, std::string cloud_base, std::string user_code) override;

  const std::shared_ptr<opportunity_scanner::ScanGate>& gate() const { return gate_; }

 private:
  binance::BinanceClient client_;
  opportunity_scanner::OpportunityList opportunities_;
  opportunity_scanner::ScanTime last_scan_time_;
  std::shared_ptr<sync_gateway::SyncGateway> gateway_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<opportunity_scanner::ScanGate> gate_ = std::make_shared<opportunity_scanner::ScanGate>();
};

// Sets state->scanner; called before the state is shared with any task.
void install_opportunity_scanner(const std::shared_ptr<CoreState>& state);

// Spawns the hourly scanner task with the configured device id (normalised), cloud address
// and user code, through the installed scanner's gate.
void start_core_opportunity_scanner(std::shared_ptr<CoreState> state, const runtime::Executor& executor);

}  // namespace quorvel::core
