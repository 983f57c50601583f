#pragma once
// The whale trades as the exchange's aggregate-trade stream tells them: the futures market
// stream's `<symbol>@aggTrade` of the four whale markets, each trade worth at least 20,000
// kept as a whale trade (read_agg_trade, the same reading as the REST lists). The whale watch
// takes what came since its last pass; the analysis cycle seeds from what is kept. The stream
// costs no request weight, where reading the four REST lists every 15 s cost 80 a pass.
//
// The tape keeps the newest kWhaleTapeKeep trades of each market: a bound on memory however
// busy the market, and as many as the cycle's seed asks for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "binance/streams/market_stream.hpp"
#include "binance/transport/client.hpp"
#include "records/onchain.hpp"
#include "runtime/task.hpp"

namespace quorvel::onchain {

inline constexpr std::size_t kWhaleTapeKeep = 100;

class WhaleTape {
 public:
  // One text frame of the stream (combined: {"stream": ..., "data": {aggTrade}}, or the bare
  // event). Frames of other events, other markets or smaller trades leave the tape as it is.
  // `now_ms` stands in for a trade time that cannot be shown.
  void add_frame(std::string_view frame, std::int64_t now_ms);

  // The trades added since the last take, at most `per_market` of each market (the newest),
  // newest first as the REST reading sorted them (equal times: market order, then arrival),
  // at most 400.
  std::vector<records::WhaleTx> take_new(std::size_t per_market);
  // The kept trades, at most `per_market` of each market, in the same order; the take mark
  // stays.
  std::vector<records::WhaleTx> recent(std::size_t per_market) const;

  // Trades the stream has brought since the start (for tests and the log).
  std::uint64_t received() const;

 private:
  struct Entry {
    records::WhaleTx tx;
    std::int64_t time_ms = 0;
    std::uint64_t seq = 0;
  };
  std::vector<records::WhaleTx> collect(std::size_t per_market, std::uint64_t after) const;

  mutable std::mutex mutex_;
  std::array<std::deque<Entry>, 4> markets_;  // oldest first, in kWhaleMarkets order
  std::uint64_t next_seq_ = 1;
  std::uint64_t taken_ = 0;  // the newest seq a take has handed out
};

// "<symbol>@aggTrade" of the four whale markets, lower case, in their order.
std::vector<std::string> whale_stream_names();

// Starts the aggregate-trade stream of the four whale markets on the futures market stream,
// feeding `tape`. The stream runs until the returned sender is dropped.
std::shared_ptr<binance::MarketStreamControl> start_whale_stream(const runtime::Executor& executor,
                                                                 binance::BinanceClient client,
                                                                 std::shared_ptr<WhaleTape> tape);

}  // namespace quorvel::onchain
