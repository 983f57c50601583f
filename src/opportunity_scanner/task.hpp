#pragma once
// The scanner task: one scan 30 s after the core starts, then one every hour at minute 02 of
// the UTC clock, while the running flag is set. It finds the device id in the cloud when the
// core started without one.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "opportunity_scanner/scan.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::opportunity_scanner {

inline constexpr std::chrono::seconds kFirstScanDelay{30};

struct ScannerTaskInputs {
  explicit ScannerTaskInputs(binance::BinanceClient client_) : client(std::move(client_)) {}

  binance::BinanceClient client;
  std::string device_id;   // the configured one; may be empty
  std::string cloud_base;
  std::string user_code;
  std::shared_ptr<std::atomic<bool>> running;
  OpportunityList opportunities;
  ScanTime last_scan_time;
  std::shared_ptr<sync_gateway::SyncGateway> gateway;
  std::shared_ptr<runtime::Clock> clock;  // null: the system clock
  std::shared_ptr<ScanGate> gate;         // shared with the scan commands; null: a gate of its own
};

// Seconds from mm:ss (UTC) to the next minute 02: ((2 if m < 2 else 62) - m) x 60 - s, and
// at least 60 (a wait below 61 s becomes 60 s).
std::int64_t seconds_until_minute_two(std::int64_t now_ms);

// GET <cloud>/api/sync?op=getDeviceIdByUser&userCode=<trimmed code> (4 s, the cloud headers
// without a device id). The answer's "deviceId" text, its ASCII letters and digits kept and
// upper-cased, when that leaves exactly 6 characters; none otherwise (the status is not
// checked: any JSON body is examined).
runtime::Task<std::optional<std::string>> discover_device_id(std::string cloud_base, std::string user_code);

runtime::Task<void> run_opportunity_scanner(ScannerTaskInputs inputs);
// Spawns run_opportunity_scanner on the executor and returns at once.
void start_opportunity_scanner(const runtime::Executor& executor, ScannerTaskInputs inputs);

}  // namespace quorvel::opportunity_scanner
