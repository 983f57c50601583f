#include "records/position.hpp"

#include "json/record.hpp"
#include "json/simd_reader.hpp"
#include "json/value.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

constexpr json::Field kRiskFields[] = {
    {"symbol"},
    {"positionAmt"},
    {"positionSide", Presence::optional},
    {"entryPrice", Presence::optional},
    {"leverage", Presence::optional},
    {"unRealizedProfit", Presence::optional},
    {"liquidationPrice", Presence::optional},
    // Older answers stop here: the rest may be left off an array's end.
    {"marginType", Presence::defaulted},
    {"isolated", Presence::defaulted},
    {"markPrice", Presence::defaulted},
    {"isolatedWallet", Presence::defaulted},
    {"isolatedMargin", Presence::defaulted},
};
constexpr json::RecordSpec kRiskSpec{"struct FuturesPositionRisk",
                                     "struct FuturesPositionRisk with 12 elements", kRiskFields};

template <class Src>
bool read_risk_field(Src& in, FuturesPositionRisk& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.symbol);
    case 1: return json::read_value(in, r.positionAmt);
    case 2: return json::read_value(in, r.positionSide);
    case 3: return json::read_value(in, r.entryPrice);
    case 4: return json::read_value(in, r.leverage);
    case 5: return json::read_value(in, r.unRealizedProfit);
    case 6: return json::read_value(in, r.liquidationPrice);
    case 7: return json::read_value(in, r.marginType);
    case 8: return json::read_value(in, r.isolated);
    case 9: return json::read_value(in, r.markPrice);
    case 10: return json::read_value(in, r.isolatedWallet);
    case 11: return json::read_value(in, r.isolatedMargin);
  }
  return false;
}

constexpr json::Field kPositionFields[] = {
    {"symbol"},
    {"long_qty"},
    {"short_qty"},
    {"long_entry_price"},
    {"short_entry_price"},
    {"liquidation_price", Presence::defaulted},
    {"long_liquidation_price", Presence::defaulted},
    {"short_liquidation_price", Presence::defaulted},
    {"leverage", Presence::defaulted},
    {"margin_type", Presence::defaulted},
    {"mark_price", Presence::defaulted},
    {"long_isolated_wallet", Presence::defaulted},
    {"short_isolated_wallet", Presence::defaulted},
    {"long_unrealized_pnl", Presence::defaulted},
    {"short_unrealized_pnl", Presence::defaulted},
};
constexpr json::RecordSpec kPositionSpec{"struct FuturesSymbolPosition",
                                         "struct FuturesSymbolPosition with 15 elements",
                                         kPositionFields};

template <class Src>
bool read_position_field(Src& in, FuturesSymbolPosition& p, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, p.symbol);
    case 1: return json::read_value(in, p.long_qty);
    case 2: return json::read_value(in, p.short_qty);
    case 3: return json::read_value(in, p.long_entry_price);
    case 4: return json::read_value(in, p.short_entry_price);
    case 5: return json::read_value(in, p.liquidation_price);
    case 6: return json::read_value(in, p.long_liquidation_price);
    case 7: return json::read_value(in, p.short_liquidation_price);
    case 8: return json::read_value(in, p.leverage);
    case 9: return json::read_value(in, p.margin_type);
    case 10: return json::read_value(in, p.mark_price);
    case 11: return json::read_value(in, p.long_isolated_wallet);
    case 12: return json::read_value(in, p.short_isolated_wallet);
    case 13: return json::read_value(in, p.long_unrealized_pnl);
    case 14: return json::read_value(in, p.short_unrealized_pnl);
  }
  return false;
}

}  // namespace

bool read_value(json::TextReader& in, FuturesPositionRisk& row) {
  return json::read_record(in, kRiskSpec, row, read_risk_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, FuturesPositionRisk& row) {
  return json::read_record(in, kRiskSpec, row, read_risk_field<json::ValueReader>);
}
bool read_value(json::SimdReader& in, FuturesPositionRisk& row) {
  return json::read_record(in, kRiskSpec, row, read_risk_field<json::SimdReader>);
}
Result<FuturesPositionRisk> read_futures_position_risk(const nlohmann::json& value) {
  return json::from_value<FuturesPositionRisk>(value);
}
Result<FuturesPositionRisk> parse_futures_position_risk(std::string_view text) {
  return json::parse_text<FuturesPositionRisk>(text, json::kExchangeRecordDepth);
}
Result<std::vector<FuturesPositionRisk>> parse_futures_position_risks(std::string_view text) {
  return json::parse_text_fast<std::vector<FuturesPositionRisk>>(text, json::kExchangeRecordDepth);
}
Result<std::vector<FuturesPositionRisk>> parse_futures_position_risks(const std::string& text) {
  return json::parse_text_fast<std::vector<FuturesPositionRisk>>(text, json::kExchangeRecordDepth);
}

nlohmann::json futures_symbol_position_to_value(const FuturesSymbolPosition& p) {
  nlohmann::json v = nlohmann::json::object();
  v["symbol"] = p.symbol;
  v["long_qty"] = json::float_value(p.long_qty);
  v["short_qty"] = json::float_value(p.short_qty);
  v["long_entry_price"] = json::float_value(p.long_entry_price);
  v["short_entry_price"] = json::float_value(p.short_entry_price);
  v["liquidation_price"] = json::float_value(p.liquidation_price);
  v["long_liquidation_price"] = json::float_value(p.long_liquidation_price);
  v["short_liquidation_price"] = json::float_value(p.short_liquidation_price);
  v["leverage"] = p.leverage;
  v["margin_type"] = p.margin_type;
  v["mark_price"] = json::float_value(p.mark_price);
  v["long_isolated_wallet"] = json::float_value(p.long_isolated_wallet);
  v["short_isolated_wallet"] = json::float_value(p.short_isolated_wallet);
  v["long_unrealized_pnl"] = json::float_value(p.long_unrealized_pnl);
  v["short_unrealized_pnl"] = json::float_value(p.short_unrealized_pnl);
  return v;
}

nlohmann::json futures_symbol_positions_to_value(const std::vector<FuturesSymbolPosition>& list) {
  nlohmann::json v = nlohmann::json::array();
  for (const auto& p : list) v.push_back(futures_symbol_position_to_value(p));
  return v;
}

void serialize_futures_symbol_position(json::TextWriter& w, const FuturesSymbolPosition& p) {
  w.begin_object();
  w.member("symbol", p.symbol);
  w.member("long_qty", p.long_qty);
  w.member("short_qty", p.short_qty);
  w.member("long_entry_price", p.long_entry_price);
  w.member("short_entry_price", p.short_entry_price);
  w.member("liquidation_price", p.liquidation_price);
  w.member("long_liquidation_price", p.long_liquidation_price);
  w.member("short_liquidation_price", p.short_liquidation_price);
  w.member("leverage", p.leverage);
  w.member("margin_type", p.margin_type);
  w.member("mark_price", p.mark_price);
  w.member("long_isolated_wallet", p.long_isolated_wallet);
  w.member("short_isolated_wallet", p.short_isolated_wallet);
  w.member("long_unrealized_pnl", p.long_unrealized_pnl);
  w.member("short_unrealized_pnl", p.short_unrealized_pnl);
  w.end_object();
}

bool read_value(json::TextReader& in, FuturesSymbolPosition& position) {
  return json::read_record(in, kPositionSpec, position, read_position_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, FuturesSymbolPosition& position) {
  return json::read_record(in, kPositionSpec, position, read_position_field<json::ValueReader>);
}
Result<FuturesSymbolPosition> read_futures_symbol_position(const nlohmann::json& value) {
  return json::from_value<FuturesSymbolPosition>(value);
}
Result<FuturesSymbolPosition> parse_futures_symbol_position(std::string_view text) {
  return json::parse_text<FuturesSymbolPosition>(text, json::kExchangeRecordDepth);
}

}  // namespace quorvel::records
