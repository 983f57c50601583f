// Hostile exchange answers: a body nesting a million arrays, sent by the loopback exchange
// in place of each read's real answer, fails each read cleanly with the read's own error text
// (nesting is limited at every parse of an exchange answer), and the client goes on working.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "binance/market/exchange_info.hpp"
#include "binance/market/klines.hpp"
#include "binance/streams/listen_keys.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/orders/orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/transport/signing.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/tickers.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/account/wallet.hpp"
#include "binance_market_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::testing {
namespace {

using binance::BinanceClient;

class DeepAnswers : public MarketSimTest {
 public:
  // The read's error text, or "<read>" when it succeeds.
  template <class T>
  std::string error_of(runtime::Task<Result<T>> task) {
    Result<T> r = run(std::move(task));
    return r.ok() ? "<read>" : r.error();
  }
};

struct Case {
  const char* name;
  const char* path;
  const char* method;
  std::function<std::string(DeepAnswers&, BinanceClient&)> read;
  std::string error;
};

// The hostile answer: a list holding an object whose member nests a million arrays. Reads
// of values stop at the bracket that opens level 129, the readers of orders, positions and
// trades at level 128.
const std::string kDeep = R"([{"x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}]";
const std::string kAt129 = "recursion limit exceeded at line 1 column 133";
const std::string kAt128 = "recursion limit exceeded at line 1 column 132";

TEST_F(DeepAnswers, EveryReadFailsWithItsOwnText) {
  const Case cases[] = {
      {"futures server time", "/fapi/v1/time", "GET",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::get_futures_server_time(c)); },
       "Failed to parse server time json: " + kAt129},
      {"spot server time", "/api/v3/time", "GET",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::get_spot_server_time(c)); },
       "Failed to parse spot server time: " + kAt129},
      {"exchange information", "/fapi/v1/exchangeInfo", "GET",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::get_exchange_info(c)); },
       "Failed to parse exchange info response: " + kAt129},
      {"ticker", "/fapi/v1/ticker/24hr", "GET",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::get_ticker(c, "BTCUSDT")); },
       "Failed to parse ticker response: " + kAt129},
      {"klines", "/fapi/v1/klines", "GET",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::get_klines(c, "BTCUSDT", "1m", 5)); },
       kAt129},
      {"position risk", "/fapi/v2/positionRisk", "GET",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::get_futures_positions(c)); },
       "Failed to parse response JSON: " + kAt128},
      {"open orders", "/fapi/v1/openOrders", "GET",
       [](DeepAnswers& t, BinanceClient& c) {
         return t.error_of(binance::get_futures_orders(c, std::string("BTCUSDT")));
       },
       "Failed to parse response JSON: " + kAt128},
      {"trade page", "/fapi/v1/userTrades", "GET",
       [](DeepAnswers& t, BinanceClient& c) {
         return t.error_of(binance::fetch_user_trades_page_by_time(c, "BTCUSDT", 10, std::nullopt, std::nullopt));
       },
       "Failed to parse response JSON: " + kAt128},
      {"position mode", "/fapi/v1/positionSide/dual", "GET",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::get_futures_position_mode(c)); },
       "Failed to parse positionSide response: " + kAt129},
      {"spot account", "/api/v3/account", "GET",
       [](DeepAnswers& t, BinanceClient& c) {
         binance::set_market_type(c, "spot");
         std::string error = t.error_of(binance::get_spot_account(c));
         binance::set_market_type(c, "futures");
         return error;
       },
       "Failed to parse spot account response: " + kAt129},
      {"wallet balance", "/sapi/v1/asset/wallet/balance", "GET",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::get_sapi_wallet_balance(c)); },
       std::string(binance::kWalletBalanceError)},
      {"listen key", "/fapi/v1/listenKey", "POST",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::create_listen_key(c)); },
       "Failed to parse listen key response"},
      {"order cancel", "/fapi/v1/order", "DELETE",
       [](DeepAnswers& t, BinanceClient& c) {
         return t.error_of(binance::cancel_futures_order(c, "BTCUSDT", 700000000001));
       },
       "Failed to parse cancel response: " + kAt129},
      {"cancel of all open orders", "/fapi/v1/allOpenOrders", "DELETE",
       [](DeepAnswers& t, BinanceClient& c) { return t.error_of(binance::cancel_all_open_orders(c, "BTCUSDT")); },
       "Failed to parse cancel all open orders response: " + kAt129},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse response;
    response.status = 200;
    response.body = kDeep;
    SimFault fault;
    fault.response = response;
    sim().script_fault(fault.on(c.path, c.method));
    EXPECT_EQ(c.read(*this, client()), c.error);
    sim().clear_faults();
    // The same read against the real answer still works.
    EXPECT_NE(c.read(*this, client()), c.error);
  }
}

}  // namespace
}  // namespace quorvel::testing
