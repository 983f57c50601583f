#include "trading_engine/missing_order.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "binance/account/merged_trades.hpp"
#include "binance/account/trade_history.hpp"
#include "core_seams/paper_mode.hpp"
#include "paper_trading/orders.hpp"
#include "safe_order/submit.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/sides.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/order_plan.hpp"

namespace quorvel::trading_engine {

std::string creator_key(std::string_view symbol, std::string_view side) {
  const bool buy = trade_guard::parse_side(side) == trade_guard::Side::buy;
  return symbol_utils::normalize_symbol(symbol) + (buy ? ":BUY" : ":SELL");
}

runtime::Task<Result<std::vector<records::MergedTrade>>> read_recent_trades(Engine engine, std::string symbol) {
  const std::string key = symbol_utils::normalize_symbol(symbol);
  const std::int64_t now = engine_now_ms(*engine);
  {
    std::lock_guard<std::mutex> lock(engine->empty_history_mutex);
    auto it = engine->empty_history_at.find(key);
    if (it != engine->empty_history_at.end() && now - it->second >= 0 && now - it->second < kEmptyHistoryMemoMs)
      co_return std::vector<records::MergedTrade>();
  }
  std::optional<std::uint64_t> from_start;
  std::optional<std::uint32_t> limit(10);
  std::optional<std::uint32_t> pages;
  Result<binance::detail::WalkerResult> walked =
      co_await binance::detail::walk_user_trades(engine->client, symbol, from_start, limit, pages, true);
  if (!walked) co_return walked.take_error();
  // A walk none of whose pages came back read nothing: that is no empty history.
  if (!walked->any_page_read) co_return fail("no page of the trade history could be read");
  std::vector<records::MergedTrade> merged = binance::merge_fills_by_order(walked->trades);
  {
    std::lock_guard<std::mutex> lock(engine->empty_history_mutex);
    if (merged.empty()) engine->empty_history_at[key] = now;
    else engine->empty_history_at.erase(key);
  }
  co_return merged;
}

runtime::Task<PLast> known_p_last(std::string symbol) {
  trade_guard::RealizedReference known = co_await trade_guard::get_realized_trade_price(symbol);
  PLast out;
  out.price = known.price;
  out.side = known.side;
  co_return out;
}

runtime::Task<std::optional<std::vector<records::MergedTrade>>> read_p_last_trades(Engine engine, std::string symbol,
                                                                                    bool paper, PaperSlot& paper_slot) {
  using Out = std::optional<std::vector<records::MergedTrade>>;
  if (paper) {
    paper_slot = co_await engine->paper_engine.lock();
    if (!*paper_slot) co_return Out();
    std::optional<std::string> only(symbol);
    Out trades = co_await paper_trading::get_paper_trades(*paper_slot, std::move(only));
    co_return trades;
  }
  Result<std::vector<records::MergedTrade>> read = co_await read_recent_trades(engine, symbol);
  if (!read) co_return Out();
  co_return Out(std::move(*read));
}

const records::MergedTrade* latest_trade(const std::vector<records::MergedTrade>& trades) {
  const records::MergedTrade* best = nullptr;
  for (const auto& t : trades)
    if (!best || t.time >= best->time) best = &t;
  return best;
}

runtime::Task<PLast> hydrate_p_last(std::string symbol, records::MergedTrade latest, bool paper, std::string tag) {
  std::string side(latest.is_buyer ? "BUY" : "SELL");
  const double quantity = latest.quantity > 0 ? latest.quantity : 1.0;
  std::optional<std::int64_t> time(static_cast<std::int64_t>(latest.time));
  co_await trade_guard::record_realized_trade(symbol, side, latest.price, quantity, time);
  log::status(fmt::format("🎯 [{}] {}Hydrated missing P_last on-the-fly for {}: {:.4f} ({})", tag,
                          paper ? "(Paper) " : "", symbol, latest.price, side));
  PLast out;
  out.price = latest.price;
  out.side = std::move(side);
  co_return out;
}

namespace {

// Takes the creator guard of a key for the life of the object, when it is free.
class CreatorGuard {
 public:
  CreatorGuard(Engine engine, std::string key) : engine_(std::move(engine)), key_(std::move(key)) {
    std::lock_guard<std::mutex> lock(engine_->creating_mutex);
    held_ = engine_->creating.insert(key_).second;
  }
  CreatorGuard(const CreatorGuard&) = delete;
  CreatorGuard& operator=(const CreatorGuard&) = delete;
  ~CreatorGuard() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(engine_->creating_mutex);
    engine_->creating.erase(key_);
  }
  bool held() const { return held_; }

 private:
  Engine engine_;
  std::string key_;
  bool held_ = false;
};

// Step 2: P_last from the trade guard, the fill, or the trade history (hydrated on the fly).
runtime::Task<Result<PLast>> find_p_last(Engine engine, const MissingOrderRequest& req) {
  PLast out;
  PLast known = co_await known_p_last(req.symbol);
  if (known.price) co_return known;
  if (req.filled_price) {
    out.price = req.filled_price;
    out.side = known.side;
    co_return out;
  }
  bool paper = false;
  {
    auto config = co_await engine->config.lock();
    paper = config->is_paper_trading;
  }
  std::vector<records::MergedTrade> trades;
  runtime::AsyncLocked<paper_trading::PaperAccount>::Guard paper_slot;
  if (paper) {
    paper_slot = co_await engine->paper_engine.lock();
    if (!*paper_slot) co_return out;
    std::optional<std::string> only(req.symbol);
    trades = co_await paper_trading::get_paper_trades(*paper_slot, std::move(only));
  } else {
    Result<std::vector<records::MergedTrade>> read = co_await read_recent_trades(engine, req.symbol);
    if (!read) {
      co_return fail(fmt::format(
          "Cannot place missing order for {}: P_last is not yet hydrated and network check failed ({}). Waiting for "
          "next cycle.",
          req.symbol, read.error()));
    }
    trades = std::move(*read);
  }
  co_await trade_guard::seed_trade_guard(req.symbol, trades);
  const records::MergedTrade* latest = latest_trade(trades);
  if (!latest) {
    if (paper) {
      log::info(kLogTarget,
                "ℹ️ [Missing Order] (Paper) Symbol {} has 0 trade history in paper state. Initial order will place "
                "around market price: {:.4f}",
                req.symbol, req.current_price);
    } else {
      log::info(kLogTarget,
                "ℹ️ [Missing Order] Symbol {} has 0 trade history on Binance. Initial order will place around market "
                "price: {:.4f}",
                req.symbol, req.current_price);
    }
    co_return out;
  }
  std::string tag("Missing Order");
  PLast hydrated = co_await hydrate_p_last(req.symbol, *latest, paper, std::move(tag));
  co_return hydrated;
}

// Step 6: after a fill, the symbol's fill time and freshness start again.
runtime::Task<void> trigger_bookkeeping(Engine engine, const MissingOrderRequest& req, bool paper) {
  if (req.filled_price) {
    const std::string key = symbol_utils::normalize_symbol(req.symbol);
    {
      auto times = co_await engine->last_fill_times.lock();
      (*times)[key] = engine_now_ms(*engine);
    }
    double initial = 1.0;
    {
      auto config = co_await engine->config.lock();
      initial = config->initial_freshness;
    }
    {
      auto freshness = co_await engine->symbol_freshness.lock();
      (*freshness)[key] = initial;
    }
    if (paper) {
      log::info(kLogTarget, "🎯 [TradingEngine] Paper missing order posted for {} {} (FILLED TRIGGER): Sayaç sıfırlandı.",
                req.symbol, req.side);
    } else {
      log::info(kLogTarget,
                "🎯 [TradingEngine] Missing order posted for {} {} (FILLED TRIGGER): Varlık zaman sayacı başlatıldı "
                "(Statik tepe değerleriyle üretildi)",
                key, req.side);
    }
    co_return;
  }
  if (paper) {
    log::info(kLogTarget,
              "🎯 [TradingEngine] Paper missing order posted for {} {} (CANCEL/EXPIRE TRIGGER): Süzülme ve sayaçlar "
              "korundu.",
              req.symbol, req.side);
  } else {
    log::info(kLogTarget,
              "🎯 [TradingEngine] Missing order posted for {} {} (CANCEL/EXPIRE TRIGGER): Mevcut süzülme süreci ve "
              "sayaçlar korundu.",
              req.symbol, req.side);
  }
}

bool is_counter_source(std::string_view source) { return source.find("counter") != std::string_view::npos; }

runtime::Task<bool> engine_paper_mode(Engine engine) {
  auto config = co_await engine->config.lock();
  co_return config->is_paper_trading;
}

void log_mode_changed() {
  log::warn(kLogTarget,
            "⚠️ [Missing Order Shield] Trading mode changed during the missing order creation. Aborting missing order "
            "creation.");
}

// Checked right before the order goes out, after every read it waited on: a switch meanwhile
// would put an order sized on one account on the other.
runtime::Task<bool> mode_changed_since(Engine engine, bool paper) {
  const bool now = co_await engine_paper_mode(std::move(engine));
  if (now == paper) co_return false;
  log_mode_changed();
  co_return true;
}

}  // namespace

runtime::Task<Result<records::FuturesOrder>> create_missing_order(Engine engine, MissingOrderRequest req) {
  const std::string key = creator_key(req.symbol, req.side);
  const CreatorGuard guard(engine, key);
  if (!guard.held()) {
    log::info(kLogTarget, "🛑 [Missing Order] {} order for {} is being created by another trigger. Skipped duplicate.",
              req.side, req.symbol);
    co_return fail(fmt::format("Missing order creation already running for {}", key));
  }

  bool paper = false;
  if (req.paper) {
    paper = *req.paper;
  } else {
    paper = co_await engine_paper_mode(engine);
  }

  // 1. The side's volume limit.
  double side_volume_limit = 0;
  {
    auto config = co_await engine->config.lock();
    side_volume_limit = req.side == "BUY" ? config->upper_volume_limit_buy : config->upper_volume_limit_sell;
  }

  // 2. P_last.
  Result<PLast> p_last = co_await find_p_last(engine, req);
  if (!p_last) co_return p_last.take_error();

  // 3. Price and size.
  PlanInputs inputs;
  inputs.request = &req;
  inputs.p_last = p_last->price;
  inputs.last_realized_side = p_last->side;
  inputs.side_volume_limit = side_volume_limit;
  Result<MissingOrderPlan> plan = co_await plan_missing_order(engine, inputs);
  if (!plan) co_return plan.take_error();
  if (plan->paper_mode != paper) {
    log_mode_changed();
    co_return fail(std::string(kModeChangedDuringCreation));
  }

  // 4. Paper.
  if (plan->paper_mode) {
    paper_trading::PaperAccount account;
    {
      auto slot = co_await engine->paper_engine.lock();
      account = *slot;
    }
    if (!account) co_return fail(std::string(core_seams::kPaperAccountNotLoaded));
    if (!is_counter_source(req.source)) {
      std::optional<std::string> only(req.symbol);
      const std::vector<records::FuturesOrder> open = co_await paper_trading::get_paper_open_orders(account, only);
      const std::string side(req.side == "BUY" ? "BUY" : "SELL");
      for (const auto& o : open) {
        if (!safe_order::blocks_bot_order(o, side, plan->position_side)) continue;
        log::warn(kLogTarget, "🛑 [Missing Order CAP GUARD] Bot {} order already open in the paper account for {}",
                  side, req.symbol);
        co_return fail(fmt::format("Cap Guard: Bot {} order already exists in the paper account for {}", side,
                                   req.symbol));
      }
    }
    const bool changed = co_await mode_changed_since(engine, paper);
    if (changed) co_return fail(std::string(kModeChangedDuringCreation));
    std::optional<std::string> client_order_id(fmt::format("quor_algo_{}", engine_now_ms(*engine)));
    Result<records::FuturesOrder> created = co_await paper_trading::create_paper_order(
        account, req.symbol, req.side, plan->target_price, plan->quantity, plan->position_side, client_order_id);
    if (!created) co_return created.take_error();
    log::info(kLogTarget, "✅ [Paper Trading] Created missing {} order for {} @ {:.4f} (Qty: {:.4f}, OrderID: {})",
              req.side, req.symbol, plan->target_price, plan->quantity, created->orderId);
    co_await trigger_bookkeeping(engine, req, true);
    co_return created;
  }

  // 5. Live, through the order gate.
  safe_order::SafeOrderRequest order;
  order.symbol = req.symbol;
  order.side = req.side;
  order.price = plan->target_price;
  order.quantity = plan->quantity;
  order.step_size = req.step_size;
  order.tick_size = req.tick_size;
  order.upper_volume_limit = plan->dynamic_volume_limit;
  order.source = req.source;
  order.position_side = plan->position_side;
  order.balance = req.total_balance;
  order.position = req.total_net_position;
  order.automatic = true;
  const bool changed = co_await mode_changed_since(engine, paper);
  if (changed) co_return fail(std::string(kModeChangedDuringCreation));
  Result<records::FuturesOrder> posted =
      co_await safe_order::submit_safe_order(engine->client, std::move(order), engine->order_registry);
  if (!posted) co_return posted.take_error();
  co_await trigger_bookkeeping(engine, req, false);
  co_return posted;
}

}  // namespace quorvel::trading_engine
