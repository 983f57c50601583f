#pragma once
// The supervisor's status document: its complete picture of one pass (account, positions,
// market, symbol lists, modes, the exchange's ban state) as one JSON object, the variant of
// the state snapshot that the supervisor pushes. Members go out in ascending byte order of
// their keys (nlohmann objects are sorted maps); a float that is not finite is written as
// null by the JSON writer. Built anew on every pass and never stored.

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/supervisor/status_views.hpp"
#include "bin/core/supervisor/supervisor_pass.hpp"
#include "records/balance.hpp"
#include "records/opportunity_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// The exchange's ban and IP-restriction state as one pass reports it.
struct BanSnapshot {
  bool banned = false;
  std::int64_t ban_until_ms = 0;
  bool ip_restricted = false;
  std::optional<std::string> ip_restriction_message;
  std::optional<nlohmann::json> ip_info;
};

// What the document is built from besides the pass and its views.
struct StatusDocumentInputs {
  nlohmann::json asset_precisions = nlohmann::json::object();
  BanSnapshot ban;
  records::FuturesAccountBalanceSummary totals;  // a copy of the account figures
};

// The precision rules of the relevant symbols and of the opportunities' symbols (each under
// its key as stored), from one copy of the rule map.
runtime::Task<nlohmann::json> filter_asset_precisions(std::shared_ptr<CoreState> state,
                                                      std::set<std::string> relevant_symbols,
                                                      std::vector<records::OpportunitySignal> opportunities);

// The same filter over a copy of the map.
nlohmann::json filter_precision_rules(const std::map<std::string, nlohmann::json>& rules,
                                      std::set<std::string> relevant_symbols,
                                      const std::vector<records::OpportunitySignal>& opportunities);

// The exchange client's process-wide ban state; a ban end of 1..99,999,999,999 is seconds.
BanSnapshot read_ban_state(const binance::BinanceClient& client);

// One scanner signal as its document entry; "combinedScore" rounded half away from zero
// (NaN: 0; beyond the signed 64-bit range: the nearest limit).
nlohmann::json opportunity_to_json(const records::OpportunitySignal& signal);

// True for exactly "vds" in any ASCII letter case.
bool is_vds_mode(std::string_view mode);

// The keys that the push document repeats at its own top level, set on `doc` from the pass's
// values; "lastFilledOrderTime" is read from the counter at this moment.
void set_shared_status_keys(nlohmann::json& doc, const SupervisorPass& pass, const StatusViews& views,
                            const StatusDocumentInputs& inputs, const std::atomic<std::int64_t>& last_filled_order_time);

// The whole status document; "lastUpdated" is the clock's time at the moment it is set.
nlohmann::json build_status_document(const SupervisorPass& pass, const StatusViews& views,
                                     const StatusDocumentInputs& inputs,
                                     const std::atomic<std::int64_t>& last_filled_order_time,
                                     const runtime::Clock& clock);

}  // namespace quorvel::core
