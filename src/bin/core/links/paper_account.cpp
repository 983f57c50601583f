#include "bin/core/links/paper_account.hpp"

#include "binance/market/tickers.hpp"
#include "paper_trading/margin.hpp"

namespace quorvel::core {

namespace {

// The symbol's last price: the client's ticker while it is current; else the all-symbol read,
// which renews every symbol's ticker (a cache of one fresh ticker would pass for all of them
// with its other readers); else, for a symbol that read left out, the symbol's own.
runtime::Task<std::optional<double>> ticker_price(binance::BinanceClient client, std::string symbol) {
  std::optional<double> current;
  client->ticker_cache.with([&](const std::map<std::string, records::TickerSnapshot>& cache) {
    auto it = cache.find(symbol);
    if (it != cache.end() && it->second.price > 0 && binance::is_ticker_fresh(client, it->second))
      current = it->second.price;
  });
  if (current) co_return current;
  const std::map<std::string, records::TickerSnapshot> all = co_await binance::get_all_tickers(client);
  if (auto it = all.find(symbol); it != all.end() && it->second.price > 0) co_return it->second.price;
  Result<records::TickerSnapshot> ticker = co_await binance::get_ticker(client, std::move(symbol));
  if (!ticker || !(ticker->price > 0)) co_return std::nullopt;
  co_return ticker->price;
}

class PaperAccountSeam final : public PaperAccount {
 public:
  explicit PaperAccountSeam(paper_trading::PaperAccount account) : account_(std::move(account)) {}

  runtime::Task<records::FuturesAccountBalanceSummary> get_paper_account_summary(
      std::map<std::string, records::TickerSnapshot> prices) override {
    std::optional<paper_trading::PriceMap> map(std::move(prices));
    records::FuturesAccountBalanceSummary summary =
        co_await paper_trading::get_paper_account_summary(account_, std::move(map));
    co_return summary;
  }
  double calculate_maintenance_margin(const std::string& symbol, double long_qty, double short_qty,
                                      double price) const override {
    return paper_trading::calculate_maintenance_margin(symbol, long_qty, short_qty, price);
  }
  LiquidationPrices estimate_liquidation_prices(const std::string& symbol, double long_qty, double short_qty,
                                                double price, double wallet_balance,
                                                double other_margin) const override {
    auto p = paper_trading::estimate_liquidation_prices(symbol, long_qty, short_qty, price, wallet_balance,
                                                        other_margin);
    return LiquidationPrices{p.overall, p.long_side, p.short_side};
  }
  std::shared_ptr<paper_trading::PaperTradingEngine> paper_trading_engine() const override { return account_; }

 private:
  paper_trading::PaperAccount account_;
};

}  // namespace

std::shared_ptr<PaperAccount> make_paper_account_seam(paper_trading::PaperAccount account) {
  return std::make_shared<PaperAccountSeam>(std::move(account));
}

void price_paper_orders_from(const paper_trading::PaperAccount& account, binance::BinanceClient client) {
  paper_trading::MarketPriceReader reader = [client](std::string symbol) {
    return ticker_price(client, std::move(symbol));
  };
  paper_trading::set_paper_market_price_reader(account, std::move(reader));
}

}  // namespace quorvel::core
