#pragma once
// The trade guard's record of one symbol's realized fills, kept in its cache files (one
// JSON object mapping each symbol key to its record).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

struct TradePoint {
  double price = 0.0;
  double qty = 0.0;
  std::int64_t time = 0;  // ms since the Unix epoch

  bool operator==(const TradePoint&) const = default;
};

struct RealizedTradePrice {
  std::optional<double> last_buy_price;
  std::optional<double> last_sell_price;
  std::optional<double> last_trade_price;
  std::int64_t last_buy_time = 0;
  std::int64_t last_sell_time = 0;
  std::int64_t last_trade_time = 0;
  std::optional<std::string> last_realized_side;
  // Reading appends in array order and sets no bound; the trade guard trims them.
  std::deque<TradePoint> recent_buys;
  std::deque<TradePoint> recent_sells;

  bool operator==(const RealizedTradePrice&) const = default;
};

// One trade point (object or array shape) at the reader's position.
bool read_trade_point(json::TextReader& in, TradePoint& point);
bool read_trade_point(json::ValueReader& in, TradePoint& point);
bool read_value(json::TextReader& in, TradePoint& point);
bool read_value(json::ValueReader& in, TradePoint& point);
bool read_value(json::TextReader& in, RealizedTradePrice& record);
bool read_value(json::ValueReader& in, RealizedTradePrice& record);

Result<TradePoint> parse_trade_point(std::string_view text);
Result<RealizedTradePrice> parse_realized_trade_price(std::string_view text);
// A whole cache file: symbol key -> record; the first failing record fails the file.
Result<std::map<std::string, RealizedTradePrice>> parse_realized_trade_prices(
    std::string_view text);

// A trade guard cache file: its records, or none when there is no file or when the file
// could not be read (it is then moved aside as "<name>.corrupt-<UTC time>" with a warning).
// An error: the unreadable file could not be moved aside, and must not be saved over.
Result<std::optional<std::map<std::string, RealizedTradePrice>>> load_trade_guard_cache_file(
    const std::filesystem::path& path);

// One trade point from an in-memory value.
Result<TradePoint> read_trade_point(const nlohmann::json& value);

// Writers: all keys in declared order (an absent optional as null). The cache file is one
// compact object of symbol key -> record.
void write_trade_point(json::TextWriter& out, const TradePoint& point);
void write_realized_trade_price(json::TextWriter& out, const RealizedTradePrice& record);
std::string serialize_realized_trade_prices(const std::map<std::string, RealizedTradePrice>& store,
                                            json::Layout layout = json::Layout::compact);

}  // namespace quorvel::records
