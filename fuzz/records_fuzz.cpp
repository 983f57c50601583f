// libFuzzer target: every JSON record reader of the core on the same input, and for every
// record that has a writer, a round trip that must give the same record back. The readers
// that take a fast road through simdjson must give exactly what their exact road gives
// (the text reader's records and failure texts; nlohmann's values). A crash, a sanitizer
// report, a round-trip mismatch or a disagreement of two roads is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/document.hpp"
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

[[noreturn]] void disagreement(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "the two roads of %s disagree\ninput: %.*s\n%s\n", what,
               static_cast<int>(text.size()), text.data(), detail.c_str());
  std::abort();
}

// The fast road (simdjson, from a view and from a string with room for its padding) and the
// text reader alone must agree on the records or on the failure text.
template <class T, class Parse>
void check_fast_road(const char* what, std::string_view text, Parse parse) {
  const auto exact = json::parse_text<std::vector<T>>(text, json::kExchangeRecordDepth);
  std::string roomy(text);
  roomy.reserve(text.size() + 64);
  for (const auto& fast : {parse(text), parse(roomy)}) {
    if (fast.ok() != exact.ok())
      disagreement(what, text, fast.ok() ? "exact: " + exact.error() : "fast: " + fast.error());
    if (exact.ok() ? !(*fast == *exact) : fast.error() != exact.error())
      disagreement(what, text, exact.ok() ? "different records" : fast.error() + " vs " + exact.error());
  }
}

// parse_document: simdjson's road, when it takes the text, gives the exact road's value, and
// the whole agrees with nlohmann's own parse (which has no nesting limit).
void documents_as_values(std::string_view text) {
  const auto exact = json::detail::parse_document_exact(text, json::kMaxDepth);
  nlohmann::json fast;
  if (json::detail::parse_document_fast(text, fast)) {
    if (!exact.ok()) disagreement("parse_document", text, "exact: " + exact.error());
    if (fast.dump() != exact->dump()) disagreement("parse_document", text, fast.dump() + " vs " + exact->dump());
  }
  nlohmann::json own;
  std::string own_error;
  try {
    own = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    own_error = e.what();
  }
  if (exact.ok()) {
    if (!own_error.empty() || own.dump() != exact->dump()) disagreement("parse_document", text, "nlohmann differs");
  } else if (exact.error().rfind("recursion limit exceeded", 0) != 0 && exact.error() != own_error) {
    disagreement("parse_document", text, exact.error() + " vs " + own_error);
  }
}

// Readers of exchange answers (lists read whole).
void exchange_answers(std::string_view text) {
  check_fast_road<FuturesOrder>("FuturesOrder list", text, [](const auto& t) { return parse_futures_orders(t); });
  check_fast_road<FuturesPositionRisk>("FuturesPositionRisk list", text,
                                       [](const auto& t) { return parse_futures_position_risks(t); });
  check_fast_road<UserTrade>("UserTrade list", text, [](const auto& t) { return parse_user_trades(t); });
  documents_as_values(text);
  if (auto orders = parse_futures_orders(text); orders.ok()) {
    check_round_trip("FuturesOrder list", *orders, write_list(*orders, serialize_futures_order),
                     [](std::string_view t) { return parse_futures_orders(t); });
  }
  (void)parse_futures_order(text);
  (void)parse_futures_position_risks(text);
  (void)parse_futures_position_risk(text);
  if (auto trades = parse_user_trades(text); trades.ok()) {
    check_round_trip("UserTrade list", *trades, write_list(*trades, serialize_user_trade),
                     [](std::string_view t) { return parse_user_trades(t); });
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
