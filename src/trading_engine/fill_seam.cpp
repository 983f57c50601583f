/*
 * Lets the event broker book fills, ask whether a symbol is tracked and request missing orders, by
 * forwarding each call to the engine function of the same name. The adapter shares ownership of
 * the engine, but must itself outlive the tasks it returns.
 */
#include "trading_engine/fill_seam.hpp"

#include "trading_engine/engine.hpp"
#include "trading_engine/missing_check.hpp"

namespace quorvel::trading_engine {
namespace {

class EngineFills final : public event_broker::FillEngine {
 public:
  explicit EngineFills(Engine engine) : engine_(std::move(engine)) {}

  runtime::Task<void> record_fill(std::string symbol, std::string side, double price, double quantity,
                                  std::int64_t time_ms) override {
    co_await trading_engine::record_fill(engine_, std::move(symbol), std::move(side), price, quantity, time_ms);
  }
  runtime::Task<bool> is_symbol_tracked(std::string symbol) override {
    co_return co_await trading_engine::is_symbol_tracked(engine_, std::move(symbol));
  }
  runtime::Task<Status> check_missing_orders(std::string symbol, std::optional<double> filled_price) override {
    // The trigger is fixed to automatic for calls from the broker. The number of orders created is
    // dropped, so success with none created looks the same as success with some.
    Result<std::uint64_t> created =
        co_await trading_engine::check_missing_orders(engine_, std::move(symbol), filled_price, CheckTrigger::automatic);
    if (!created) co_return created.take_error();
    co_return Status();
  }

 private:
  Engine engine_;
};

}  // namespace

std::shared_ptr<event_broker::FillEngine> make_fill_engine(Engine engine) {
  return std::make_shared<EngineFills>(std::move(engine));
}

}  // namespace quorvel::trading_engine
