#include "records/balance.hpp"

#include "json/record.hpp"
#include "json/value.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

constexpr json::Field kQuoteFields[] = {
    {"wallet_balance", Presence::defaulted},
    {"margin_balance", Presence::defaulted},
    {"available_balance", Presence::defaulted},
    {"initial_margin", Presence::defaulted},
    {"max_withdraw_amount", Presence::defaulted},
    {"margin_available", Presence::defaulted},
};
constexpr json::RecordSpec kQuoteSpec{"struct FuturesQuoteAssetBalance",
                                      "struct FuturesQuoteAssetBalance with 6 elements",
                                      kQuoteFields};

bool read_quote_field(json::TextReader& in, FuturesQuoteAssetBalance& b, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, b.wallet_balance);
    case 1: return json::read_value(in, b.margin_balance);
    case 2: return json::read_value(in, b.available_balance);
    case 3: return json::read_value(in, b.initial_margin);
    case 4: return json::read_value(in, b.max_withdraw_amount);
    case 5: return json::read_value(in, b.margin_available);
  }
  return false;
}

constexpr json::Field kSummaryFields[] = {
    {"total_wallet_balance"},
    {"total_unrealized_profit"},
    {"total_margin_balance"},
    {"available_balance", Presence::defaulted},
    {"total_initial_margin", Presence::defaulted},
    {"total_maint_margin", Presence::defaulted},
    {"total_cross_wallet_balance", Presence::defaulted},
    {"total_cross_un_pnl", Presence::defaulted},
    {"multi_assets_margin", Presence::defaulted},
    {"quote_balances", Presence::defaulted},
};
constexpr json::RecordSpec kSummarySpec{"struct FuturesAccountBalanceSummary",
                                        "struct FuturesAccountBalanceSummary with 10 elements",
                                        kSummaryFields};

bool read_summary_field(json::TextReader& in, FuturesAccountBalanceSummary& s, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, s.total_wallet_balance);
    case 1: return json::read_value(in, s.total_unrealized_profit);
    case 2: return json::read_value(in, s.total_margin_balance);
    case 3: return json::read_value(in, s.available_balance);
    case 4: return json::read_value(in, s.total_initial_margin);
    case 5: return json::read_value(in, s.total_maint_margin);
    case 6: return json::read_value(in, s.total_cross_wallet_balance);
    case 7: return json::read_value(in, s.total_cross_un_pnl);
    case 8: return json::read_value(in, s.multi_assets_margin);
    case 9: return read_quote_asset_balances(in, s.quote_balances);
  }
  return false;
}

}  // namespace

bool read_value(json::TextReader& in, FuturesQuoteAssetBalance& b) {
  return json::read_record(in, kQuoteSpec, b, read_quote_field);
}

bool read_value(json::TextReader& in, FuturesAccountBalanceSummary& s) {
  return json::read_record(in, kSummarySpec, s, read_summary_field);
}

bool read_quote_asset_balances(json::TextReader& in,
                               std::map<std::string, FuturesQuoteAssetBalance>& out) {
  return json::read_value(in, out);
}

Result<FuturesAccountBalanceSummary> parse_account_balance_summary(std::string_view text) {
  return json::parse_text<FuturesAccountBalanceSummary>(text);
}

void serialize_quote_asset_balance(json::TextWriter& w, const FuturesQuoteAssetBalance& b) {
  w.begin_object();
  w.member("wallet_balance", b.wallet_balance);
  w.member("margin_balance", b.margin_balance);
  w.member("available_balance", b.available_balance);
  w.member("initial_margin", b.initial_margin);
  w.member("max_withdraw_amount", b.max_withdraw_amount);
  w.member("margin_available", b.margin_available);
  w.end_object();
}

void serialize_account_balance_summary(json::TextWriter& w, const FuturesAccountBalanceSummary& s) {
  w.begin_object();
  w.member("total_wallet_balance", s.total_wallet_balance);
  w.member("total_unrealized_profit", s.total_unrealized_profit);
  w.member("total_margin_balance", s.total_margin_balance);
  w.member("available_balance", s.available_balance);
  w.member("total_initial_margin", s.total_initial_margin);
  w.member("total_maint_margin", s.total_maint_margin);
  w.member("total_cross_wallet_balance", s.total_cross_wallet_balance);
  w.member("total_cross_un_pnl", s.total_cross_un_pnl);
  w.member("multi_assets_margin", s.multi_assets_margin);
  w.key("quote_balances");
  w.begin_object();
  for (const auto& [asset, balance] : s.quote_balances) {
    w.key(asset);
    serialize_quote_asset_balance(w, balance);
  }
  w.end_object();
  w.end_object();
}

nlohmann::json quote_asset_balance_to_value(const FuturesQuoteAssetBalance& b) {
  nlohmann::json v = nlohmann::json::object();
  v["wallet_balance"] = json::float_value(b.wallet_balance);
  v["margin_balance"] = json::float_value(b.margin_balance);
  v["available_balance"] = json::float_value(b.available_balance);
  v["initial_margin"] = json::float_value(b.initial_margin);
  v["max_withdraw_amount"] = json::float_value(b.max_withdraw_amount);
  v["margin_available"] = b.margin_available;
  return v;
}

nlohmann::json quote_balances_to_value(
    const std::map<std::string, FuturesQuoteAssetBalance>& balances) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [asset, balance] : balances) v[asset] = quote_asset_balance_to_value(balance);
  return v;
}

nlohmann::json account_balance_summary_to_value(const FuturesAccountBalanceSummary& s) {
  nlohmann::json v = nlohmann::json::object();
  v["total_wallet_balance"] = json::float_value(s.total_wallet_balance);
  v["total_unrealized_profit"] = json::float_value(s.total_unrealized_profit);
  v["total_margin_balance"] = json::float_value(s.total_margin_balance);
  v["available_balance"] = json::float_value(s.available_balance);
  v["total_initial_margin"] = json::float_value(s.total_initial_margin);
  v["total_maint_margin"] = json::float_value(s.total_maint_margin);
  v["total_cross_wallet_balance"] = json::float_value(s.total_cross_wallet_balance);
  v["total_cross_un_pnl"] = json::float_value(s.total_cross_un_pnl);
  v["multi_assets_margin"] = s.multi_assets_margin;
  v["quote_balances"] = quote_balances_to_value(s.quote_balances);
  return v;
}

}  // namespace quorvel::records
