// Reading and writing the largest exchange answers the core handles: a 500-row position-risk
// answer, a 1,000-row user-trades page and 10,000 open orders. nlohmann::json::parse of the
// same text is measured beside each reader as a yardstick.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

std::string symbol_of(int i) { return fmt::format("SYM{}USDT", i); }

std::string position_risk_answer(int rows) {
  std::string out = "[";
  for (int i = 0; i < rows; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"symbol":"{}","positionAmt":"{}.{:03}","entryPrice":"{}.45","breakEvenPrice":"{}.4632",)"
        R"("markPrice":"{}.77000000","unRealizedProfit":"-{}.65000000","liquidationPrice":"{}.09271881",)"
        R"("leverage":"{}","maxNotionalValue":"25000000","marginType":"cross","isolatedMargin":"0.00000000",)"
        R"("isAutoAddMargin":"false","positionSide":"{}","notional":"3777.21250000","isolatedWallet":"0",)"
        R"("updateTime":{},"isolated":false,"adlQuantile":2}})",
        symbol_of(i), i % 7, i % 1000, 1000 + i, 1000 + i, 1000 + i, i % 50, 800 + i, 1 + i % 125,
        i % 2 ? "LONG" : "SHORT", 1700000000000LL + i);
  }
  return out + "]";
}

std::string user_trades_answer(int rows) {
  std::string out = "[";
  for (int i = 0; i < rows; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"buyer":{},"commission":"0.0{}","commissionAsset":"USDT","id":{},"maker":{},)"
        R"("orderId":{},"price":"{}.60","qty":"0.{:03}","quoteQty":"{}.43200","realizedPnl":"-0.{}",)"
        R"("side":"{}","positionSide":"{}","symbol":"ETHUSDT","time":{}}})",
        i % 2 ? "true" : "false", 1208640 + i, 3190112457LL + i, i % 3 ? "true" : "false",
        8389765612345678LL + i / 2, 3000 + i % 100, i % 1000, 60 + i % 40, 91539999 + i,
        i % 2 ? "BUY" : "SELL", i % 2 ? "LONG" : "SHORT", 1700000000000LL + i * 1000);
  }
  return out + "]";
}

std::string open_orders_answer(int rows) {
  std::string out = "[";
  for (int i = 0; i < rows; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"orderId":{},"symbol":"{}","status":"NEW","clientOrderId":"QV_BOT_{}_{}","price":"{}.40",)"
        R"("avgPrice":"0.00","origQty":"0.{:03}","executedQty":"0","cumQuote":"0.00000",)"
        R"("timeInForce":"GTC","type":"LIMIT","reduceOnly":false,"closePosition":false,"side":"{}",)"
        R"("positionSide":"{}","stopPrice":"0","workingType":"CONTRACT_PRICE","priceProtect":false,)"
        R"("origType":"LIMIT","priceMatch":"NONE","selfTradePreventionMode":"NONE","goodTillDate":0,)"
        R"("time":{},"updateTime":{}}})",
        8389765612345678LL + i, symbol_of(i % 300), i % 2 ? "BUY" : "SELL", i, 2900 + i % 200,
        1 + i % 999, i % 2 ? "BUY" : "SELL", i % 2 ? "LONG" : "SHORT", 1700000000000LL + i,
        1700000000000LL + i);
  }
  return out + "]";
}

// The answer as the HTTP client hands it over: its body grows by the transfer's chunks
// (16 KiB), so it ends with the spare capacity of a string that grew.
std::string as_received(const std::string& text) {
  std::string body;
  for (std::size_t at = 0; at < text.size(); at += 16384) body.append(text, at, 16384);
  return body;
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// ---- reading ------------------------------------------------------------------------------

void BM_ReadPositionRisk500(benchmark::State& state) {
  const std::string text = as_received(position_risk_answer(500));
  for (auto _ : state) {
    auto rows = parse_futures_position_risks(text);
    if (!rows.ok() || rows->size() != 500) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ReadPositionRisk500);

void BM_ReadUserTrades1000(benchmark::State& state) {
  const std::string text = as_received(user_trades_answer(1000));
  for (auto _ : state) {
    auto rows = parse_user_trades(text);
    if (!rows.ok() || rows->size() != 1000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ReadUserTrades1000);

void BM_ReadOpenOrders10000(benchmark::State& state) {
  const std::string text = as_received(open_orders_answer(10000));
  for (auto _ : state) {
    auto rows = parse_futures_orders(text);
    if (!rows.ok() || rows->size() != 10000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_ReadOpenOrders10000)->Unit(benchmark::kMillisecond);

// The yardstick: a general-purpose parse into a tree, no record built.
void BM_NlohmannParse(benchmark::State& state, std::string (*make)(int), int rows) {
  const std::string text = make(rows);
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state, text.size());
}
BENCHMARK_CAPTURE(BM_NlohmannParse, PositionRisk500, position_risk_answer, 500);
BENCHMARK_CAPTURE(BM_NlohmannParse, UserTrades1000, user_trades_answer, 1000);
BENCHMARK_CAPTURE(BM_NlohmannParse, OpenOrders10000, open_orders_answer, 10000)
    ->Unit(benchmark::kMillisecond);

// ---- writing ------------------------------------------------------------------------------

// The position-risk row has no writer; what the core writes for positions is the
// per-symbol record, so 500 of those stand in for it.
std::vector<FuturesSymbolPosition> symbol_positions(int rows) {
  std::vector<FuturesSymbolPosition> out;
  for (int i = 0; i < rows; ++i) {
    FuturesSymbolPosition p;
    p.symbol = symbol_of(i);
    p.long_qty = 0.032 * i;
    p.short_qty = 0.5;
    p.long_entry_price = 3001.25 + i;
    p.short_entry_price = 2999.5 + i;
    p.liquidation_price = 2651.09271881;
    p.leverage = 1 + i % 125;
    p.margin_type = "cross";
    p.mark_price = 3021.77 + i;
    p.long_unrealized_pnl = 0.6512 * i;
    out.push_back(p);
  }
  return out;
}

void BM_WritePositions500Text(benchmark::State& state) {
  const auto rows = symbol_positions(500);
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::TextWriter out;
    out.begin_array();
    for (const auto& p : rows) serialize_futures_symbol_position(out, p);
    out.end_array();
    bytes = out.text().size();
    benchmark::DoNotOptimize(out.text().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_WritePositions500Text);

void BM_WritePositions500Value(benchmark::State& state) {
  const auto rows = symbol_positions(500);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(futures_symbol_positions_to_value(rows));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_WritePositions500Value);

void BM_WriteUserTrades1000Text(benchmark::State& state) {
  const auto rows = *parse_user_trades(user_trades_answer(1000));
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::TextWriter out;
    out.begin_array();
    for (const auto& t : rows) serialize_user_trade(out, t);
    out.end_array();
    bytes = out.text().size();
    benchmark::DoNotOptimize(out.text().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_WriteUserTrades1000Text);

void BM_WriteUserTrades1000Value(benchmark::State& state) {
  const auto rows = *parse_user_trades(user_trades_answer(1000));
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::array();
    for (const auto& t : rows) v.push_back(user_trade_to_value(t));
    std::string text = json::to_text(v);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_WriteUserTrades1000Value);

void BM_WriteOpenOrders10000Text(benchmark::State& state) {
  const auto rows = *parse_futures_orders(open_orders_answer(10000));
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::TextWriter out;
    out.begin_array();
    for (const auto& o : rows) serialize_futures_order(out, o);
    out.end_array();
    bytes = out.text().size();
    benchmark::DoNotOptimize(out.text().data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_WriteOpenOrders10000Text)->Unit(benchmark::kMillisecond);

void BM_WriteOpenOrders10000Value(benchmark::State& state) {
  const auto rows = *parse_futures_orders(open_orders_answer(10000));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(futures_orders_to_value(rows));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_bytes(state, bytes);
}
BENCHMARK(BM_WriteOpenOrders10000Value)->Unit(benchmark::kMillisecond);

}  // namespace
