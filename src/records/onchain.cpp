#include "records/onchain.hpp"

#include <cmath>
#include <limits>

#include "json/record.hpp"
#include "json/value.hpp"

namespace quorvel::records {
namespace {

using json::Presence;

// The kept on-chain files are read with one level less nesting than the exchange answers.
constexpr int kOnChainMaxDepth = 127;

constexpr json::Field kFngFields[] = {{"value"}, {"classification"}, {"timestamp"}};
constexpr json::RecordSpec kFngSpec{"struct FnGData", "struct FnGData with 3 elements",
                                    kFngFields};

constexpr json::Field kOutlookFields[] = {{"label"}, {"color"}, {"class"}, {"desc"},
                                          {"missing", Presence::optional}};
constexpr json::RecordSpec kOutlookSpec{"struct TrendOutlook",
                                        "struct TrendOutlook with 5 elements", kOutlookFields};

constexpr json::Field kAlertFields[] = {{"id"},    {"time"},    {"type"},
                                        {"category"}, {"title"}, {"message"},
                                        {"params", Presence::optional}};
constexpr json::RecordSpec kAlertSpec{"struct OnChainAlert", "struct OnChainAlert with 7 elements",
                                      kAlertFields};

constexpr json::Field kAlarmFields[] = {{"alertsEnabled"},   {"alertsMuted"}, {"alertMinFng"},
                                        {"alertMaxFng"},     {"alertWhaleValue"},
                                        {"alertMaxGas"},     {"alertMinTakerBuy"}};
constexpr json::RecordSpec kAlarmSpec{"struct OnChainAlarmSettings",
                                      "struct OnChainAlarmSettings with 7 elements", kAlarmFields};

constexpr json::Field kWhaleFields[] = {{"id"},       {"time"},     {"blockchain"}, {"token"},
                                        {"amount"},   {"valueUsd"}, {"fromAddr"},   {"toAddr"},
                                        {"flowType"}, {"isNew", Presence::optional}};
constexpr json::RecordSpec kWhaleSpec{"struct WhaleTx", "struct WhaleTx with 10 elements",
                                      kWhaleFields};

constexpr json::Field kDataFields[] = {
    {"unifiedIndex"},
    {"whaleAccumulationRatio"},
    {"currentFng"},
    {"binanceTakerBuyRatio"},
    {"btcLongRatio"},
    {"stablecoinInflow"},
    {"defiTvl", Presence::optional},
    {"alertsLog"},
    {"outlook"},
    {"ethGasPrice", Presence::optional},
    {"activeAddresses", Presence::optional},
    {"txCount24h", Presence::optional},
    {"whaleDiff"},
    {"takerDiff"},
    {"fngDiff"},
    {"lsDiff"},
    {"whaleTxs"},
    {"fngData"},
    {"lastUpdated"},
    {"feedsUpdatedAt", Presence::optional},
};
constexpr json::RecordSpec kDataSpec{"struct OnChainData", "struct OnChainData with 20 elements",
                                     kDataFields};

// A float of a kept file: null (what a value that was not finite became when written) keeps
// the record's initial value, so the rest of the file still loads.
template <class Src>
bool read_kept_float(Src& in, double& v) {
  bool was_null = false;
  if (!in.take_null(was_null)) return false;
  return was_null || json::read_value(in, v);
}

// The same for the figures of a kept whale trade, marked NaN so that the list drops the trade.
template <class Src>
bool read_kept_trade_float(Src& in, double& v) {
  bool was_null = false;
  if (!in.take_null(was_null)) return false;
  if (was_null) v = std::numeric_limits<double>::quiet_NaN();
  return was_null || json::read_value(in, v);
}

template <class Src>
bool read_fng_field(Src& in, FnGData& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.value);
    case 1: return json::read_value(in, r.classification);
    case 2: return json::read_value(in, r.timestamp);
  }
  return false;
}

template <class Src>
bool read_outlook_field(Src& in, TrendOutlook& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.label);
    case 1: return json::read_value(in, r.color);
    case 2: return json::read_value(in, r.class_);
    case 3: return json::read_value(in, r.desc);
    case 4: return json::read_value(in, r.missing);
  }
  return false;
}

template <class Src>
bool read_alert_field(Src& in, OnChainAlert& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.id);
    case 1: return json::read_value(in, r.time);
    case 2: return json::read_value(in, r.type);
    case 3: return json::read_value(in, r.category);
    case 4: return json::read_value(in, r.title);
    case 5: return json::read_value(in, r.message);
    case 6: return json::read_value(in, r.params);
  }
  return false;
}

template <class Src>
bool read_alarm_field(Src& in, OnChainAlarmSettings& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.alertsEnabled);
    case 1: return json::read_value(in, r.alertsMuted);
    case 2: return json::read_value(in, r.alertMinFng);
    case 3: return json::read_value(in, r.alertMaxFng);
    case 4: return read_kept_float(in, r.alertWhaleValue);
    case 5: return read_kept_float(in, r.alertMaxGas);
    case 6: return read_kept_float(in, r.alertMinTakerBuy);
  }
  return false;
}

template <class Src>
bool read_whale_field(Src& in, WhaleTx& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.id);
    case 1: return json::read_value(in, r.time);
    case 2: return json::read_value(in, r.blockchain);
    case 3: return json::read_value(in, r.token);
    case 4: return json::read_value(in, r.amount);
    case 5: return json::read_value(in, r.valueUsd);
    case 6: return json::read_value(in, r.fromAddr);
    case 7: return json::read_value(in, r.toAddr);
    case 8: return json::read_value(in, r.flowType);
    case 9: return json::read_value(in, r.isNew);
  }
  return false;
}

template <class Src>
bool read_kept_whale_field(Src& in, WhaleTx& r, std::size_t field) {
  if (field == 4) return read_kept_trade_float(in, r.amount);
  if (field == 5) return read_kept_trade_float(in, r.valueUsd);
  return read_whale_field(in, r, field);
}

bool finite_trade(const WhaleTx& tx) { return std::isfinite(tx.amount) && std::isfinite(tx.valueUsd); }

// The whale trades of a kept snapshot; a trade with a figure written as null is left out.
template <class Src>
bool read_kept_whale_txs(Src& in, std::vector<WhaleTx>& v) {
  const bool ok = json::read_list(in, v, [](Src& s, WhaleTx& tx) {
    return json::read_record(s, kWhaleSpec, tx, read_kept_whale_field<Src>);
  });
  if (ok) std::erase_if(v, [](const WhaleTx& tx) { return !finite_trade(tx); });
  return ok;
}

template <class Src>
bool read_data_field(Src& in, OnChainData& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.unifiedIndex);
    case 1: return read_kept_float(in, r.whaleAccumulationRatio);
    case 2: return json::read_value(in, r.currentFng);
    case 3: return read_kept_float(in, r.binanceTakerBuyRatio);
    case 4: return read_kept_float(in, r.btcLongRatio);
    case 5: return read_kept_float(in, r.stablecoinInflow);
    case 6: return json::read_value(in, r.defiTvl);
    case 7: return json::read_value(in, r.alertsLog);
    case 8: return read_value(in, r.outlook);
    case 9: return json::read_value(in, r.ethGasPrice);
    case 10: return json::read_value(in, r.activeAddresses);
    case 11: return json::read_value(in, r.txCount24h);
    case 12: return read_kept_float(in, r.whaleDiff);
    case 13: return read_kept_float(in, r.takerDiff);
    case 14: return read_kept_float(in, r.fngDiff);
    case 15: return read_kept_float(in, r.lsDiff);
    case 16: return read_kept_whale_txs(in, r.whaleTxs);
    case 17: return json::read_value(in, r.fngData);
    case 18: return json::read_value(in, r.lastUpdated);
    case 19: return json::read_value(in, r.feedsUpdatedAt);
  }
  return false;
}

template <class T, class F>
nlohmann::json list_value(const std::vector<T>& items, F&& to_value) {
  nlohmann::json v = nlohmann::json::array();
  for (const auto& item : items) v.push_back(to_value(item));
  return v;
}

template <class T, class F>
void write_list(json::TextWriter& out, const std::vector<T>& items, F&& write_one) {
  out.begin_array();
  for (const auto& item : items) write_one(out, item);
  out.end_array();
}

template <class T, class F>
std::string to_compact_text(const T& record, F&& write_one) {
  json::TextWriter out(json::Layout::compact);
  write_one(out, record);
  return out.take();
}

}  // namespace

// ---- readers ---------------------------------------------------------------------------

bool read_value(json::TextReader& in, FnGData& v) {
  return json::read_record(in, kFngSpec, v, read_fng_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, FnGData& v) {
  return json::read_record(in, kFngSpec, v, read_fng_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, TrendOutlook& v) {
  return json::read_record(in, kOutlookSpec, v, read_outlook_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, TrendOutlook& v) {
  return json::read_record(in, kOutlookSpec, v, read_outlook_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, OnChainAlert& v) {
  return json::read_record(in, kAlertSpec, v, read_alert_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, OnChainAlert& v) {
  return json::read_record(in, kAlertSpec, v, read_alert_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, OnChainAlarmSettings& v) {
  return json::read_record(in, kAlarmSpec, v, read_alarm_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, OnChainAlarmSettings& v) {
  return json::read_record(in, kAlarmSpec, v, read_alarm_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, WhaleTx& v) {
  return json::read_record(in, kWhaleSpec, v, read_whale_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, WhaleTx& v) {
  return json::read_record(in, kWhaleSpec, v, read_whale_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, OnChainData& v) {
  return json::read_record(in, kDataSpec, v, read_data_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, OnChainData& v) {
  return json::read_record(in, kDataSpec, v, read_data_field<json::ValueReader>);
}

Result<OnChainData> parse_onchain_data(std::string_view text) {
  return json::parse_text<OnChainData>(text, kOnChainMaxDepth);
}
Result<OnChainAlarmSettings> parse_onchain_alarm_settings(std::string_view text) {
  return json::parse_text<OnChainAlarmSettings>(text, kOnChainMaxDepth);
}
Result<WhaleTx> parse_whale_tx(std::string_view text) {
  return json::parse_text<WhaleTx>(text, kOnChainMaxDepth);
}

// ---- defaults --------------------------------------------------------------------------

OnChainAlarmSettings default_onchain_alarm_settings() { return OnChainAlarmSettings{}; }

OnChainData neutral_onchain_data(std::int64_t now_ms, TrendOutlook outlook) {
  OnChainData d;  // the member defaults are the neutral values
  d.outlook = std::move(outlook);
  d.lastUpdated = now_ms;
  return d;
}

OnChainData with_finite_figures(OnChainData d) {
  const OnChainData initial;
  auto finite_or = [](double& v, double fallback) {
    if (!std::isfinite(v)) v = fallback;
  };
  finite_or(d.whaleAccumulationRatio, initial.whaleAccumulationRatio);
  finite_or(d.binanceTakerBuyRatio, initial.binanceTakerBuyRatio);
  finite_or(d.btcLongRatio, initial.btcLongRatio);
  finite_or(d.stablecoinInflow, initial.stablecoinInflow);
  finite_or(d.whaleDiff, initial.whaleDiff);
  finite_or(d.takerDiff, initial.takerDiff);
  finite_or(d.fngDiff, initial.fngDiff);
  finite_or(d.lsDiff, initial.lsDiff);
  if (d.defiTvl && !std::isfinite(*d.defiTvl)) d.defiTvl.reset();
  if (d.ethGasPrice && !std::isfinite(*d.ethGasPrice)) d.ethGasPrice.reset();
  std::erase_if(d.whaleTxs, [](const WhaleTx& tx) { return !finite_trade(tx); });
  return d;
}

// ---- JSON values -----------------------------------------------------------------------

nlohmann::json whale_tx_to_value(const WhaleTx& tx) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = tx.id;
  v["time"] = tx.time;
  v["blockchain"] = tx.blockchain;
  v["token"] = tx.token;
  v["amount"] = json::float_value(tx.amount);
  v["valueUsd"] = json::float_value(tx.valueUsd);
  v["fromAddr"] = tx.fromAddr;
  v["toAddr"] = tx.toAddr;
  v["flowType"] = tx.flowType;
  if (tx.isNew) v["isNew"] = *tx.isNew;
  return v;
}

nlohmann::json onchain_alert_to_value(const OnChainAlert& a) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = a.id;
  v["time"] = a.time;
  v["type"] = a.type;
  v["category"] = a.category;
  v["title"] = a.title;
  v["message"] = a.message;
  if (a.params) v["params"] = *a.params;  // an empty list stays an empty array
  return v;
}

nlohmann::json fng_data_to_value(const FnGData& r) {
  nlohmann::json v = nlohmann::json::object();
  v["value"] = r.value;
  v["classification"] = r.classification;
  v["timestamp"] = r.timestamp;
  return v;
}

nlohmann::json trend_outlook_to_value(const TrendOutlook& o) {
  nlohmann::json v = nlohmann::json::object();
  v["label"] = o.label;
  v["color"] = o.color;
  v["class"] = o.class_;
  v["desc"] = o.desc;
  if (o.missing) v["missing"] = *o.missing;
  return v;
}

nlohmann::json whale_txs_to_value(const std::vector<WhaleTx>& txs) {
  return list_value(txs, whale_tx_to_value);
}
nlohmann::json onchain_alerts_to_value(const std::vector<OnChainAlert>& alerts) {
  return list_value(alerts, onchain_alert_to_value);
}
nlohmann::json fng_data_list_to_value(const std::vector<FnGData>& readings) {
  return list_value(readings, fng_data_to_value);
}

nlohmann::json onchain_data_to_value(const OnChainData& d) {
  nlohmann::json v = nlohmann::json::object();
  v["unifiedIndex"] = d.unifiedIndex;
  v["whaleAccumulationRatio"] = json::float_value(d.whaleAccumulationRatio);
  v["currentFng"] = d.currentFng;
  v["binanceTakerBuyRatio"] = json::float_value(d.binanceTakerBuyRatio);
  v["btcLongRatio"] = json::float_value(d.btcLongRatio);
  v["stablecoinInflow"] = json::float_value(d.stablecoinInflow);
  v["defiTvl"] = json::optional_value(d.defiTvl);
  v["alertsLog"] = onchain_alerts_to_value(d.alertsLog);
  v["outlook"] = trend_outlook_to_value(d.outlook);
  v["ethGasPrice"] = json::optional_value(d.ethGasPrice);
  v["activeAddresses"] = json::optional_value(d.activeAddresses);
  v["txCount24h"] = json::optional_value(d.txCount24h);
  v["whaleDiff"] = json::float_value(d.whaleDiff);
  v["takerDiff"] = json::float_value(d.takerDiff);
  v["fngDiff"] = json::float_value(d.fngDiff);
  v["lsDiff"] = json::float_value(d.lsDiff);
  v["whaleTxs"] = whale_txs_to_value(d.whaleTxs);
  v["fngData"] = fng_data_list_to_value(d.fngData);
  v["lastUpdated"] = d.lastUpdated;
  if (d.feedsUpdatedAt) {
    nlohmann::json at = nlohmann::json::object();
    for (const auto& [key, ms] : *d.feedsUpdatedAt) at[key] = ms;
    v["feedsUpdatedAt"] = std::move(at);
  }
  return v;
}

nlohmann::json onchain_alarm_settings_to_value(const OnChainAlarmSettings& s) {
  nlohmann::json v = nlohmann::json::object();
  v["alertsEnabled"] = s.alertsEnabled;
  v["alertsMuted"] = s.alertsMuted;
  v["alertMinFng"] = s.alertMinFng;
  v["alertMaxFng"] = s.alertMaxFng;
  v["alertWhaleValue"] = json::float_value(s.alertWhaleValue);
  v["alertMaxGas"] = json::float_value(s.alertMaxGas);
  v["alertMinTakerBuy"] = json::float_value(s.alertMinTakerBuy);
  return v;
}

// ---- text form -------------------------------------------------------------------------

void write_whale_tx(json::TextWriter& out, const WhaleTx& tx) {
  out.begin_object();
  out.member("id", tx.id);
  out.member("time", tx.time);
  out.member("blockchain", tx.blockchain);
  out.member("token", tx.token);
  out.member("amount", tx.amount);
  out.member("valueUsd", tx.valueUsd);
  out.member("fromAddr", tx.fromAddr);
  out.member("toAddr", tx.toAddr);
  out.member("flowType", tx.flowType);
  if (tx.isNew) out.member("isNew", *tx.isNew);
  out.end_object();
}

void write_params_member(json::TextWriter& out, const std::vector<std::string>& params) {
  out.member("params", params);
}

void write_onchain_alert(json::TextWriter& out, const OnChainAlert& a) {
  out.begin_object();
  out.member("id", a.id);
  out.member("time", a.time);
  out.member("type", a.type);
  out.member("category", a.category);
  out.member("title", a.title);
  out.member("message", a.message);
  if (a.params) write_params_member(out, *a.params);
  out.end_object();
}

void write_fng_data(json::TextWriter& out, const FnGData& r) {
  out.begin_object();
  out.member("value", r.value);
  out.member("classification", r.classification);
  out.member("timestamp", r.timestamp);
  out.end_object();
}

void write_trend_outlook(json::TextWriter& out, const TrendOutlook& o) {
  out.begin_object();
  out.member("label", o.label);
  out.member("color", o.color);
  out.member("class", o.class_);
  out.member("desc", o.desc);
  if (o.missing) out.member("missing", *o.missing);
  out.end_object();
}

void write_whale_txs_member(json::TextWriter& out, const std::vector<WhaleTx>& txs) {
  out.key("whaleTxs");
  write_list(out, txs, write_whale_tx);
}

void write_alerts_log_member(json::TextWriter& out, const std::vector<OnChainAlert>& alerts) {
  out.key("alertsLog");
  write_list(out, alerts, write_onchain_alert);
}

void write_outlook_member(json::TextWriter& out, const TrendOutlook& outlook) {
  out.key("outlook");
  write_trend_outlook(out, outlook);
}

void write_fng_data_member(json::TextWriter& out, const std::vector<FnGData>& readings) {
  out.key("fngData");
  write_list(out, readings, write_fng_data);
}

void write_onchain_data(json::TextWriter& out, const OnChainData& d) {
  out.begin_object();
  out.member("unifiedIndex", d.unifiedIndex);
  out.member("whaleAccumulationRatio", d.whaleAccumulationRatio);
  out.member("currentFng", d.currentFng);
  out.member("binanceTakerBuyRatio", d.binanceTakerBuyRatio);
  out.member("btcLongRatio", d.btcLongRatio);
  out.member("stablecoinInflow", d.stablecoinInflow);
  out.member("defiTvl", d.defiTvl);
  write_alerts_log_member(out, d.alertsLog);
  write_outlook_member(out, d.outlook);
  out.member("ethGasPrice", d.ethGasPrice);
  out.member("activeAddresses", d.activeAddresses);
  out.member("txCount24h", d.txCount24h);
  out.member("whaleDiff", d.whaleDiff);
  out.member("takerDiff", d.takerDiff);
  out.member("fngDiff", d.fngDiff);
  out.member("lsDiff", d.lsDiff);
  write_whale_txs_member(out, d.whaleTxs);
  write_fng_data_member(out, d.fngData);
  out.member("lastUpdated", d.lastUpdated);
  if (d.feedsUpdatedAt) {
    out.key("feedsUpdatedAt");
    out.begin_object();
    for (const auto& [key, ms] : *d.feedsUpdatedAt) out.member(key, ms);
    out.end_object();
  }
  out.end_object();
}

void write_onchain_alarm_settings(json::TextWriter& out, const OnChainAlarmSettings& s) {
  out.begin_object();
  out.member("alertsEnabled", s.alertsEnabled);
  out.member("alertsMuted", s.alertsMuted);
  out.member("alertMinFng", s.alertMinFng);
  out.member("alertMaxFng", s.alertMaxFng);
  out.member("alertWhaleValue", s.alertWhaleValue);
  out.member("alertMaxGas", s.alertMaxGas);
  out.member("alertMinTakerBuy", s.alertMinTakerBuy);
  out.end_object();
}

std::string serialize_onchain_data(const OnChainData& data) {
  return to_compact_text(data, write_onchain_data);
}
std::string serialize_onchain_alarm_settings(const OnChainAlarmSettings& settings) {
  return to_compact_text(settings, write_onchain_alarm_settings);
}
std::string serialize_trend_outlook(const TrendOutlook& outlook) {
  return to_compact_text(outlook, write_trend_outlook);
}
std::string serialize_whale_tx(const WhaleTx& tx) { return to_compact_text(tx, write_whale_tx); }

}  // namespace quorvel::records
