#pragma once
// Grid session records of the desktop program: the parameters the interface hands in
// (GridBotParams, read and written back), the price levels built from them (GridLevel) and
// the session kept in memory by the grid registry (GridSession), all written as JSON.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/order_side.hpp"

namespace quorvel::records {

enum class GridSide : std::uint8_t { long_, short_, neutral };
enum class GridType : std::uint8_t { arithmetic, geometric };
enum class GridStatus : std::uint8_t { active, paused, stopped };

std::string_view grid_side_name(GridSide side);
std::string_view grid_type_name(GridType type);
std::string_view grid_status_name(GridStatus status);

struct GridBotParams {
  std::string symbol;
  std::optional<double> rangeWidth;
  std::optional<double> gridTriggerPrice;
  std::uint32_t gridCount = 0;  // grid intervals: the session has gridCount + 1 levels
  std::optional<double> balanceCoefficient;
  double quantity = 0;  // of every level
  GridSide side = GridSide::long_;
  GridType gridType = GridType::arithmetic;
  std::optional<std::string> marginMode;  // present: the interface's mark of a futures grid
  std::optional<bool> closeAllOnStop;
  double lowerPrice = 0;  // price of level 0
  double upperPrice = 0;  // price of the last level

  bool operator==(const GridBotParams&) const = default;
};

struct GridLevel {
  std::string id;  // UUID version 4
  std::uint32_t level = 0;
  double price = 0;
  OrderSide side = OrderSide::buy;  // buy on even levels, sell on odd ones
  double quantity = 0;
  double totalValue = 0;  // quantity x price
  std::optional<double> estimatedPnL;
  bool triggered = false;
  std::optional<std::chrono::system_clock::time_point> triggeredAt;
  std::uint32_t triggerCount = 0;

  bool operator==(const GridLevel&) const = default;
};

struct GridSession {
  std::string id;  // UUID version 4, the registry key
  GridBotParams params;
  std::vector<GridLevel> levels;  // ascending level
  GridStatus status = GridStatus::stopped;
  std::chrono::system_clock::time_point createdAt{};
  std::optional<std::chrono::system_clock::time_point> startedAt;  // never set here
  std::optional<std::chrono::system_clock::time_point> stoppedAt;  // never set here
  std::uint32_t totalTriggers = 0;
  double totalPnL = 0;
  std::string symbol;        // copy of params.symbol
  std::int64_t startTs = 0;  // creation, whole Unix seconds
  std::optional<std::int64_t> stopTs;  // last stop, whole Unix seconds
  double pnl = 0;

  bool operator==(const GridSession&) const = default;
};

// The most levels a grid may be built with is kMaxGridCount + 1: a count above it is
// refused rather than allocated.
inline constexpr std::uint32_t kMaxGridCount = 500;

// GridBotParams from a JSON object (keys exact, others skipped, a key twice refused) or an
// array of exactly twelve values in declared order. Floats take any JSON number (never a
// text); gridCount a whole number 0 to 4294967295; side and gridType their lower-case name,
// or an object holding only that name (with null).
bool read_value(json::TextReader& in, GridBotParams& params);
bool read_value(json::ValueReader& in, GridBotParams& params);
Result<GridBotParams> read_grid_bot_params(const nlohmann::json& value);
Result<GridBotParams> parse_grid_bot_params(std::string_view text);

// The levels of a grid, lowest first. Fails with "Grid count must be greater than 1",
// "Grid count must not exceed 500", "Upper price must be greater than lower price" or
// "Lower price must be greater than 0 for geometric grid", checked in that order.
Result<std::vector<GridLevel>> build_grid_levels(const GridBotParams& params);
inline Result<std::vector<GridLevel>> calculate_grid_levels(const GridBotParams& params) {
  return build_grid_levels(params);
}

// A new session, stopped, with fresh ids: `start_time` gives startTs, `created_at` createdAt
// (two readings of the clock, in that order). Fails with "Failed to create grid session: "
// and the level builder's message.
Result<GridSession> build_grid_session(const GridBotParams& params,
                                       std::chrono::system_clock::time_point start_time,
                                       std::chrono::system_clock::time_point created_at);

// Sets the status; stopping also sets stopTs to `now` in whole Unix seconds. Nothing else
// of the session changes.
void set_grid_session_status(GridSession& session, GridStatus status,
                             std::chrono::system_clock::time_point now);

// A random UUID version 4 in lower-case hyphenated form, from the system's secure source.
Result<std::string> new_uuid_v4();

// Keys in declared order; absent values and floats that are not finite as null; times as
// RFC 3339 in UTC with "Z" and a fraction only when not zero.
void serialize_grid_bot_params(json::TextWriter& out, const GridBotParams& params);
void serialize_grid_level(json::TextWriter& out, const GridLevel& level);
void serialize_grid_session(json::TextWriter& out, const GridSession& session);
std::string serialize_grid_session(const GridSession& session);
std::string serialize_grid_sessions(const std::vector<GridSession>& sessions);

}  // namespace quorvel::records
