// The immediate runs of the market intelligence (an opportunity scan, an on-chain cycle) and
// the language push. None of them acknowledges; they report on the console only.

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "bin/core/remote/jobs/scan_jobs.hpp"
#include "bin/core/onchain/onchain_tasks.hpp"
#include "records/onchain.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {

namespace {

using Json = nlohmann::json;

// The parameters are taken by value because the task may still be suspended after its starter has
// returned; the coroutine keeps its own state, job and name.
runtime::Task<void> run_scan_job(std::shared_ptr<CoreState> state, OpportunityScanJob job, std::string name) {
  if (job.level) {
    log::status(fmt::format("⚡ [Core] Immediate opportunity scan triggered by PWA command (level: {})...", *job.level));
  } else {
    log::status("⚡ [Core] Immediate opportunity scan triggered by START_OCCASION_SCAN command...");
  }
  // A local owner keeps the scanner alive across the await, even if the slot in the state is
  // reassigned meanwhile.
  std::shared_ptr<OpportunityScanner> scanner = state->scanner;
  if (!scanner) {
    log::status_err("⚠️ [Core] " + unavailable_job_error(name));
    co_return;
  }
  // The scan stores, pushes and reports its signals itself; its outcome is not the job's.
  Result<std::vector<records::OpportunitySignal>> signals =
      co_await scanner->scan_opportunities(std::move(job.device_id), std::move(job.cloud_base), std::move(job.user_code));
  (void)signals;
}

// Copies the held values that fetch_readings receives. The caller must hold the on-chain slot
// while this runs; the result is used after the slot is released. The two averages come from the
// slot itself, the rest from its data record.
OnchainFallbacks fallbacks_of(const OnChainState& onchain) {
  OnchainFallbacks out;
  out.fng_data = onchain.data.fngData;
  out.taker_buy_ratio = onchain.data.binanceTakerBuyRatio;
  out.taker_buy_avg = onchain.taker_buy_avg;
  out.long_ratio = onchain.data.btcLongRatio;
  out.long_ratio_avg = onchain.long_ratio_avg;
  out.defi_tvl = onchain.data.defiTvl;
  out.eth_gas_price = onchain.data.ethGasPrice;
  return out;
}

// Takes the slot twice: briefly to copy the fallbacks, then again to merge, analyze and save.
// Another pass may change the slot between the two, so the second part merges the readings into
// what is held then and does not write the earlier copy back.
runtime::Task<void> run_onchain_refresh(std::shared_ptr<CoreState> state, OnchainRefreshJob job) {
  std::shared_ptr<OnchainAnalyzer> analyzer = state->onchain_analyzer;
  if (!analyzer) {
    log::status_err("⚠️ [Core OnChain] " + unavailable_job_error("run_onchain_refresh_job"));
    co_return;
  }
  OnchainFallbacks fallbacks;
  {
    auto onchain = co_await state->onchain->lock();
    fallbacks = fallbacks_of(*onchain);
  }
  // The feeds are fetched without the slot held.
  OnchainReadings readings = co_await analyzer->fetch_readings(std::move(fallbacks));

  records::OnChainData after;
  {
    auto onchain = co_await state->onchain->lock();
    // One clock reading serves both the analysis and lastUpdated, so the two agree.
    const std::int64_t now = state->clock->now_ms();
    // The readings go in before analyze, which works on the slot and would otherwise judge the
    // previous values.
    store_onchain_readings(*onchain, std::move(readings));
    std::vector<records::OnChainAlert> alerts = analyzer->analyze(*onchain, now);
    onchain->data.lastUpdated = now;
    // The alerts join the log before the save and the copy below, so the file and the push both
    // carry them.
    prepend_onchain_alerts(onchain->data, std::move(alerts));
    // The file is written with the slot held, as the analyzer's passes write it: a whale pass
    // that comes meanwhile writes its own file after this one, never before it.
    const std::optional<std::filesystem::path> local_folder;  // the core's local data folder
    Status saved = co_await save_onchain_snapshot(onchain->data, local_folder);
    // A failed save is only reported: the slot keeps the new data and the push still goes ahead.
    if (!saved) log::status_err("⚠️ [Core OnChain] " + log::escape_for_log(saved.error()));
    after = onchain->data;
  }

  // The push works on the copy, with the slot released.
  if (job.device_id.empty() || !state->sync_gateway) co_return;
  Json mini = Json::object();
  mini["onchainData"] = records::onchain_data_to_value(after);
  Json document = Json::object();
  document["miniState"] = std::move(mini);
  document["timestamp"] = state->clock->now_ms();
  Status pushed = co_await sync_gateway::push_mini_state(state->sync_gateway, job.device_id, std::move(document));
  (void)pushed;
  log::status("📡 [Core OnChain] Manual refresh instantly pushed to Central Sync.");
}

// Holds just the gateway and the clock, not the whole core state, for as long as the push takes.
runtime::Task<void> push_language_change(std::shared_ptr<sync_gateway::SyncGateway> gateway, LanguagePushJob job,
                                         std::shared_ptr<runtime::Clock> clock) {
  Json document = language_push_document(job, clock->now_ms());
  Status pushed = co_await sync_gateway::push_mini_state(std::move(gateway), job.device_id, std::move(document));
  (void)pushed;
}

}  // namespace

void store_onchain_readings(OnChainState& onchain, OnchainReadings readings) {
  records::OnChainData& data = onchain.data;
  // A reading that is not finite keeps the value held: the kept file could not hold it.
  onchain::store_finite(data.binanceTakerBuyRatio, readings.taker_buy_ratio);
  // The two averages are stored in the slot beside the data record, so they are not part of what
  // is saved or pushed from that record.
  onchain::store_finite(onchain.taker_buy_avg, readings.taker_buy_avg);
  onchain::store_finite(data.btcLongRatio, readings.long_ratio);
  onchain::store_finite(onchain.long_ratio_avg, readings.long_ratio_avg);
  if (!readings.fng_data.empty()) data.fngData = std::move(readings.fng_data);
  // Zero and negative values count as no reading here and for the gas price. The finite test is
  // still needed, since positive infinity would pass the comparison.
  if (std::isfinite(readings.defi_tvl) && readings.defi_tvl > 0) data.defiTvl = readings.defi_tvl;
  if (std::isfinite(readings.eth_gas_price) && readings.eth_gas_price > 0) data.ethGasPrice = readings.eth_gas_price;
  if (readings.active_addresses) data.activeAddresses = readings.active_addresses;
  if (readings.tx_count_24h) data.txCount24h = readings.tx_count_24h;
  if (readings.whale_txs.empty()) return;
  for (records::WhaleTx& tx : readings.whale_txs) {
    const bool listed = std::any_of(data.whaleTxs.begin(), data.whaleTxs.end(),
                                    [&tx](const records::WhaleTx& known) { return known.id == tx.id; });
    // Each new transaction goes to the front, so a batch ends up reversed: held [C] with readings
    // [A, B] gives [B, A, C]. An id repeated within the batch is also dropped, because the first
    // one is already listed when the second is checked.
    if (!listed) data.whaleTxs.insert(data.whaleTxs.begin(), std::move(tx));
  }
  // Cutting from the back drops the entries that were put in earliest, which holds only while
  // additions go to the front.
  if (data.whaleTxs.size() > kOnchainWhaleTxLimit) data.whaleTxs.resize(kOnchainWhaleTxLimit);
}

// Puts the alerts in front as one block, keeping their order: held [c] with new [a, b] gives [a,
// b, c]. If the new alerts alone exceed the limit, the last of them are cut too and nothing older
// stays.
void prepend_onchain_alerts(records::OnChainData& data, std::vector<records::OnChainAlert> alerts) {
  data.alertsLog.insert(data.alertsLog.begin(), std::make_move_iterator(alerts.begin()),
                        std::make_move_iterator(alerts.end()));
  if (data.alertsLog.size() > kOnchainAlertLimit) data.alertsLog.resize(kOnchainAlertLimit);
}

// Builds the document from its arguments alone. The same code is written to language, lang,
// deviceInfo.lang and miniState.settings.language; a change to one must be made to all four, or
// readers of different fields would see different languages.
Json language_push_document(const LanguagePushJob& job, std::int64_t now_ms) {
  Json info = Json::object();
  info["lang"] = job.code;
  info["platform"] = job.platform;
  Json settings = Json::object();
  settings["language"] = job.code;
  Json mini = Json::object();
  mini["settings"] = std::move(settings);
  Json document = Json::object();
  document["language"] = job.code;
  document["lang"] = job.code;
  document["deviceInfo"] = std::move(info);
  document["miniState"] = std::move(mini);
  document["lastSeen"] = now_ms;
  return document;
}

// One starter method serves both scan commands: setOccasionThreshold hands over its level,
// START_OCCASION_SCAN none.
void CoreCommandJobs::run_opportunity_scan_job(OpportunityScanJob job) {
  std::shared_ptr<CoreState> current = state();
  if (!current) return;
  // The name is chosen while the job is still intact, as the next line moves it away. It serves
  // both as the task's name and in the message about a missing scanner.
  const char* name = job.level ? "run_opportunity_scan_job" : "run_triggered_scan_job";
  start(run_scan_job(std::move(current), std::move(job), name), name);
}

void CoreCommandJobs::run_onchain_refresh_job(OnchainRefreshJob job) {
  std::shared_ptr<CoreState> current = state();
  if (!current) return;
  start(run_onchain_refresh(std::move(current), std::move(job)), "run_onchain_refresh_job");
}

void CoreCommandJobs::push_language_job(LanguagePushJob job) {
  std::shared_ptr<CoreState> current = state();
  // Without a gateway there is nothing to do, so no task starts. The on-chain refresh differs: it
  // still updates and saves locally and skips just its push.
  if (!current || !current->sync_gateway) return;
  start(push_language_change(current->sync_gateway, std::move(job), current->clock), "push_language_change_job");
}

}  // namespace quorvel::core::remote
