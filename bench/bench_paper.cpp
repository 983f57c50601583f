// The paper account's hot paths, each beside today's road where the change replaces one.
//
//   BM_FillTick/<filled>       one fill-matcher tick with 6 symbols and 200 open orders, none
//                              reached by the price, beside <filled> filled orders (and as many
//                              trades) in the history; CPU time of the whole tick (paper flag,
//                              the two account locks, the ticker cache, the match) on one
//                              thread. Target: under 50 us, the same for every history size.
//   BM_PaperMarketOrder/<filled>  one paper market order end to end: checks, the account lock,
//                              the legs and the trade guard's record; the save it asks for runs
//                              behind it on the worker pool (coalesced; each write carries the
//                              state kept once the archive has taken the old history).
//                              Real time. Target: under 2 ms with 100,000 orders of history.
//   BM_PaperMarketOrderTodaysRoad/<filled>  the same order saved the way it was until now: the
//                              whole state, history and all, written (fsync included) while the
//                              account lock is held, the order waiting for it.
//   BM_PaperLoad/<filled>      the start-up load of an account with that history as it is kept
//                              now: the state file alone (the archive is read only by the
//                              history reads). Target: under 200 ms at 100,000.
//   BM_PaperLoadTodaysRoad/<filled>  the load of the same account kept whole in one file.
//   BM_PaperHistoryFirstRead/<filled>  the first read of every trade after a start: the archive
//                              read once on the worker pool (later reads use what it kept).
//   BM_PaperStateText/<filled> the state's text alone, the part of every save that grows with
//                              the history (today's road: every order ever placed).
//   BM_PaperFirstSaveReadWait/<filled>  an older state file that still holds its whole history
//                              (<filled> filled orders and as many trades, no archive): loaded,
//                              one change, its save; meanwhile a reader asks the account for its
//                              open orders again and again. Counter max_read_wait_ms: the longest
//                              a read waited for the account lock while the first save moved the
//                              history to the archive. Target: under 100 ms at 200,000 (it was
//                              2.5-3 s while the archive's lines were made under the lock).
//
// Run both roads in one go and compare (the ratio is today's road / the new one):
//   build/bench/bench/bench_paper --benchmark_filter='Market|Load'

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/market/tickers.hpp"
#include "core_seams/core_state_seam.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "paper_trading/account.hpp"
#include "paper_trading/fill_matcher.hpp"
#include "paper_trading/orders.hpp"
#include "records/paper_account.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

using namespace quorvel;

namespace {

namespace fs = std::filesystem;

const char* const kSymbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"};

class BenchCore final : public core_seams::CoreStateSeam {
 public:
  BenchCore(binance::BinanceClient client, paper_trading::PaperAccount account)
      : client_(std::move(client)), account_(std::move(account)) {}
  runtime::Task<bool> paper_trading_enabled() override { co_return true; }
  runtime::Task<std::shared_ptr<paper_trading::PaperTradingEngine>> paper_account() override { co_return account_; }
  binance::BinanceClient exchange_client() override { return client_; }
  void send_event(records::CoreEvent) override {}
  runtime::Task<void> store_last_fill_time(std::int64_t) override { co_return; }
  runtime::Task<void> update_trading_params(core_seams::TradingParamsChange) override { co_return; }

 private:
  binance::BinanceClient client_;
  paper_trading::PaperAccount account_;
};

class BenchEngine final : public core_seams::TradingEngineSeam {
 public:
  runtime::Task<bool> paper_mode() override { co_return true; }
  runtime::Task<std::shared_ptr<paper_trading::PaperTradingEngine>> paper_account() override { co_return nullptr; }
  runtime::Task<Result<core_seams::OrderCycleCounts>> run_order_update_cycle() override {
    co_return core_seams::OrderCycleCounts();
  }
  runtime::Task<Result<std::uint64_t>> check_missing_orders(std::string, std::optional<double>,
                                                            core_seams::CheckTrigger) override {
    co_return std::uint64_t{0};
  }
  runtime::Task<void> set_fill_state(std::int64_t, core_seams::StrategyScores) override { co_return; }
  runtime::Task<void> record_fill(core_seams::FillRecord) override { co_return; }
};

// Removes a bench folder; what is left in it (a write still under way) is named.
void remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return;
  std::string left;
  for (const auto& entry : fs::directory_iterator(dir, ec)) left += " " + entry.path().filename().string();
  std::fprintf(stderr, "bench folder %s not removed (%s):%s\n", dir.c_str(), ec.message().c_str(), left.c_str());
}

fs::path bench_folder() {
  fs::path dir = fs::temp_directory_path() / ("quorvel_bench_paper_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// An account with `filled` filled orders and trades in its history and `open` open orders
// spread over the six symbols, far from the market.
paper_trading::PaperAccount make_account(const fs::path& path, std::size_t filled, std::size_t open) {
  fs::remove(path);
  paper_trading::PaperAccount account = paper_trading::open_paper_account("bench", path);
  auto book = account->book.try_lock();
  records::PaperAccountState& s = book->state;
  for (std::size_t i = 0; i < filled + open; ++i) {
    records::FuturesOrder o;
    o.orderId = ++s.last_order_id;
    o.symbol = kSymbols[i % 6];
    o.side = i % 2 ? "SELL" : "BUY";
    o.origQty = "0.01";
    o.price = i % 2 ? "1000000" : "0.5";
    o.executedQty = o.avgPrice = o.cumQuote = "0";
    o.time = 1'700'000'000'000 + i;
    o.status = i < filled ? "FILLED" : "NEW";
    o.type = "LIMIT";
    o.reduceOnly = o.closePosition = false;
    o.positionSide = "BOTH";
    o.clientOrderId = "quor_paper_" + std::to_string(i);
    s.orders.push_back(o);
    if (i < filled) {
      records::MergedTrade t;
      t.symbol = o.symbol;
      t.order_id = o.orderId;
      t.side = o.side;
      t.quantity = 0.01;
      t.price = 100;
      t.quote_qty = 1;
      t.commission = 0.0004;
      t.commission_asset = "USDT";
      t.time = o.time;
      t.trade_count = 1;
      t.position_side = "BOTH";
      t.clientOrderId = o.clientOrderId;
      s.trades.push_back(t);
    }
  }
  paper_trading::index_book(*book);
  return account;
}

void fresh_tickers(const binance::BinanceClient& client) {
  client->ticker_cache.with([&](auto& cache) {
    for (const char* symbol : kSymbols) {
      records::TickerSnapshot t;
      t.symbol = symbol;
      t.price = 100;
      t.timestamp = binance::ticker_time_now(client);
      cache[symbol] = t;
    }
  });
}

void BM_FillTick(benchmark::State& state) {
  log::set_max_level(log::Level::warn);
  const fs::path dir = bench_folder();
  auto account = make_account(dir / "tick.json", static_cast<std::size_t>(state.range(0)), 200);
  binance::BinanceClient client = binance::create_binance_client(binance::make_exchange_shared());
  auto core = std::make_shared<BenchCore>(client, account);
  auto engine = std::make_shared<BenchEngine>();
  paper_trading::PaperFillMatcher matcher;
  boost::asio::io_context ctx;
  std::size_t fills = 0;
  auto one_tick = [&]() -> runtime::Task<void> {
    fills += (co_await paper_trading::run_paper_fill_tick(matcher, core, engine)).size();
  };
  for (auto _ : state) {
    state.PauseTiming();
    fresh_tickers(client);  // the stream keeps them current in the core
    state.ResumeTiming();
    boost::asio::co_spawn(ctx, one_tick(), boost::asio::detached);
    ctx.run();
    ctx.restart();
  }
  if (fills != 0) state.SkipWithError("a tick filled an order");
  state.counters["open_orders"] = 200;
  state.counters["filled_history"] = static_cast<double>(state.range(0));
  remove_folder(dir);
}
BENCHMARK(BM_FillTick)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// An account with `filled` orders of history, saved as it is kept now: the state file with the
// newest history, the rest in the archive.
paper_trading::PaperAccount make_saved_account(runtime::Runtime& rt, const fs::path& path, std::size_t filled) {
  fs::remove(paper_trading::paper_archive_path(path));
  auto account = make_account(path, filled, 200);
  {
    auto book = account->book.try_lock();
    ++book->version;  // as a change would
  }
  rt.block_on(paper_trading::flush_paper_saves(account));
  return account;
}

void BM_PaperMarketOrder(benchmark::State& state) {
  log::set_max_level(log::Level::warn);
  const fs::path dir = bench_folder();
  runtime::Runtime rt(2);
  auto account = make_saved_account(rt, dir / "market.json", static_cast<std::size_t>(state.range(0)));
  bool buy = true;
  std::size_t orders = 0;
  for (auto _ : state) {
    auto done = rt.block_on(paper_trading::execute_paper_market_order(account, "BTCUSDT", buy ? "BUY" : "SELL", 0.01,
                                                                      65000, std::nullopt, false, std::nullopt));
    if (!done) state.SkipWithError(done.error().c_str());
    buy = !buy;
    ++orders;
  }
  rt.block_on(paper_trading::flush_paper_saves(account));  // after the timed loop
  state.counters["filled_history"] = static_cast<double>(state.range(0));
  state.counters["orders"] = static_cast<double>(orders);
  remove_folder(dir);
}
BENCHMARK(BM_PaperMarketOrder)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Until now: the whole state written while the lock is held, the order waiting for it.
runtime::Task<void> save_whole_under_lock(paper_trading::PaperAccount account) {
  auto book = co_await account->book.lock();
  const records::PaperAccountState& whole = book->state;
  const fs::path& path = account->state_path;
  auto write = [&whole, &path] { return paper_trading::save_paper_account_state(whole, path); };
  (void)co_await runtime::spawn_blocking(write);
}

void BM_PaperMarketOrderTodaysRoad(benchmark::State& state) {
  log::set_max_level(log::Level::warn);
  const fs::path dir = bench_folder();
  auto account = make_account(dir / "market_old.json", static_cast<std::size_t>(state.range(0)), 200);
  account->file_kept = true;  // no saves of the new kind: this road writes its own
  runtime::Runtime rt(2);
  bool buy = true;
  for (auto _ : state) {
    auto done = rt.block_on(paper_trading::execute_paper_market_order(account, "BTCUSDT", buy ? "BUY" : "SELL", 0.01,
                                                                      65000, std::nullopt, false, std::nullopt));
    if (!done) state.SkipWithError(done.error().c_str());
    rt.block_on(save_whole_under_lock(account));
    buy = !buy;
  }
  state.counters["filled_history"] = static_cast<double>(state.range(0));
  remove_folder(dir);
}
BENCHMARK(BM_PaperMarketOrderTodaysRoad)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PaperLoad(benchmark::State& state) {
  log::set_max_level(log::Level::warn);
  const fs::path dir = bench_folder();
  const fs::path path = dir / "load.json";
  {
    runtime::Runtime rt(2);
    (void)make_saved_account(rt, path, static_cast<std::size_t>(state.range(0)));
  }
  std::size_t orders = 0;
  for (auto _ : state) {
    auto account = paper_trading::open_paper_account("bench", path);
    orders = account->book.try_lock()->state.orders.size();
  }
  state.counters["state_orders"] = static_cast<double>(orders);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(paper_trading::paper_archive_path(path))) / 1e6;
  remove_folder(dir);
}
BENCHMARK(BM_PaperLoad)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The first history read after a start: the archive read once (then kept), with the state's
// newest trades after it.
void BM_PaperHistoryFirstRead(benchmark::State& state) {
  log::set_max_level(log::Level::warn);
  const fs::path dir = bench_folder();
  const fs::path path = dir / "history.json";
  runtime::Runtime rt(2);
  (void)make_saved_account(rt, path, static_cast<std::size_t>(state.range(0)));
  std::size_t trades = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto account = paper_trading::open_paper_account("bench", path);
    state.ResumeTiming();
    const std::optional<std::string> all;
    trades = rt.block_on(paper_trading::get_paper_trades(account, all)).size();
  }
  state.counters["trades"] = static_cast<double>(trades);
  remove_folder(dir);
}
BENCHMARK(BM_PaperHistoryFirstRead)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PaperLoadTodaysRoad(benchmark::State& state) {
  log::set_max_level(log::Level::warn);
  const fs::path dir = bench_folder();
  const fs::path path = dir / "load_old.json";
  {
    auto account = make_account(path, static_cast<std::size_t>(state.range(0)), 200);
    (void)paper_trading::save_paper_account_state(account->book.try_lock()->state, path);
  }
  std::size_t orders = 0;
  for (auto _ : state) {
    auto account = paper_trading::open_paper_account("bench", path);
    orders = account->book.try_lock()->state.orders.size();
  }
  state.counters["state_orders"] = static_cast<double>(orders);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  remove_folder(dir);
}
BENCHMARK(BM_PaperLoadTodaysRoad)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The part of every save that grows with the history: the state's text.
void BM_PaperStateText(benchmark::State& state) {
  const fs::path dir = bench_folder();
  auto account = make_account(dir / "text.json", static_cast<std::size_t>(state.range(0)), 200);
  auto book = account->book.try_lock();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = records::serialize_paper_account_state(book->state).size();
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  remove_folder(dir);
}
BENCHMARK(BM_PaperStateText)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A reader that asks for the open orders until `stop`, keeping the longest wait.
runtime::Task<void> read_until(paper_trading::PaperAccount account, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<std::atomic<std::int64_t>> longest_us,
                               std::shared_ptr<std::atomic<std::size_t>> reads) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  while (!stop->load()) {
    const auto started = std::chrono::steady_clock::now();
    (void)co_await paper_trading::count_paper_open_orders(account);
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    if (waited > longest_us->load()) longest_us->store(waited);
    reads->fetch_add(1);
    co_await boost::asio::post(executor, boost::asio::use_awaitable);  // let the others run
  }
}

void BM_PaperFirstSaveReadWait(benchmark::State& state) {
  log::set_max_level(log::Level::warn);
  const fs::path dir = bench_folder();
  const fs::path older = dir / "older.json";
  const fs::path path = dir / "first_save.json";
  {
    auto account = make_account(older, static_cast<std::size_t>(state.range(0)), 200);
    (void)paper_trading::save_paper_account_state(account->book.try_lock()->state, older);
  }
  runtime::Runtime rt(2);
  std::int64_t longest = 0;
  std::size_t reads_seen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(paper_trading::paper_archive_path(path));
    fs::copy_file(older, path, fs::copy_options::overwrite_existing);
    auto account = paper_trading::open_paper_account("bench", path);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto longest_us = std::make_shared<std::atomic<std::int64_t>>(0);
    auto reads = std::make_shared<std::atomic<std::size_t>>(0);
    runtime::spawn(rt, read_until(account, stop, longest_us, reads), "bench reader");
    state.ResumeTiming();
    (void)rt.block_on(paper_trading::set_paper_leverage(account, "BTCUSDT", 20));
    rt.block_on(paper_trading::flush_paper_saves(account));
    state.PauseTiming();
    stop->store(true);
    (void)rt.block_on(paper_trading::count_paper_open_orders(account));
    longest = std::max<std::int64_t>(longest, longest_us->load());
    reads_seen += reads->load();
    state.ResumeTiming();
  }
  state.counters["max_read_wait_ms"] = static_cast<double>(longest) / 1000.0;
  state.counters["reads"] = static_cast<double>(reads_seen);
  state.counters["filled_history"] = static_cast<double>(state.range(0));
  remove_folder(dir);
}
BENCHMARK(BM_PaperFirstSaveReadWait)->Arg(200'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
