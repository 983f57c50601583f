// The exchange simulator object: builds the servers and the state, runs the worker thread
// (demo price walk, listen-key expiry) and offers the test-facing controls.

#include "support/net/exchange_sim.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "support/net/exchange_sim_state.hpp"
#include "support/net/test_ca.hpp"

namespace quorvel::testing {

ExchangeSim::State::State(ExchangeSimOptions o) : options(std::move(o)), rng(options.seed) {}

std::int64_t ExchangeSim::State::now() const {
  if (manual_ms) return *manual_ms;
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return real + skew_ms;
}

sim::Book* ExchangeSim::State::book(SimMarket market, std::string_view symbol) {
  auto& map = books(market);
  auto it = map.find(std::string(symbol));
  return it == map.end() ? nullptr : &it->second;
}

void ExchangeSim::State::send(const std::shared_ptr<WsPeer>& peer, std::string text) {
  ++counters.ws_messages_sent;
  peer->send_text(std::move(text));
}

namespace {

void worker_loop(ExchangeSim::State& s) {
  std::unique_lock lk(s.mu);
  while (!s.stopping) {
    auto now = std::chrono::steady_clock::now();
    if (s.walk_interval.count() > 0 && now >= s.next_walk) {
      sim::random_walk_step(s);
      s.next_walk = now + s.walk_interval;
    }
    if (now >= s.next_expiry_check) {
      sim::check_key_expiry(s);
      s.next_expiry_check = now + std::chrono::seconds(1);
    }
    if (now >= s.next_stream_upkeep) s.next_stream_upkeep = sim::upkeep_streams(s);
    auto wake = std::min(s.next_expiry_check, s.next_stream_upkeep);
    if (s.walk_interval.count() > 0) wake = std::min(wake, s.next_walk);
    s.cv.wait_until(lk, wake);
  }
}

// ScriptServer picks a free port unless its options can name one.
template <class O>
bool apply_port(O& o, std::uint16_t port) {
  if constexpr (requires { o.port = port; }) {
    o.port = port;
    return true;
  } else {
    return port == 0;
  }
}

std::unique_ptr<ScriptServer> make_server(const ExchangeSimOptions& options, std::uint16_t port,
                                          std::chrono::milliseconds idle_timeout = std::chrono::seconds(30)) {
  ScriptServer::Options so;
  so.tls = options.tls;
  so.threads = options.threads;
  so.idle_timeout = idle_timeout;
  if (!apply_port(so, port)) {
    throw std::invalid_argument("exchange simulator: fixed ports are not available");
  }
  return std::make_unique<ScriptServer>(so);
}

SimPosition to_sim_position(ExchangeSim::State& s, const sim::Position& p) {
  SimPosition out;
  out.symbol = p.symbol;
  out.position_side = p.side;
  out.amount = p.amount;
  out.entry_price = p.entry;
  out.unrealized_pnl = sim::unrealized_pnl(s, p);
  out.realized_pnl = p.realized;
  out.leverage = sim::leverage_of(s, p.symbol);
  sim::Book* b = s.book(SimMarket::futures, p.symbol);
  out.margin_type = b ? b->margin_type : "cross";
  return out;
}

}  // namespace

bool exchange_sim_fixed_ports_supported() {
  ScriptServer::Options o;
  return apply_port(o, 1);
}

ExchangeSim::ExchangeSim() : ExchangeSim(Options{}) {}

ExchangeSim::ExchangeSim(Options options) : state_(std::make_shared<State>(std::move(options))) {
  State& s = *state_;
  s.rest = make_server(s.options, s.options.rest_port, s.options.rest_idle_timeout);
  s.futures_stream = make_server(s.options, s.options.futures_stream_port);
  s.spot_stream = make_server(s.options, s.options.spot_stream_port);
  s.ws_api = make_server(s.options, s.options.ws_api_port);
  {
    std::lock_guard lk(s.mu);
    s.next_futures_order_id = s.options.first_futures_order_id;
    s.next_spot_order_id = s.options.first_spot_order_id;
    s.next_trade_id = s.options.first_trade_id;
    s.dual_side = s.options.hedge_mode;
    for (const auto& [asset, amount] : s.options.futures_wallet) s.futures_wallet[asset] = amount;
    for (const auto& [asset, amount] : s.options.spot_balances) s.spot_balances[asset] = {amount, 0.0};
    sim::init_books(s);
    sim::add_futures_endpoints(s);
    sim::add_futures_v3_endpoints(s);
    sim::add_spot_endpoints(s);
    sim::add_depth_endpoints(s);
    sim::add_sapi_endpoints(s);
    sim::add_dapi_endpoints(s);
    sim::add_stream_paths(s, SimMarket::futures);
    sim::add_stream_paths(s, SimMarket::spot);
    sim::add_ws_api_paths(s);
    s.walk_interval = s.options.random_walk_interval;
    s.next_walk = std::chrono::steady_clock::now() + s.walk_interval;
    s.next_expiry_check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
  s.worker = std::thread([&s] { worker_loop(s); });
}

ExchangeSim::~ExchangeSim() {
  State& s = *state_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  if (s.worker.joinable()) s.worker.join();
  // Servers first: their threads run the handlers that use the state.
  s.rest.reset();
  s.futures_stream.reset();
  s.spot_stream.reset();
  s.ws_api.reset();
  std::lock_guard lk(s.mu);
  s.conns.clear();
}

// --- Addresses ---------------------------------------------------------------------------

std::string ExchangeSim::rest_url() const { return state_->rest->base_url(); }
std::uint16_t ExchangeSim::rest_port() const { return state_->rest->port(); }
std::string ExchangeSim::stream_url(SimMarket market) const {
  return market == SimMarket::futures ? state_->futures_stream->ws_url() : state_->spot_stream->ws_url();
}
std::uint16_t ExchangeSim::stream_port(SimMarket market) const {
  return market == SimMarket::futures ? state_->futures_stream->port() : state_->spot_stream->port();
}
std::string ExchangeSim::ws_api_url() const { return state_->ws_api->ws_url(); }
std::uint16_t ExchangeSim::ws_api_port() const { return state_->ws_api->port(); }
ScriptServer& ExchangeSim::ws_api_server() { return *state_->ws_api; }
std::filesystem::path ExchangeSim::ca_file() const { return TestCa::shared().ca_file(); }

std::vector<std::pair<std::string, std::string>> ExchangeSim::client_environment() const {
  auto host = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  return {
      {"QUORVEL_BINANCE_FUTURES_REST_HOST", host(rest_port())},
      {"QUORVEL_BINANCE_SPOT_REST_HOST", host(rest_port())},
      {"QUORVEL_BINANCE_FUTURES_STREAM_HOST", host(stream_port(SimMarket::futures))},
      {"QUORVEL_BINANCE_SPOT_STREAM_HOST", host(stream_port(SimMarket::spot))},
      {"QUORVEL_BINANCE_SPOT_WS_API_HOST", host(ws_api_port())},
      {"QUORVEL_CA_BUNDLE", ca_file().string()},
  };
}
ScriptServer& ExchangeSim::rest_server() { return *state_->rest; }
ScriptServer& ExchangeSim::stream_server(SimMarket market) {
  return market == SimMarket::futures ? *state_->futures_stream : *state_->spot_stream;
}

// --- Keys --------------------------------------------------------------------------------

void ExchangeSim::add_api_key(std::string api_key, std::string secret_key) {
  std::lock_guard lk(state_->mu);
  state_->keys[std::move(api_key)] = State::Key{std::move(secret_key), false};
}

void ExchangeSim::remove_api_key(const std::string& api_key) {
  std::lock_guard lk(state_->mu);
  state_->keys.erase(api_key);
  sim::terminate_user_subscriptions(*state_, &api_key);
}

void ExchangeSim::set_api_key_ip_restricted(const std::string& api_key, bool restricted) {
  std::lock_guard lk(state_->mu);
  auto it = state_->keys.find(api_key);
  if (it != state_->keys.end()) it->second.ip_restricted = restricted;
}

// --- Clock -------------------------------------------------------------------------------

std::int64_t ExchangeSim::now_ms() const {
  std::lock_guard lk(state_->mu);
  return state_->now();
}

void ExchangeSim::set_clock_skew(std::chrono::milliseconds skew) {
  std::lock_guard lk(state_->mu);
  state_->skew_ms = skew.count();
}

void ExchangeSim::set_time(std::int64_t unix_ms) {
  std::lock_guard lk(state_->mu);
  state_->manual_ms = unix_ms;
  sim::check_key_expiry(*state_);
  sim::release_held_requests(*state_);
}

void ExchangeSim::advance_time(std::chrono::milliseconds by) {
  std::lock_guard lk(state_->mu);
  state_->manual_ms = state_->now() + by.count();
  sim::check_key_expiry(*state_);
  sim::release_held_requests(*state_);
}

void ExchangeSim::use_real_time() {
  std::lock_guard lk(state_->mu);
  state_->manual_ms.reset();
}

// --- Market ------------------------------------------------------------------------------

bool ExchangeSim::set_price(const std::string& symbol, double price) {
  std::lock_guard lk(state_->mu);
  bool any = false;
  for (SimMarket m : {SimMarket::futures, SimMarket::spot}) {
    if (sim::Book* b = state_->book(m, symbol)) {
      sim::move_price(*state_, *b, price);
      any = true;
    }
  }
  return any;
}

bool ExchangeSim::set_price(SimMarket market, const std::string& symbol, double price) {
  std::lock_guard lk(state_->mu);
  sim::Book* b = state_->book(market, symbol);
  if (!b) return false;
  sim::move_price(*state_, *b, price);
  return true;
}

bool ExchangeSim::set_symbol_filters(SimMarket market, const std::string& symbol, const std::string& tick_size,
                                     const std::string& step_size) {
  std::lock_guard lk(state_->mu);
  sim::Book* b = state_->book(market, symbol);
  auto tick = sim::parse_decimal(tick_size);
  auto step = sim::parse_decimal(step_size);
  if (!b || !tick || !step || tick->units <= 0 || step->units <= 0) return false;
  b->spec.tick_size = tick_size;
  b->spec.step_size = step_size;
  b->price_decimals = sim::decimals_of(tick_size);
  b->qty_decimals = sim::decimals_of(step_size);
  b->tick = *tick;
  b->step = *step;
  return true;
}

double ExchangeSim::price(SimMarket market, const std::string& symbol) const {
  std::lock_guard lk(state_->mu);
  sim::Book* b = state_->book(market, symbol);
  return b ? b->price : 0.0;
}

void ExchangeSim::set_funding_rate(const std::string& symbol, double rate) {
  std::lock_guard lk(state_->mu);
  if (sim::Book* b = state_->book(SimMarket::futures, symbol)) b->funding_rate = rate;
}

void ExchangeSim::step_random_walk() {
  std::lock_guard lk(state_->mu);
  sim::random_walk_step(*state_);
}

void ExchangeSim::start_random_walk(std::chrono::milliseconds interval) {
  {
    std::lock_guard lk(state_->mu);
    state_->walk_interval = interval;
    state_->next_walk = std::chrono::steady_clock::now() + interval;
  }
  state_->cv.notify_all();
}

void ExchangeSim::stop_random_walk() {
  std::lock_guard lk(state_->mu);
  state_->walk_interval = std::chrono::milliseconds(0);
}

void ExchangeSim::push_market_update(SimMarket market, const std::string& symbol) {
  std::lock_guard lk(state_->mu);
  if (sim::Book* b = state_->book(market, symbol)) sim::publish_market(*state_, *b);
}

std::optional<std::int64_t> ExchangeSim::add_market_trade(SimMarket market, const std::string& symbol, double price,
                                                          double qty, bool buyer_maker) {
  std::lock_guard lk(state_->mu);
  sim::Book* b = state_->book(market, symbol);
  if (!b || !(qty > 0)) return std::nullopt;
  sim::record_point(*state_, *b, price, qty, buyer_maker);
  return b->history.back().id;
}

// --- Account set-up ----------------------------------------------------------------------

void ExchangeSim::set_futures_balance(const std::string& asset, double wallet_balance) {
  std::lock_guard lk(state_->mu);
  const auto it = state_->futures_wallet.find(asset);
  const bool changed = it == state_->futures_wallet.end() || it->second != wallet_balance;
  state_->futures_wallet[asset] = wallet_balance;
  // The exchange tells every change of a wallet balance on the user data stream.
  if (changed) sim::emit_account_update(*state_, "ADJUSTMENT", {asset}, {});
}

void ExchangeSim::set_spot_balance(const std::string& asset, double free, double locked) {
  std::lock_guard lk(state_->mu);
  state_->spot_balances[asset] = {free, locked};
}

void ExchangeSim::set_hedge_mode(bool dual_side) {
  std::lock_guard lk(state_->mu);
  state_->dual_side = dual_side;
}

void ExchangeSim::set_quantitative_rules(bool restricted) {
  std::lock_guard lk(state_->mu);
  state_->quantitative_rules = restricted;
}

bool ExchangeSim::hedge_mode() const {
  std::lock_guard lk(state_->mu);
  return state_->dual_side;
}

void ExchangeSim::set_leverage(const std::string& symbol, int leverage) {
  std::lock_guard lk(state_->mu);
  if (sim::Book* b = state_->book(SimMarket::futures, symbol)) b->leverage = leverage;
}

void ExchangeSim::set_max_leverage(const std::string& symbol, int max_leverage) {
  std::lock_guard lk(state_->mu);
  if (sim::Book* b = state_->book(SimMarket::futures, symbol)) b->spec.max_leverage = max_leverage;
}

void ExchangeSim::set_margin_type(const std::string& symbol, const std::string& margin_type) {
  std::lock_guard lk(state_->mu);
  if (sim::Book* b = state_->book(SimMarket::futures, symbol)) b->margin_type = margin_type;
}

void ExchangeSim::set_futures_position(const std::string& symbol, const std::string& position_side,
                                       double amount, double entry_price) {
  std::lock_guard lk(state_->mu);
  sim::Position& p = sim::position_slot(*state_, symbol, position_side);
  p.amount = amount;
  p.entry = amount == 0 ? 0.0 : entry_price;
  p.update_time = state_->now();
  if (sim::Book* b = state_->book(SimMarket::futures, symbol); b && b->margin_type == "isolated") {
    p.isolated_wallet = std::fabs(amount) * entry_price / std::max(b->leverage, 1);
  }
}

void ExchangeSim::reset_accounts() {
  std::lock_guard lk(state_->mu);
  State& s = *state_;
  s.held_requests.clear();
  s.futures_orders.clear();
  s.spot_orders.clear();
  s.futures_open.clear();
  s.spot_open.clear();
  s.futures_client_ids.clear();
  s.spot_client_ids.clear();
  s.futures_order_times.clear();
  s.spot_order_times.clear();
  s.futures_trades.clear();
  s.spot_trades.clear();
  s.positions.clear();
  s.income.clear();
  s.futures_wallet.clear();
  for (const auto& [asset, amount] : s.options.futures_wallet) s.futures_wallet[asset] = amount;
  s.spot_balances.clear();
  for (const auto& [asset, amount] : s.options.spot_balances) s.spot_balances[asset] = {amount, 0.0};
  s.dual_side = s.options.hedge_mode;
  s.quantitative_rules = false;
  for (auto& [name, b] : s.futures_books) {
    b.leverage = s.options.default_leverage;
    b.margin_type = "cross";
    for (const SimSymbol& spec : s.options.futures_symbols) {
      if (spec.symbol == b.spec.symbol) b.spec.max_leverage = spec.max_leverage;
    }
  }
}

std::int64_t ExchangeSim::add_trade(SimTrade trade) {
  std::lock_guard lk(state_->mu);
  State& s = *state_;
  if (trade.id == 0) trade.id = s.next_trade_id++;
  if (trade.id >= s.next_trade_id) s.next_trade_id = trade.id + 1;
  if (trade.time == 0) trade.time = s.now();
  if (trade.quote_qty == 0) trade.quote_qty = trade.qty * trade.price;
  if (trade.commission_asset.empty()) trade.commission_asset = "USDT";
  if (trade.market == SimMarket::futures && trade.position_side.empty()) trade.position_side = "BOTH";
  auto& list = s.trades(trade.market);
  auto at = std::upper_bound(list.begin(), list.end(), trade.id,
                             [](std::int64_t id, const SimTrade& t) { return id < t.id; });
  std::int64_t id = trade.id;
  list.insert(at, std::move(trade));
  return id;
}

std::int64_t ExchangeSim::add_income(SimIncome income) {
  std::lock_guard lk(state_->mu);
  State& s = *state_;
  sim::Income record{income.symbol, income.type, income.amount, income.asset,
                     income.time ? income.time : s.now(), s.next_tran_id++, income.trade_id};
  // The list is read in time order (the newest records of a window are its last ones).
  auto at = std::upper_bound(s.income.begin(), s.income.end(), record.time,
                             [](std::int64_t t, const sim::Income& in) { return t < in.time; });
  std::int64_t id = record.tran_id;
  s.income.insert(at, std::move(record));
  return id;
}

// --- Orders driven by the test -----------------------------------------------------------

bool ExchangeSim::fill_order(SimMarket market, std::int64_t order_id, double qty, double price) {
  std::lock_guard lk(state_->mu);
  auto& orders = state_->orders(market);
  auto it = orders.find(order_id);
  if (it == orders.end() || !it->second.is_open()) return false;
  sim::Order& o = it->second;
  if (price <= 0) price = o.price > 0 ? o.price : state_->book(market, o.symbol)->price;
  sim::fill_order(*state_, o, qty, price, true);
  return true;
}

bool ExchangeSim::expire_order(SimMarket market, std::int64_t order_id) {
  std::lock_guard lk(state_->mu);
  auto& orders = state_->orders(market);
  auto it = orders.find(order_id);
  if (it == orders.end() || !it->second.is_open()) return false;
  end_order(*state_, it->second, "EXPIRED");
  return true;
}

// --- Inspection --------------------------------------------------------------------------

void ExchangeSim::release_due_requests() {
  std::lock_guard lk(state_->mu);
  sim::release_held_requests(*state_);
}

std::vector<SimOrder> ExchangeSim::orders(SimMarket market, const std::string& symbol) const {
  std::lock_guard lk(state_->mu);
  sim::release_held_requests(*state_);  // what the book holds now, whoever asked last
  std::vector<SimOrder> out;
  for (const auto& [id, o] : state_->orders(market)) {
    if (symbol.empty() || o.symbol == symbol) out.push_back(o);
  }
  return out;
}

std::vector<SimOrder> ExchangeSim::open_orders(SimMarket market, const std::string& symbol) const {
  std::lock_guard lk(state_->mu);
  sim::release_held_requests(*state_);  // what the book holds now, whoever asked last
  std::vector<SimOrder> out;
  for (const sim::Order* o : sim::open_orders_of(*state_, market, symbol)) out.push_back(*o);
  return out;
}

std::optional<SimOrder> ExchangeSim::order(SimMarket market, std::int64_t order_id) const {
  std::lock_guard lk(state_->mu);
  sim::release_held_requests(*state_);  // what the book holds now, whoever asked last
  auto& orders = state_->orders(market);
  auto it = orders.find(order_id);
  if (it == orders.end()) return std::nullopt;
  return SimOrder(it->second);
}

std::vector<SimPosition> ExchangeSim::positions() const {
  std::lock_guard lk(state_->mu);
  sim::release_held_requests(*state_);  // what the book holds now, whoever asked last
  std::vector<SimPosition> out;
  for (const auto& [key, p] : state_->positions) {
    if (p.amount != 0) out.push_back(to_sim_position(*state_, p));
  }
  return out;
}

std::optional<SimPosition> ExchangeSim::position(const std::string& symbol, const std::string& position_side) const {
  std::lock_guard lk(state_->mu);
  sim::release_held_requests(*state_);  // what the book holds now, whoever asked last
  auto it = state_->positions.find({symbol, position_side});
  if (it == state_->positions.end()) return std::nullopt;
  return to_sim_position(*state_, it->second);
}

std::vector<SimTrade> ExchangeSim::trades(SimMarket market, const std::string& symbol) const {
  std::lock_guard lk(state_->mu);
  std::vector<SimTrade> out;
  for (const auto& t : state_->trades(market)) {
    if (symbol.empty() || t.symbol == symbol) out.push_back(t);
  }
  return out;
}

int ExchangeSim::leverage(const std::string& symbol) const {
  std::lock_guard lk(state_->mu);
  const sim::Book* b = state_->book(SimMarket::futures, symbol);
  return b ? b->leverage : 0;
}

double ExchangeSim::futures_wallet_balance(const std::string& asset) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->futures_wallet.find(asset);
  return it == state_->futures_wallet.end() ? 0.0 : it->second;
}

SimBalance ExchangeSim::spot_balance(const std::string& asset) const {
  std::lock_guard lk(state_->mu);
  SimBalance out;
  out.asset = asset;
  auto it = state_->spot_balances.find(asset);
  if (it != state_->spot_balances.end()) {
    out.free = it->second.first;
    out.locked = it->second.second;
  }
  return out;
}

std::vector<RecordedRequest> ExchangeSim::requests() const { return state_->rest->requests(); }

std::size_t ExchangeSim::request_count(const std::string& path) const {
  if (path.empty()) return state_->rest->request_count();
  auto all = state_->rest->requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

SimCounters ExchangeSim::counters() const {
  std::lock_guard lk(state_->mu);
  return state_->counters;
}

std::int64_t ExchangeSim::add_order(SimOrder order) { return add_order(std::move(order), false); }

std::int64_t ExchangeSim::add_order_placed_elsewhere(SimOrder order) { return add_order(std::move(order), true); }

std::int64_t ExchangeSim::add_order(SimOrder order, bool announce) {
  std::lock_guard lk(state_->mu);
  State& s = *state_;
  std::int64_t& next = order.market == SimMarket::futures ? s.next_futures_order_id : s.next_spot_order_id;
  if (order.order_id == 0) order.order_id = next++;
  if (order.order_id >= next) next = order.order_id + 1;
  if (order.time == 0) order.time = s.now();
  if (order.update_time == 0) order.update_time = order.time;
  if (order.status.empty()) order.status = "NEW";
  if (order.market == SimMarket::futures && order.position_side.empty()) order.position_side = "BOTH";
  if (order.client_order_id.empty()) order.client_order_id = sim::new_client_order_id(s);
  sim::Order o;
  static_cast<SimOrder&>(o) = std::move(order);
  o.working_time = o.time;
  sim::Order& stored = sim::store_order(s, std::move(o));
  if (announce) sim::announce_new_order(s, stored);
  return stored.order_id;
}

int ExchangeSim::used_weight(SimMarket market) const {
  std::lock_guard lk(state_->mu);
  const sim::Window& w = market == SimMarket::futures ? state_->futures_window : state_->spot_window;
  return w.minute == state_->now() / 60000 ? w.used : 0;
}

void ExchangeSim::reset_weight() {
  std::lock_guard lk(state_->mu);
  state_->futures_window = sim::Window{};
  state_->spot_window = sim::Window{};
  state_->sapi_windows.clear();
  state_->dapi_window = sim::Window{};
}

// --- Faults ------------------------------------------------------------------------------

void ExchangeSim::script_fault(SimFault fault) {
  std::lock_guard lk(state_->mu);
  if (fault.count > 0) state_->faults.push_back(std::move(fault));
}

void ExchangeSim::clear_faults() {
  std::lock_guard lk(state_->mu);
  state_->faults.clear();
}

std::size_t ExchangeSim::pending_faults() const {
  std::lock_guard lk(state_->mu);
  std::size_t n = 0;
  for (const auto& f : state_->faults) n += static_cast<std::size_t>(f.count);
  return n;
}

void ExchangeSim::set_ip_ban(std::int64_t until_ms) {
  std::lock_guard lk(state_->mu);
  state_->futures_ban.until_ms = until_ms;
  state_->spot_ban.until_ms = until_ms;
}

void ExchangeSim::set_ip_ban(SimMarket market, std::int64_t until_ms) {
  std::lock_guard lk(state_->mu);
  state_->ban(market).until_ms = until_ms;
}

void ExchangeSim::clear_ip_ban() {
  std::lock_guard lk(state_->mu);
  state_->futures_ban = sim::Ban{};
  state_->spot_ban = sim::Ban{};
}

std::int64_t ExchangeSim::ip_ban_until(SimMarket market) const {
  std::lock_guard lk(state_->mu);
  return state_->ban(market).until_ms;
}

// --- Streams -----------------------------------------------------------------------------

std::vector<std::string> ExchangeSim::listen_keys(SimMarket market) const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> out;
  for (const auto& [key, l] : state_->listen_keys) {
    if (l.market == market && l.live) out.push_back(key);
  }
  return out;
}

void ExchangeSim::expire_listen_key(const std::string& listen_key) {
  std::lock_guard lk(state_->mu);
  auto it = state_->listen_keys.find(listen_key);
  if (it != state_->listen_keys.end()) expire_key(*state_, it->second);
}

void ExchangeSim::expire_all_listen_keys() {
  std::lock_guard lk(state_->mu);
  for (auto& [key, l] : state_->listen_keys) expire_key(*state_, l);
}

void ExchangeSim::set_streams_silent(bool silent) {
  std::lock_guard lk(state_->mu);
  state_->streams_silent = silent;
  // Ping answering is fixed per connection when it opens: register the paths anew.
  sim::add_stream_paths(*state_, SimMarket::futures);
  sim::add_stream_paths(*state_, SimMarket::spot);
  sim::add_ws_api_paths(*state_);
}

void ExchangeSim::set_streams_half_open(bool half_open) {
  set_streams_silent(half_open);
  std::lock_guard lk(state_->mu);
  for (const auto& c : state_->conns) c.peer->set_answer_pings(!half_open);
}

void ExchangeSim::set_streams_refuse(bool refuse) {
  std::lock_guard lk(state_->mu);
  state_->streams_refuse = refuse;
}

void ExchangeSim::terminate_user_subscriptions() {
  std::lock_guard lk(state_->mu);
  sim::terminate_user_subscriptions(*state_, nullptr);
}

std::size_t ExchangeSim::user_subscriptions() const {
  std::lock_guard lk(state_->mu);
  std::size_t n = 0;
  for (const auto& c : state_->conns) n += c.subscriptions.size();
  return n;
}

void ExchangeSim::drop_stream_connections() {
  std::lock_guard lk(state_->mu);
  for (const auto& c : state_->conns) c.peer->drop();
}

void ExchangeSim::close_stream_connections(int code) {
  std::lock_guard lk(state_->mu);
  for (const auto& c : state_->conns) c.peer->close(code, {});
}

std::size_t ExchangeSim::stream_connections() const {
  std::lock_guard lk(state_->mu);
  return static_cast<std::size_t>(
      std::count_if(state_->conns.begin(), state_->conns.end(), [](const sim::StreamConn& c) { return c.peer->is_open(); }));
}

}  // namespace quorvel::testing
