#pragma once
// The fixture of the account-read tests: one exchange simulator per test file (hosts set once,
// before any runtime thread), and for each test a fresh process-wide exchange state (its own
// ban, weight and caches) on a manual clock that the simulator's clock follows.
//
// The simulator lists 40 extra futures symbols (T1USDT .. T40USDT) so that each test can keep
// its fills and positions to a symbol of its own. run_advancing() drives the manual clock
// through every pause of a walk and records the pauses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binance/transport/client.hpp"
#include "net/http_client.hpp"
#include "records/binance_credentials.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace quorvel::testing {

inline constexpr const char* kAccountApiKey = "accKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
inline constexpr const char* kAccountSecret = "accSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

inline ExchangeSimOptions account_sim_options() {
  ExchangeSimOptions o;
  for (int i = 1; i <= 40; ++i) {
    SimSymbol s;
    s.symbol = "T" + std::to_string(i) + "USDT";
    s.base_asset = "T" + std::to_string(i);
    s.quote_asset = "USDT";
    s.tick_size = "0.01";
    s.step_size = "0.001";
    s.price = 100;
    o.futures_symbols.push_back(s);
  }
  return o;
}

template <class T>
struct Pending {
  std::optional<T> value;
  std::atomic<bool> done{false};
};

template <class T>
runtime::Task<void> fill_pending(runtime::Task<T> task, std::shared_ptr<Pending<T>> pending) {
  pending->value.emplace(co_await std::move(task));
  pending->done.store(true);
}

class AccountSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new ExchangeSimSuite(account_sim_options(), kAccountApiKey, kAccountSecret); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    clock_ = std::make_shared<runtime::ManualClock>(local_now_ms());
    suite_->reset(clock_->now_ms());
    shared_ = binance::make_exchange_shared({clock_, trusting_http_options(sim().ca_file())});
    client_ = std::make_unique<binance::BinanceClient>(binance::create_binance_client(shared_));
    binance::set_credentials(client(), credentials());
  }

  static ExchangeSim& sim() { return suite_->sim; }

  // A futures fill seeded into the simulator's history (commission 0.01 USDT); its trade id.
  static std::int64_t seed_futures_fill(const std::string& symbol, std::int64_t order_id, std::int64_t time,
                                        double qty, double price, const std::string& side, bool maker) {
    SimTrade t;
    t.market = SimMarket::futures;
    t.symbol = symbol;
    t.order_id = order_id;
    t.side = side;
    t.position_side = "BOTH";
    t.qty = qty;
    t.price = price;
    t.quote_qty = qty * price;
    t.commission = 0.01;
    t.commission_asset = "USDT";
    t.maker = maker;
    t.time = time;
    return sim().add_trade(t);
  }
  binance::BinanceClient& client() { return *client_; }
  runtime::ManualClock& clock() { return *clock_; }

  // A client of its own process-wide state whose HTTP client gives up after `total`: the
  // tests of bodies that do not arrive in time.
  binance::BinanceClient impatient_client(std::chrono::milliseconds total = std::chrono::milliseconds(800)) {
    binance::BinanceClient c = binance::create_binance_client(
        binance::make_exchange_shared({clock_, trusting_http_options(sim().ca_file(), total)}));
    binance::set_credentials(c, credentials());
    return c;
  }

  static records::BinanceCredentials credentials(const char* api_key = kAccountApiKey,
                                                 const char* secret = kAccountSecret) {
    return test_credentials(api_key, secret);
  }

  // Moves the client's clock and the exchange's together.
  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    sim().set_time(clock_->now_ms());
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  template <class T>
  std::shared_ptr<Pending<T>> start(runtime::Task<T> task) {
    auto pending = std::make_shared<Pending<T>>();
    runtime::spawn(rt_, fill_pending(std::move(task), pending), "account-test");
    return pending;
  }

  template <class T>
  T wait(const std::shared_ptr<Pending<T>>& pending) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pending->done.load()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("task did not finish");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::move(*pending->value);
  }

  // Runs the task, stepping the manual clock to each sleeper's deadline as it comes (the
  // pauses of a walk); the steps taken are in pauses().
  template <class T>
  T run_advancing(runtime::Task<T> task) {
    pauses_.clear();
    auto pending = start(std::move(task));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pending->done.load()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("task did not finish");
      if (clock_->sleepers() > 0) {
        const auto before = clock_->monotonic();
        if (clock_->advance_to_next_deadline()) {
          pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic() - before));
          sim().set_time(clock_->now_ms());
        }
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    return std::move(*pending->value);
  }
  const std::vector<std::chrono::milliseconds>& pauses() const { return pauses_; }

  static std::vector<RecordedRequest> requests_to(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : sim().requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  // The raw value of a query parameter ("symbol" of "symbol=X&limit=5").
  static std::optional<std::string> param(const std::string& query, const std::string& key) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
      std::size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      const std::string pair = query.substr(pos, amp - pos);
      const std::size_t eq = pair.find('=');
      if (eq != std::string::npos && pair.compare(0, eq, key) == 0 && eq == key.size()) return pair.substr(eq + 1);
      pos = amp + 1;
    }
    return std::nullopt;
  }
  static std::int64_t int_param(const std::string& query, const std::string& key) {
    auto v = param(query, key);
    return v ? std::stoll(*v) : -1;
  }
  // The signed text: everything before "&signature=".
  static std::string signed_text(const std::string& query) { return query.substr(0, query.find("&signature=")); }

  // A scripted answer in place of the exchange's.
  static SimFault answer(int status, std::string body, HeaderList headers = {}) {
    SimFault f;
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", "application/json");
    f.response = std::move(r);
    return f;
  }

  inline static ExchangeSimSuite* suite_ = nullptr;
  std::shared_ptr<runtime::ManualClock> clock_;
  std::shared_ptr<binance::ExchangeShared> shared_;
  std::unique_ptr<binance::BinanceClient> client_;
  std::vector<std::chrono::milliseconds> pauses_;
  runtime::Runtime rt_{2};
};

}  // namespace quorvel::testing
