// libFuzzer target: every JSON record reader of the core on the same input, and for every
// record that has a writer, a round trip that must give the same record back. A crash,
// a sanitizer report or a round-trip mismatch is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/binance_credentials.hpp"
#include "records/engine_settings.hpp"
#include "records/futures_order.hpp"
#include "records/onchain.hpp"
#include "records/opportunity_signal.hpp"
#include "records/paper_account.hpp"
#include "records/position.hpp"
#include "records/remote_command.hpp"
#include "records/token_data.hpp"
#include "records/trade.hpp"
#include "records/trade_price.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view written, const std::string& error) {
  std::fprintf(stderr, "round trip of %s failed\nwritten: %.*s\nerror: %s\n", what,
               static_cast<int>(written.size()), written.data(), error.c_str());
  std::abort();
}

// Reads `written` back with `parse` and checks that it gives `original`.
template <class T, class Parse>
void check_round_trip(const char* what, const T& original, const std::string& written,
                      Parse&& parse) {
  auto back = parse(written);
  if (!back.ok()) mismatch(what, written, back.error());
  if (!(*back == original)) mismatch(what, written, "read back a different record");
}

template <class T, class Write>
std::string write_list(const std::vector<T>& items, Write&& write_one) {
  json::TextWriter out(json::Layout::compact);
  out.begin_array();
  for (const auto& item : items) write_one(out, item);
  out.end_array();
  return out.take();
}

// Readers of exchange answers (lists read whole).
void exchange_answers(std::string_view text) {
  if (auto orders = parse_futures_orders(text); orders.ok()) {
    check_round_trip("FuturesOrder list", *orders, write_list(*orders, serialize_futures_order),
                     parse_futures_orders);
  }
  (void)parse_futures_order(text);
  (void)parse_futures_position_risks(text);
  (void)parse_futures_position_risk(text);
  if (auto trades = parse_user_trades(text); trades.ok()) {
    check_round_trip("UserTrade list", *trades, write_list(*trades, serialize_user_trade),
                     parse_user_trades);
  }
}

// Readers of the core's own files and of the cloud's and local clients' documents.
void documents(std::string_view text) {
  if (auto config = parse_trading_engine_config(text); config.ok()) {
    check_round_trip("TradingEngineConfig", *config,
                     json::to_text(trading_engine_config_to_value(*config)),
                     parse_trading_engine_config);
  }
  if (auto state = parse_paper_account_state(text); state.ok()) {
    check_round_trip("PaperAccountState", *state, serialize_paper_account_state(*state),
                     parse_paper_account_state);
  }
  if (auto store = parse_realized_trade_prices(text); store.ok()) {
    check_round_trip("trade guard cache", *store, serialize_realized_trade_prices(*store),
                     parse_realized_trade_prices);
  }
  if (auto record = parse_realized_trade_price(text); record.ok()) {
    json::TextWriter out;
    write_realized_trade_price(out, *record);
    check_round_trip("RealizedTradePrice", *record, out.take(), parse_realized_trade_price);
  }
  if (auto point = parse_trade_point(text); point.ok()) {
    json::TextWriter out;
    write_trade_point(out, *point);
    check_round_trip("TradePoint", *point, out.take(), parse_trade_point);
  }
  (void)parse_opportunity_signals(text);
  (void)parse_opportunity_signal(text);
  if (auto data = parse_onchain_data(text); data.ok()) {
    check_round_trip("OnChainData text", *data, serialize_onchain_data(*data), parse_onchain_data);
    check_round_trip("OnChainData value", *data, json::to_text(onchain_data_to_value(*data)),
                     parse_onchain_data);
  }
  if (auto settings = parse_onchain_alarm_settings(text); settings.ok()) {
    check_round_trip("OnChainAlarmSettings", *settings, serialize_onchain_alarm_settings(*settings),
                     parse_onchain_alarm_settings);
  }
  if (auto tx = parse_whale_tx(text); tx.ok()) {
    check_round_trip("WhaleTx", *tx, serialize_whale_tx(*tx), parse_whale_tx);
  }
  if (auto position = parse_futures_symbol_position(text); position.ok()) {
    json::TextWriter out;
    serialize_futures_symbol_position(out, *position);
    check_round_trip("FuturesSymbolPosition", *position, out.take(),
                     parse_futures_symbol_position);
  }
  if (auto trades = parse_merged_trades(text); trades.ok()) {
    check_round_trip("MergedTrade list", *trades, write_list(*trades, serialize_merged_trade),
                     parse_merged_trades);
  }
  (void)parse_merged_trade_map(text);
  if (auto token = parse_token_data(text); token.ok()) {
    check_round_trip("TokenData", *token, serialize_token_data(*token), parse_token_data);
  }
  (void)parse_binance_credentials(text);
}

// Readers of in-memory values: the text as one value, then each record reader on it.
void values(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value.ok()) return;
  const nlohmann::json& v = *value;
  (void)read_futures_order(v);
  (void)read_futures_position_risk(v);
  (void)read_futures_symbol_position(v);
  (void)read_user_trade(v);
  (void)read_merged_trade(v);
  (void)read_merged_trade_map(v);
  (void)read_remote_command(v);
  (void)read_trade_point(v);
  (void)json::from_value<TradingEngineConfig>(v);
  (void)json::from_value<PaperAccountState>(v);
  (void)json::from_value<OnChainData>(v);
  (void)json::from_value<std::vector<OpportunitySignal>>(v);
  (void)json::from_value<std::map<std::string, RealizedTradePrice>>(v);
  if (v.is_array()) {
    for (const auto& element : v) (void)read_remote_command(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exchange_answers(text);
  documents(text);
  values(text);
  return 0;
}
