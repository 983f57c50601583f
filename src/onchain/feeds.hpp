#pragma once
// The on-chain analyzer's public data feeds: the Fear & Greed index, the exchange's global
// long/short account ratio and taker buy/sell ratio for BTCUSDT, chain statistics, DeFi total
// value locked, the Ethereum gas price and large recent trades ("whale trades") of four
// futures markets.
//
// A fetcher never fails and never logs. When its feed fails (send error, time-out, a status
// outside 2xx, a body that is not the expected JSON, no usable element) it hands back the
// caller's previous value, or nothing where the caller has none: no figure is made up, and
// `fresh` tells the caller which values are new so it can keep their age and say which inputs
// were missing.
//
// The exchange's endpoints go through the exchange client's road (its weight gate and ban
// state); the other services through the analyzer's own HTTP client. Every base address is a
// setting (settings.hpp: onchain_*, binance_futures_rest_host).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "net/http_client.hpp"
#include "records/onchain.hpp"
#include "runtime/task.hpp"

namespace quorvel::onchain {

inline constexpr std::chrono::milliseconds kFeedTimeout{4000};
inline constexpr std::chrono::milliseconds kWhaleTimeout{3000};
inline constexpr std::size_t kWhaleListLimit = 400;
inline constexpr double kWhaleMinValueUsd = 20000.0;

// The four futures markets whose large trades are the whale trades, in their order, with the
// chain code and token a whale trade of each is shown with.
struct WhaleMarket {
  std::string_view symbol;
  std::string_view chain;
  std::string_view token;
};
inline constexpr std::array<WhaleMarket, 4> kWhaleMarkets = {{
    {"BTCUSDT", "btc", "BTC"}, {"ETHUSDT", "eth", "ETH"}, {"SOLUSDT", "sol", "SOL"}, {"BNBUSDT", "bsc", "BNB"}}};

// Base addresses of the public services ("https://host[:port][/path]", no trailing slash).
struct FeedAddresses {
  std::string fear_greed;
  std::string chain_stats;
  std::string defi_tvl;
  std::array<std::string, 3> eth_rpc;
};

// The addresses as the settings give them now.
FeedAddresses feed_addresses_from_settings();

// What the fetchers talk through: the analyzer's HTTP client for the public services, the
// shared exchange client for the exchange's endpoints.
struct FeedClients {
  net::HttpClient http;
  binance::BinanceClient exchange;
  FeedAddresses addresses;
};

// The analyzer's HTTP client: 5 s per request, the configured CA bundle; a client with
// default settings when that cannot be built.
net::HttpClient build_feed_http_client();

template <class T>
struct Fetched {
  T value{};
  bool fresh = false;  // false: the feed failed and `value` is the caller's previous one
};

// A current share and the mean share of the answer, percent, two decimals each.
struct RatioPair {
  double current = 0;
  double mean = 0;
  bool operator==(const RatioPair&) const = default;
};

struct ChainStats {
  std::optional<std::int64_t> active_addresses;  // round(n_tx * 0.95), saturating
  std::optional<std::int64_t> tx_count_24h;
  bool operator==(const ChainStats&) const = default;
};

runtime::Task<Fetched<std::vector<records::FnGData>>> fetch_fear_greed(const FeedClients& clients,
                                                                       std::vector<records::FnGData> previous);
runtime::Task<Fetched<RatioPair>> fetch_global_long_short(const FeedClients& clients, RatioPair previous);
runtime::Task<Fetched<RatioPair>> fetch_taker_ratio(const FeedClients& clients, RatioPair previous);
runtime::Task<ChainStats> fetch_blockchain_stats(const FeedClients& clients);
runtime::Task<Fetched<std::optional<double>>> fetch_defi_tvl(const FeedClients& clients,
                                                             std::optional<double> previous);
runtime::Task<Fetched<std::optional<double>>> fetch_eth_gas_price(const FeedClients& clients,
                                                                  std::optional<double> previous);
// Newest first, at most 400; empty when no market answered.
runtime::Task<std::vector<records::WhaleTx>> fetch_whale_trades(const FeedClients& clients, std::uint32_t limit);

// The previous values the joined fetch falls back on.
struct FeedFallbacks {
  std::vector<records::FnGData> fng_data;
  RatioPair taker{50.0, 50.2};
  RatioPair long_short{50.0, 52.0};
  std::optional<double> eth_gas_price;
  std::optional<double> defi_tvl;
};

struct OnchainFeeds {
  Fetched<std::vector<records::FnGData>> fng;
  Fetched<RatioPair> taker;
  Fetched<RatioPair> long_short;
  Fetched<std::optional<double>> eth_gas_price;
  Fetched<std::optional<double>> defi_tvl;
  ChainStats stats;
  std::vector<records::WhaleTx> whale_txs;  // only from fetch_all_onchain_feeds

  // The snapshot keys of the inputs whose feed failed this time ("fngData",
  // "binanceTakerBuyRatio", "btcLongRatio", "ethGasPrice", "defiTvl", "txCount24h").
  std::vector<std::string> missing() const;
};

// The six sentiment and chain feeds at once; waits for all of them.
runtime::Task<OnchainFeeds> fetch_onchain_feeds(const FeedClients& clients, FeedFallbacks fallbacks);
// The same plus the whale trades.
runtime::Task<OnchainFeeds> fetch_all_onchain_feeds(const FeedClients& clients, FeedFallbacks fallbacks,
                                                    std::uint32_t whale_limit);

// ---- Answer readers (the fetchers' pure halves) ----------------------------------------------

// None when the body is not the expected shape or no element is usable.
std::optional<std::vector<records::FnGData>> read_fear_greed(std::string_view body);
std::optional<RatioPair> read_long_short(std::string_view body);
std::optional<RatioPair> read_taker_ratio(std::string_view body);
ChainStats read_chain_stats(std::string_view body);
std::optional<double> read_defi_tvl(std::string_view body);
std::optional<double> read_gas_price_gwei(std::string_view body);
// One aggregate trade (as the REST list and the aggTrade stream give it) as a whale trade;
// none when it is no object or worth less than 20,000. `time_ms`, when given, gets its time.
std::optional<records::WhaleTx> read_agg_trade(const nlohmann::json& trade, std::string_view chain,
                                               std::string_view token, std::int64_t now_ms,
                                               std::int64_t* time_ms = nullptr);
// The trades of one aggTrades answer worth at least 20,000; none when it is not an array.
std::optional<std::vector<records::WhaleTx>> read_agg_trades(std::string_view body, std::string_view chain,
                                                             std::string_view token, std::int64_t now_ms,
                                                             std::vector<std::int64_t>* times_ms = nullptr);

// "%I:%M:%S %p" of the UTC clock; none outside the representable range.
std::optional<std::string> utc_clock_text(std::int64_t ms);
double round2(double x);

}  // namespace quorvel::onchain
