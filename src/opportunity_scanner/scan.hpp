#pragma once
// One opportunity scan: the 24 h tickers of all futures symbols, the user's threshold level
// from the cloud settings, 100 four-hour candles of each tier symbol that trades enough, and
// a long or short signal for every symbol whose score passes its tier's cut-off with more
// matching indicators than the level. The signals are then published: stored in the shared
// list with the scan time, pushed to the cloud and summarised to the mobile panel.
//
// Only one scan runs at a time through a ScanGate (one scan already reads every tier symbol's
// candles against the exchange's weight budget): a trigger that comes while a scan runs gets
// a scan of its own right after it, so the last scan to finish has read the newest settings.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/market_data.hpp"
#include "records/opportunity_signal.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::opportunity_scanner {

using OpportunityList = std::shared_ptr<runtime::AsyncLocked<std::vector<records::OpportunitySignal>>>;
using ScanTime = std::shared_ptr<std::atomic<std::int64_t>>;

// The level a signal's match count must exceed; 5, 8 or 10 from the settings, else 8.
inline constexpr int kDefaultThresholdLevel = 8;

struct ScanSummary {
  std::uint64_t low_count = 0;
  std::uint64_t medium_count = 0;
  std::uint64_t high_count = 0;
  std::uint64_t total_count = 0;
  std::int64_t finished_at = 0;  // ms, after the publishing steps
};

// What a scan gives its caller: its signals, and the summary when it had a device id.
struct ScanOutcome {
  std::vector<records::OpportunitySignal> signals;
  std::optional<ScanSummary> summary;
};

struct ScanInputs {
  explicit ScanInputs(binance::BinanceClient client_) : client(std::move(client_)) {}

  binance::BinanceClient client;
  std::string device_id;   // empty: nothing goes to the cloud but the settings read
  std::string cloud_base;  // the vendor's cloud
  std::string user_code;
  OpportunityList opportunities;  // null: not stored
  ScanTime last_scan_time;        // null: not stored
  std::shared_ptr<sync_gateway::SyncGateway> gateway;  // null: no instant push
  std::shared_ptr<runtime::Clock> clock;                // null: the system clock
};

// GET <futures REST>/fapi/v1/ticker/24hr through the client's request road (weight gate, ban
// bookkeeping, used weight). Elements without a non-empty "symbol" text are skipped; a later
// element replaces an earlier one of the same symbol; an answer that is not an array gives
// an empty map.
runtime::Task<Result<std::map<std::string, records::TickerSnapshot>>> fetch_futures_tickers_24h(
    const binance::BinanceClient& client);

// The level of a settings answer: the first of /settings/occasionThresholdLevel,
// /settings/uiPreferences/occasionThresholdLevel, /settings/tradingParams/occasionThresholdLevel
// that exists, taken only when it is the integer 5, 8 or 10; else 8.
int threshold_level_of(const nlohmann::json& answer);
// The user's level from the cloud settings (4 s); 8 without a base address or user code, on
// any failure, or for any other value.
runtime::Task<int> read_threshold_level(std::string cloud_base, std::string user_code);

// The price as the console shows it: plain decimal notation, the shortest text that reads
// back as the same value ("65000", "0.00001234").
std::string plain_decimal(double v);

// The whole scan and its publishing. Fails only when the tickers cannot be read (nothing is
// stored or pushed then).
runtime::Task<Result<ScanOutcome>> scan_opportunities(ScanInputs inputs);

// One signal as the cloud documents and the interface carry it (keys in byte order).
nlohmann::json opportunity_to_json(const records::OpportunitySignal& signal);

// The publishing steps at the end of every scan: the shared list replaced (its lock held
// for the copy alone), the scan time stored, the instant push and, for a non-empty scan, the
// summary push. None when the device id is empty.
runtime::Task<std::optional<ScanSummary>> publish_opportunity_signals(
    std::vector<records::OpportunitySignal> signals, std::uint64_t low_count, std::uint64_t medium_count,
    std::uint64_t high_count, std::uint64_t total_count, std::int64_t scan_time, const ScanInputs& inputs);

// One scan at a time. run() starts a scan when none is running. A run() that comes while one
// is running gets a follow-up scan that starts when the running one ends; at most one
// follow-up waits: a run() that comes while one waits joins it and returns its outcome. The
// follow-up scans with the inputs of the last run() that joined it, and reads the threshold
// level at its own start like every scan, so a level saved while a scan ran is the one the
// list is published with.
class ScanGate {
 public:
  runtime::Task<Result<ScanOutcome>> run(ScanInputs inputs);
  // Scans started (not joined) so far.
  std::uint64_t scans_started() const;

 private:
  struct Flight {
    std::mutex mutex;
    std::optional<Result<ScanOutcome>> outcome;
    runtime::detail::WaitList waiters;
    std::optional<ScanInputs> inputs;  // a waiting follow-up's, under the gate's mutex
  };
  static runtime::Task<Result<ScanOutcome>> join(std::shared_ptr<Flight> flight);
  void finish(const std::shared_ptr<Flight>& flight, Result<ScanOutcome> outcome);

  mutable std::mutex mutex_;
  std::shared_ptr<Flight> current_;  // the scan running
  std::shared_ptr<Flight> next_;     // the follow-up waiting for it
  std::uint64_t started_ = 0;
};

}  // namespace quorvel::opportunity_scanner
