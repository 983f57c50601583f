#include "onchain/feeds.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "binance/account/wallet.hpp"
#include "binance/transport/request.hpp"
#include "json/document.hpp"
#include "net/network_thread.hpp"
#include "settings.hpp"

namespace quorvel::onchain {

using Json = nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<Json> parse_json(std::string_view body) {
  Result<Json> parsed = json::parse_document(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<double> decimal_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::optional<double> d = binance::parse_decimal_text(v.get_ref<const std::string&>());
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// An optionally signed whole number that fits 64 bits.
std::optional<std::int64_t> integer_text(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::string joined = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(joined.data(), joined.data() + joined.size(), out);
  if (ec != std::errc() || end != joined.data() + joined.size()) return std::nullopt;
  return out;
}

std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// One GET of a public service with the feed's own time limit; the body of a 2xx answer.
runtime::Task<std::optional<std::string>> get_body(const net::HttpClient& http, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.timeout = kFeedTimeout;
  request.headers.emplace_back("Accept", "application/json");
  Result<net::HttpResponse> answer = co_await http.send(std::move(request));
  if (!answer || !answer->ok()) co_return std::nullopt;
  co_return std::move(answer->body);
}

// One public GET of the exchange's futures REST host through the client's gate.
runtime::Task<std::optional<std::string>> exchange_body(const binance::BinanceClient& exchange, std::string path,
                                                        binance::Query params, std::chrono::milliseconds timeout) {
  binance::ApiRequest request;
  request.auth = binance::Auth::none;
  request.base = binance::futures_base_url();
  request.path = std::move(path);
  request.params = std::move(params);
  request.timeout = timeout;
  Result<binance::ApiResponse> answer = co_await binance::call_api(exchange, std::move(request));
  if (!answer || !answer->ok()) co_return std::nullopt;
  co_return std::move(answer->body);
}

std::optional<RatioPair> ratio_pair(std::string_view body, bool taker) {
  std::optional<Json> doc = parse_json(body);
  if (!doc || !doc->is_array() || doc->empty()) return std::nullopt;
  std::vector<double> shares;
  for (const Json& row : *doc) {
    if (!row.is_object()) continue;
    // An element without a readable figure is left out rather than given a stand-in value;
    // so is one whose share overflows (a huge ratio times 100 is infinite).
    auto it = row.find(taker ? "buySellRatio" : "longAccount");
    if (it == row.end()) continue;
    std::optional<double> v = decimal_text(*it);
    if (!v) continue;
    double share = 0;
    if (taker) {
      if (*v + 1 == 0) continue;
      share = *v / (*v + 1) * 100;
    } else {
      share = *v * 100;
    }
    if (std::isfinite(share)) shares.push_back(share);
  }
  if (shares.empty()) return std::nullopt;
  // Each share divided before the sum: the sum of huge finite shares would overflow.
  const double n = static_cast<double>(shares.size());
  double mean = 0;
  for (double s : shares) mean += s / n;
  RatioPair out;
  out.current = round2(shares.back());
  out.mean = round2(mean);
  if (!std::isfinite(out.current) || !std::isfinite(out.mean)) return std::nullopt;
  return out;
}

// An unsigned hexadecimal text of up to 128 bits as a double.
std::optional<double> hex_to_double(std::string_view hex) {
  while (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  if (hex.empty()) return std::nullopt;
  while (hex.size() > 1 && hex.front() == '0') hex.remove_prefix(1);
  if (hex.size() > 32) return std::nullopt;
  double out = 0;
  for (char c : hex) {
    int d = 0;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    out = out * 16 + d;
  }
  return out;
}

}  // namespace

// Beyond 1e15 a double has no hundredths to round, and x * 100 could overflow.
double round2(double x) { return std::fabs(x) < 1e15 ? std::round(x * 100) / 100 : x; }

std::optional<std::string> utc_clock_text(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%I:%M:%S %p", &tm);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

FeedAddresses feed_addresses_from_settings() {
  FeedAddresses a;
  a.fear_greed = without_trailing_slash(settings::onchain_fear_greed_url());
  a.chain_stats = without_trailing_slash(settings::onchain_chain_stats_url());
  a.defi_tvl = without_trailing_slash(settings::onchain_defi_tvl_url());
  a.eth_rpc = {settings::onchain_eth_rpc_url_1(), settings::onchain_eth_rpc_url_2(),
               settings::onchain_eth_rpc_url_3()};
  return a;
}

net::HttpClient build_feed_http_client() {
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(5);
  options.connect_timeout = std::chrono::seconds(5);
  std::string ca = settings::ca_bundle();
  if (!ca.empty()) options.ca_file = std::filesystem::path(ca);
  return net::http_client_or_default(net::HttpClient::create(net::network_executor(), options));
}

std::vector<std::string> OnchainFeeds::missing() const {
  std::vector<std::string> out;
  if (!fng.fresh) out.emplace_back("fngData");
  if (!taker.fresh) out.emplace_back("binanceTakerBuyRatio");
  if (!long_short.fresh) out.emplace_back("btcLongRatio");
  if (!eth_gas_price.fresh) out.emplace_back("ethGasPrice");
  if (!defi_tvl.fresh) out.emplace_back("defiTvl");
  if (!stats.tx_count_24h) out.emplace_back("txCount24h");
  return out;
}

// ---- Readers -------------------------------------------------------------------------------

std::optional<std::vector<records::FnGData>> read_fear_greed(std::string_view body) {
  std::optional<Json> doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) return std::nullopt;
  std::vector<records::FnGData> out;
  for (const Json& e : *data) {
    if (!e.is_object()) continue;
    auto v = e.find("value");
    if (v == e.end() || !v->is_string()) continue;
    std::optional<std::int64_t> value = integer_text(v->get_ref<const std::string&>());
    if (!value) continue;  // no stand-in figure for an unreadable point
    records::FnGData p;
    p.value = *value;
    auto cls = e.find("value_classification");
    p.classification = cls != e.end() && cls->is_string() ? cls->get<std::string>() : "Neutral";
    auto ts = e.find("timestamp");
    p.timestamp = ts != e.end() && ts->is_string() ? ts->get<std::string>() : "";
    out.push_back(std::move(p));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<RatioPair> read_long_short(std::string_view body) { return ratio_pair(body, false); }
std::optional<RatioPair> read_taker_ratio(std::string_view body) { return ratio_pair(body, true); }

ChainStats read_chain_stats(std::string_view body) {
  ChainStats out;
  std::optional<Json> doc = parse_json(body);
  if (!doc || !doc->is_object()) return out;
  auto n = doc->find("n_tx");
  if (n == doc->end() || !n->is_number_integer()) return out;
  std::int64_t tx = 0;
  if (n->is_number_unsigned()) {
    std::uint64_t u = n->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return out;
    tx = static_cast<std::int64_t>(u);
  } else {
    tx = n->get<std::int64_t>();
  }
  out.active_addresses = saturating_i64(std::round(static_cast<double>(tx) * 0.95));
  out.tx_count_24h = tx;
  return out;
}

std::optional<double> read_defi_tvl(std::string_view body) {
  std::optional<Json> doc = parse_json(body);
  if (!doc || !doc->is_array() || doc->empty()) return std::nullopt;
  const Json& last = doc->back();
  if (!last.is_object()) return std::nullopt;
  auto v = last.find("totalLiquidityUSD");
  if (v == last.end() || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> read_gas_price_gwei(std::string_view body) {
  std::optional<Json> doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto r = doc->find("result");
  if (r == doc->end() || !r->is_string()) return std::nullopt;
  std::optional<double> wei = hex_to_double(r->get_ref<const std::string&>());
  if (!wei) return std::nullopt;
  double gwei = *wei / 1e9;
  if (!(gwei > 0)) return std::nullopt;
  return std::clamp(round2(gwei), 0.01, 500.0);
}

std::optional<records::WhaleTx> read_agg_trade(const nlohmann::json& t, std::string_view chain, std::string_view token,
                                               std::int64_t now_ms, std::int64_t* time_ms_out) {
  if (!t.is_object()) return std::nullopt;
  auto num = [&t](const char* key) {
    auto it = t.find(key);
    return it == t.end() ? 0.0 : decimal_text(*it).value_or(0.0);
  };
  const double price = num("p");
  const double qty = num("q");
  // A value that overflows is no trade to keep: it could never be stored.
  if (!std::isfinite(price * qty) || price * qty < kWhaleMinValueUsd) return std::nullopt;
  std::int64_t time_ms = 0;
  if (auto it = t.find("T"); it != t.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      std::uint64_t u = it->get<std::uint64_t>();
      time_ms = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? 0
                    : static_cast<std::int64_t>(u);
    } else {
      time_ms = it->get<std::int64_t>();
    }
  }
  records::WhaleTx tx;
  auto m = t.find("m");
  const bool taker_sold = m != t.end() && m->is_boolean() && m->get<bool>();
  if (taker_sold) {
    tx.flowType = "inflow";
    tx.fromAddr = "Whale Seller (Taker Sell)";
    tx.toAddr = "Binance Liquidity Pool";
  } else {
    tx.flowType = "outflow";
    tx.fromAddr = "Binance Futures Pool";
    tx.toAddr = "Whale Buyer (Taker Buy)";
  }
  std::optional<std::string> clock = utc_clock_text(time_ms);
  tx.time = clock ? *clock : utc_clock_text(now_ms).value_or("");
  if (auto a = t.find("a"); a != t.end()) {
    tx.id = a->dump();
  } else {
    tx.id = std::to_string(time_ms) + "_" + std::to_string(saturating_i64(std::trunc(qty)));
  }
  tx.blockchain = std::string(chain);
  tx.token = std::string(token);
  tx.amount = round2(qty);
  tx.valueUsd = round2(price * qty);
  tx.isNew = false;
  if (time_ms_out) *time_ms_out = time_ms;
  return tx;
}

std::optional<std::vector<records::WhaleTx>> read_agg_trades(std::string_view body, std::string_view chain,
                                                             std::string_view token, std::int64_t now_ms,
                                                             std::vector<std::int64_t>* times_ms) {
  std::optional<Json> doc = parse_json(body);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<records::WhaleTx> out;
  for (const Json& t : *doc) {
    std::int64_t time_ms = 0;
    std::optional<records::WhaleTx> tx = read_agg_trade(t, chain, token, now_ms, &time_ms);
    if (!tx) continue;
    out.push_back(std::move(*tx));
    if (times_ms) times_ms->push_back(time_ms);
  }
  return out;
}

// ---- Fetchers ------------------------------------------------------------------------------

runtime::Task<Fetched<std::vector<records::FnGData>>> fetch_fear_greed(const FeedClients& clients,
                                                                       std::vector<records::FnGData> previous) {
  Fetched<std::vector<records::FnGData>> out;
  std::optional<std::string> body = co_await get_body(clients.http, clients.addresses.fear_greed + "/fng/?limit=30");
  std::optional<std::vector<records::FnGData>> points;
  if (body) points = read_fear_greed(*body);
  if (points) {
    out.value = std::move(*points);
    out.fresh = true;
  } else {
    out.value = std::move(previous);
  }
  co_return out;
}

runtime::Task<Fetched<RatioPair>> fetch_global_long_short(const FeedClients& clients, RatioPair previous) {
  binance::Query params;
  params.add("symbol", "BTCUSDT").add("period", "4h").add("limit", 24);
  std::optional<std::string> body =
      co_await exchange_body(clients.exchange, "/futures/data/globalLongShortAccountRatio", std::move(params), kFeedTimeout);
  std::optional<RatioPair> pair;
  if (body) pair = read_long_short(*body);
  Fetched<RatioPair> out;
  out.value = pair ? *pair : previous;
  out.fresh = pair.has_value();
  co_return out;
}

runtime::Task<Fetched<RatioPair>> fetch_taker_ratio(const FeedClients& clients, RatioPair previous) {
  binance::Query params;
  params.add("symbol", "BTCUSDT").add("period", "4h").add("limit", 24);
  std::optional<std::string> body =
      co_await exchange_body(clients.exchange, "/futures/data/takerlongshortRatio", std::move(params), kFeedTimeout);
  std::optional<RatioPair> pair;
  if (body) pair = read_taker_ratio(*body);
  Fetched<RatioPair> out;
  out.value = pair ? *pair : previous;
  out.fresh = pair.has_value();
  co_return out;
}

runtime::Task<ChainStats> fetch_blockchain_stats(const FeedClients& clients) {
  std::optional<std::string> body = co_await get_body(clients.http, clients.addresses.chain_stats + "/stats");
  if (!body) co_return ChainStats{};
  co_return read_chain_stats(*body);
}

runtime::Task<Fetched<std::optional<double>>> fetch_defi_tvl(const FeedClients& clients,
                                                             std::optional<double> previous) {
  std::optional<std::string> body = co_await get_body(clients.http, clients.addresses.defi_tvl + "/charts");
  std::optional<double> tvl;
  if (body) tvl = read_defi_tvl(*body);
  Fetched<std::optional<double>> out;
  out.value = tvl ? tvl : previous;
  out.fresh = tvl.has_value();
  co_return out;
}

runtime::Task<Fetched<std::optional<double>>> fetch_eth_gas_price(const FeedClients& clients,
                                                                  std::optional<double> previous) {
  // Keys in ascending order, as the endpoints have always been sent them.
  const std::string payload = R"({"id":1,"jsonrpc":"2.0","method":"eth_gasPrice","params":[]})";
  for (const std::string& endpoint : clients.addresses.eth_rpc) {
    if (endpoint.empty()) continue;
    net::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.timeout = kFeedTimeout;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = payload;
    Result<net::HttpResponse> answer = co_await clients.http.send(std::move(request));
    if (!answer || !answer->ok()) continue;
    std::optional<double> gwei = read_gas_price_gwei(answer->body);
    if (!gwei) continue;
    Fetched<std::optional<double>> out;
    out.value = gwei;
    out.fresh = true;
    co_return out;
  }
  Fetched<std::optional<double>> out;
  out.value = previous;
  co_return out;
}

runtime::Task<std::vector<records::WhaleTx>> fetch_whale_trades(const FeedClients& clients, std::uint32_t limit) {
  struct Found {
    records::WhaleTx tx;
    std::int64_t time_ms;
  };
  std::vector<Found> found;
  for (const WhaleMarket& market : kWhaleMarkets) {
    binance::Query params;
    params.add("symbol", std::string(market.symbol)).add("limit", static_cast<std::int64_t>(limit));
    std::optional<std::string> body =
        co_await exchange_body(clients.exchange, "/fapi/v1/aggTrades", std::move(params), kWhaleTimeout);
    if (!body) continue;
    std::vector<std::int64_t> times;
    std::optional<std::vector<records::WhaleTx>> trades =
        read_agg_trades(*body, market.chain, market.token, clients.exchange.clock().now_ms(), &times);
    if (!trades) continue;
    for (std::size_t i = 0; i < trades->size(); ++i) found.push_back(Found{std::move((*trades)[i]), times[i]});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.time_ms > b.time_ms; });
  if (found.size() > kWhaleListLimit) found.resize(kWhaleListLimit);
  std::vector<records::WhaleTx> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.tx));
  co_return out;
}

namespace {

runtime::Task<OnchainFeeds> join_feeds(const FeedClients& clients, FeedFallbacks fallbacks,
                                       std::optional<std::uint32_t> whale_limit) {
  OnchainFeeds out;
  // Every fetcher runs at once; the join waits for all of them (none can fail).
  auto fng = [&]() -> runtime::Task<void> { out.fng = co_await fetch_fear_greed(clients, fallbacks.fng_data); };
  auto taker = [&]() -> runtime::Task<void> { out.taker = co_await fetch_taker_ratio(clients, fallbacks.taker); };
  auto ls = [&]() -> runtime::Task<void> {
    out.long_short = co_await fetch_global_long_short(clients, fallbacks.long_short);
  };
  auto gas = [&]() -> runtime::Task<void> {
    out.eth_gas_price = co_await fetch_eth_gas_price(clients, fallbacks.eth_gas_price);
  };
  auto tvl = [&]() -> runtime::Task<void> { out.defi_tvl = co_await fetch_defi_tvl(clients, fallbacks.defi_tvl); };
  auto stats = [&]() -> runtime::Task<void> { out.stats = co_await fetch_blockchain_stats(clients); };
  auto whales = [&]() -> runtime::Task<void> {
    if (whale_limit) out.whale_txs = co_await fetch_whale_trades(clients, *whale_limit);
  };
  runtime::Task<void> a = fng();
  runtime::Task<void> b = taker();
  runtime::Task<void> c = ls();
  runtime::Task<void> d = gas();
  runtime::Task<void> e = tvl();
  runtime::Task<void> f = stats();
  runtime::Task<void> g = whales();
  co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d) && std::move(e) && std::move(f) &&
            std::move(g));
  co_return out;
}

}  // namespace

runtime::Task<OnchainFeeds> fetch_onchain_feeds(const FeedClients& clients, FeedFallbacks fallbacks) {
  co_return co_await join_feeds(clients, std::move(fallbacks), std::nullopt);
}

runtime::Task<OnchainFeeds> fetch_all_onchain_feeds(const FeedClients& clients, FeedFallbacks fallbacks,
                                                    std::uint32_t whale_limit) {
  std::optional<std::uint32_t> limit = whale_limit;
  co_return co_await join_feeds(clients, std::move(fallbacks), limit);
}

}  // namespace quorvel::onchain
