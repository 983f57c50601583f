#include "onchain/whale_tape.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "onchain/feeds.hpp"

namespace quorvel::onchain {

namespace {

struct Stamped {
  records::WhaleTx tx;
  std::int64_t time_ms = 0;
};

}  // namespace

void WhaleTape::add_frame(std::string_view frame, std::int64_t now_ms) {
  nlohmann::json doc = nlohmann::json::parse(frame, nullptr, false);
  if (!doc.is_object()) return;
  const nlohmann::json* event = &doc;
  if (auto data = doc.find("data"); data != doc.end()) event = &*data;
  if (!event->is_object()) return;
  auto type = event->find("e");
  if (type == event->end() || !type->is_string() || type->get_ref<const std::string&>() != "aggTrade") return;
  auto symbol = event->find("s");
  if (symbol == event->end() || !symbol->is_string()) return;
  const std::string& name = symbol->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kWhaleMarkets.size(); ++i) {
    const WhaleMarket& market = kWhaleMarkets[i];
    if (name != market.symbol) continue;
    std::int64_t time_ms = 0;
    std::optional<records::WhaleTx> tx = read_agg_trade(*event, market.chain, market.token, now_ms, &time_ms);
    if (!tx) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Entry>& kept = markets_[i];
    kept.push_back(Entry{std::move(*tx), time_ms, next_seq_++});
    while (kept.size() > kWhaleTapeKeep) kept.pop_front();
    return;
  }
}

std::vector<records::WhaleTx> WhaleTape::collect(std::size_t per_market, std::uint64_t after) const {
  std::vector<Stamped> found;
  for (const std::deque<Entry>& kept : markets_) {
    std::size_t fresh = 0;
    for (const Entry& e : kept)
      if (e.seq > after) ++fresh;
    const std::size_t skip = fresh > per_market ? fresh - per_market : 0;
    std::size_t seen = 0;
    for (const Entry& e : kept) {
      if (e.seq <= after) continue;
      if (seen++ < skip) continue;
      found.push_back(Stamped{e.tx, e.time_ms});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Stamped& a, const Stamped& b) { return a.time_ms > b.time_ms; });
  if (found.size() > kWhaleListLimit) found.resize(kWhaleListLimit);
  std::vector<records::WhaleTx> out;
  out.reserve(found.size());
  for (Stamped& s : found) out.push_back(std::move(s.tx));
  return out;
}

std::vector<records::WhaleTx> WhaleTape::take_new(std::size_t per_market) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<records::WhaleTx> out = collect(per_market, taken_);
  taken_ = next_seq_ - 1;
  return out;
}

std::vector<records::WhaleTx> WhaleTape::recent(std::size_t per_market) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return collect(per_market, 0);
}

std::uint64_t WhaleTape::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_seq_ - 1;
}

std::vector<std::string> whale_stream_names() {
  std::vector<std::string> names;
  for (const WhaleMarket& market : kWhaleMarkets) {
    std::string name(market.symbol);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name + "@aggTrade");
  }
  return names;
}

std::shared_ptr<binance::MarketStreamControl> start_whale_stream(const runtime::Executor& executor,
                                                                 binance::BinanceClient client,
                                                                 std::shared_ptr<WhaleTape> tape) {
  // The stream task holds the client, and with it the clock, for as long as it runs.
  runtime::Clock* clock = &client.clock();
  auto on_text = [tape = std::move(tape), clock](const std::string& frame) { tape->add_frame(frame, clock->now_ms()); };
  return binance::start_market_data_stream(executor, std::move(client), whale_stream_names(), std::move(on_text));
}

}  // namespace quorvel::onchain
