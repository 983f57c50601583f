#pragma once
// The on-chain analyzer's snapshot (OnChainData with its alerts, outlook, whale trades and
// fear-and-greed readings) and the user's alarm thresholds. Kept in onchain_data.json and
// onchain_settings.json, handed out as JSON values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

struct FnGData {
  std::int64_t value = 0;  // 0 to 100
  std::string classification;
  std::string timestamp;  // as the index source gives it

  bool operator==(const FnGData&) const = default;
};

struct TrendOutlook {
  std::string label;
  std::string color;
  std::string class_;  // JSON key "class"
  std::string desc;
  // The snapshot keys of the inputs whose feed failed in the analysis behind this outlook
  // (their last good values were used); left out of JSON when absent.
  std::optional<std::vector<std::string>> missing;

  bool operator==(const TrendOutlook&) const = default;
};

struct OnChainAlert {
  std::string id;
  std::string time;  // "%I:%M:%S %p"
  std::string type;
  std::string category;
  std::string title;
  std::string message;
  std::optional<std::vector<std::string>> params;  // left out of JSON when absent

  bool operator==(const OnChainAlert&) const = default;
};

struct OnChainAlarmSettings {
  bool alertsEnabled = true;
  bool alertsMuted = false;
  std::int64_t alertMinFng = 35;
  std::int64_t alertMaxFng = 75;
  double alertWhaleValue = 100000.0;
  double alertMaxGas = 1.0;
  double alertMinTakerBuy = 49.0;

  bool operator==(const OnChainAlarmSettings&) const = default;
};

struct WhaleTx {
  std::string id;
  std::string time;  // "%I:%M:%S %p"
  std::string blockchain;
  std::string token;
  double amount = 0.0;
  double valueUsd = 0.0;
  std::string fromAddr;
  std::string toAddr;
  std::string flowType;
  std::optional<bool> isNew;  // left out of JSON when absent

  bool operator==(const WhaleTx&) const = default;
};

struct OnChainData {
  std::int64_t unifiedIndex = 50;
  double whaleAccumulationRatio = 50.0;
  std::int64_t currentFng = 50;
  double binanceTakerBuyRatio = 50.0;
  double btcLongRatio = 50.0;
  double stablecoinInflow = 140000000.0;
  std::optional<double> defiTvl;
  std::vector<OnChainAlert> alertsLog;
  TrendOutlook outlook;
  std::optional<double> ethGasPrice;
  std::optional<std::int64_t> activeAddresses;
  std::optional<std::int64_t> txCount24h;
  double whaleDiff = 0.0;
  double takerDiff = 0.0;
  double fngDiff = 0.0;
  double lsDiff = 0.0;
  std::vector<WhaleTx> whaleTxs;
  std::vector<FnGData> fngData;
  std::int64_t lastUpdated = 0;  // ms since the Unix epoch
  // When each feed-fed value was last read good (ms since the Unix epoch, by snapshot key),
  // so a value kept over a failed feed shows its age; left out of JSON when absent.
  std::optional<std::map<std::string, std::int64_t>> feedsUpdatedAt;

  bool operator==(const OnChainData&) const = default;
};

// The thresholds the core starts with when onchain_settings.json cannot be read.
OnChainAlarmSettings default_onchain_alarm_settings();

// The neutral snapshot the core starts with when onchain_data.json cannot be read; the
// outlook of index 50 is the analyzer's to compute, so the caller passes it.
OnChainData neutral_onchain_data(std::int64_t now_ms, TrendOutlook outlook);

// Readers at a source's position (object or array shape), used for nested records.
bool read_value(json::TextReader& in, FnGData& v);
bool read_value(json::ValueReader& in, FnGData& v);
bool read_value(json::TextReader& in, TrendOutlook& v);
bool read_value(json::ValueReader& in, TrendOutlook& v);
bool read_value(json::TextReader& in, OnChainAlert& v);
bool read_value(json::ValueReader& in, OnChainAlert& v);
bool read_value(json::TextReader& in, OnChainAlarmSettings& v);
bool read_value(json::ValueReader& in, OnChainAlarmSettings& v);
bool read_value(json::TextReader& in, WhaleTx& v);
bool read_value(json::ValueReader& in, WhaleTx& v);
bool read_value(json::TextReader& in, OnChainData& v);
bool read_value(json::ValueReader& in, OnChainData& v);

// Readers of JSON text: one record, object or array shape, only whitespace after it;
// nesting is limited to 127 levels. The two kept files are read field by field: a float
// written as null (earlier versions wrote a value that was not finite so) takes its initial
// value, and a whale trade whose amount or value is null is left out, so one bad figure no
// longer costs the whole file.
Result<OnChainData> parse_onchain_data(std::string_view text);
Result<OnChainAlarmSettings> parse_onchain_alarm_settings(std::string_view text);
Result<WhaleTx> parse_whale_tx(std::string_view text);

// JSON values (keys in byte order once printed); non-finite floats become null.
nlohmann::json whale_tx_to_value(const WhaleTx& tx);
nlohmann::json onchain_alert_to_value(const OnChainAlert& alert);
nlohmann::json fng_data_to_value(const FnGData& reading);
nlohmann::json trend_outlook_to_value(const TrendOutlook& outlook);
nlohmann::json onchain_data_to_value(const OnChainData& data);
nlohmann::json onchain_alarm_settings_to_value(const OnChainAlarmSettings& settings);
nlohmann::json whale_txs_to_value(const std::vector<WhaleTx>& txs);
nlohmann::json onchain_alerts_to_value(const std::vector<OnChainAlert>& alerts);
nlohmann::json fng_data_list_to_value(const std::vector<FnGData>& readings);

// Text form (the kept files): keys in declared order; an absent isNew or params is left
// out, an absent optional number written as null.
void write_whale_tx(json::TextWriter& out, const WhaleTx& tx);
void write_onchain_alert(json::TextWriter& out, const OnChainAlert& alert);
void write_fng_data(json::TextWriter& out, const FnGData& reading);
void write_trend_outlook(json::TextWriter& out, const TrendOutlook& outlook);
void write_onchain_data(json::TextWriter& out, const OnChainData& data);
void write_onchain_alarm_settings(json::TextWriter& out, const OnChainAlarmSettings& settings);

// Member writers of the nested members: the key (after a comma when members precede it)
// and the member's text.
void write_whale_txs_member(json::TextWriter& out, const std::vector<WhaleTx>& txs);
void write_alerts_log_member(json::TextWriter& out, const std::vector<OnChainAlert>& alerts);
void write_outlook_member(json::TextWriter& out, const TrendOutlook& outlook);
void write_fng_data_member(json::TextWriter& out, const std::vector<FnGData>& readings);
void write_params_member(json::TextWriter& out, const std::vector<std::string>& params);

// The snapshot as the kept file may hold it: every float that is not finite takes its initial
// value (an optional one is left absent), and a whale trade whose amount or value is not
// finite is left out. The file never holds null for a figure.
OnChainData with_finite_figures(OnChainData data);

// Whole compact texts, as the analyzer saves them.
std::string serialize_onchain_data(const OnChainData& data);
std::string serialize_onchain_alarm_settings(const OnChainAlarmSettings& settings);
std::string serialize_trend_outlook(const TrendOutlook& outlook);
std::string serialize_whale_tx(const WhaleTx& tx);

}  // namespace quorvel::records
