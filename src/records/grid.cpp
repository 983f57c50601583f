#include "records/grid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "json/record.hpp"
#include "records/market_data.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

// A unit enumeration: its name as a JSON string, or an object holding only that name with
// null beside it. `index` is the name's position in `names`.
template <class Src, std::size_t N>
bool read_unit_variant(Src& in, const std::array<std::string_view, N>& names,
                       std::string_view enum_text, std::string_view expected_names,
                       std::size_t& index) {
  nlohmann::json v;
  if (!in.read_any(v)) return false;
  const auto find = [&](const std::string& name) {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) {
        index = i;
        return true;
      }
    return in.fail_custom(fmt::format("unknown variant `{}`, expected {}", name, expected_names));
  };
  if (v.is_string()) return find(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1) {
    const auto member = v.begin();
    if (!find(member.key())) return false;
    if (!member.value().is_null()) {
      return in.fail_custom(
          fmt::format("invalid type: {}, expected unit variant", json::describe_value(*member)));
    }
    return true;
  }
  return in.fail_custom(
      fmt::format("invalid type: {}, expected {}", json::describe_value(v), enum_text));
}

constexpr std::array<std::string_view, 3> kSideNames{"long", "short", "neutral"};
constexpr std::array<std::string_view, 2> kTypeNames{"arithmetic", "geometric"};

template <class Src>
bool read_side(Src& in, GridSide& out) {
  std::size_t i = 0;
  if (!read_unit_variant(in, kSideNames, "enum GridSide",
                         "one of `long`, `short`, `neutral`", i))
    return false;
  out = static_cast<GridSide>(i);
  return true;
}

template <class Src>
bool read_type(Src& in, GridType& out) {
  std::size_t i = 0;
  if (!read_unit_variant(in, kTypeNames, "enum GridType", "`arithmetic` or `geometric`", i))
    return false;
  out = static_cast<GridType>(i);
  return true;
}

// Every field must stand in an array: an array form holds exactly twelve values.
constexpr json::Field kParamFields[] = {
    {"symbol"},
    {"rangeWidth", Presence::optional},
    {"gridTriggerPrice", Presence::optional},
    {"gridCount"},
    {"balanceCoefficient", Presence::optional},
    {"quantity"},
    {"side"},
    {"gridType"},
    {"marginMode", Presence::optional},
    {"closeAllOnStop", Presence::optional},
    {"lowerPrice"},
    {"upperPrice"},
};
constexpr json::RecordSpec kParamSpec{"struct GridBotParams", "struct GridBotParams with 12 elements",
                                      kParamFields};

template <class Src>
bool read_param_field(Src& in, GridBotParams& p, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, p.symbol);
    case 1: return json::read_value(in, p.rangeWidth);
    case 2: return json::read_value(in, p.gridTriggerPrice);
    case 3: return json::read_value(in, p.gridCount);
    case 4: return json::read_value(in, p.balanceCoefficient);
    case 5: return json::read_value(in, p.quantity);
    case 6: return read_side(in, p.side);
    case 7: return read_type(in, p.gridType);
    case 8: return json::read_value(in, p.marginMode);
    case 9: return json::read_value(in, p.closeAllOnStop);
    case 10: return json::read_value(in, p.lowerPrice);
    case 11: return json::read_value(in, p.upperPrice);
  }
  return false;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::optional<std::string> time_text(
    const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return std::nullopt;
  return format_rfc3339_utc(*t);
}

}  // namespace

std::string_view grid_side_name(GridSide side) {
  return kSideNames[static_cast<std::size_t>(side)];
}
std::string_view grid_type_name(GridType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}
std::string_view grid_status_name(GridStatus status) {
  switch (status) {
    case GridStatus::active: return "active";
    case GridStatus::paused: return "paused";
    case GridStatus::stopped: break;
  }
  return "stopped";
}

bool read_value(json::TextReader& in, GridBotParams& p) {
  return json::read_record(in, kParamSpec, p, read_param_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, GridBotParams& p) {
  return json::read_record(in, kParamSpec, p, read_param_field<json::ValueReader>);
}
Result<GridBotParams> read_grid_bot_params(const nlohmann::json& value) {
  return json::from_value<GridBotParams>(value);
}
Result<GridBotParams> parse_grid_bot_params(std::string_view text) {
  return json::parse_text<GridBotParams>(text);
}

Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Failed to read the secure random source: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // the standard variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

Result<std::vector<GridLevel>> build_grid_levels(const GridBotParams& p) {
  const std::uint32_t n = p.gridCount;
  const double lower = p.lowerPrice;
  const double upper = p.upperPrice;
  if (n < 2) return fail("Grid count must be greater than 1");
  if (n > kMaxGridCount) return fail(fmt::format("Grid count must not exceed {}", kMaxGridCount));
  if (lower >= upper) return fail("Upper price must be greater than lower price");
  const bool geometric = p.gridType == GridType::geometric;
  if (geometric && lower <= 0) return fail("Lower price must be greater than 0 for geometric grid");

  const double ratio = geometric ? std::pow(upper / lower, 1.0 / n) : 0.0;
  const double step = geometric ? 0.0 : (upper - lower) / n;
  std::vector<GridLevel> levels;
  levels.reserve(std::size_t{n} + 1);
  for (std::uint32_t i = 0; i <= n; ++i) {
    auto id = new_uuid_v4();
    if (!id.ok()) return id.take_error();
    GridLevel level;
    level.id = std::move(*id);
    level.level = i;
    level.price = geometric ? std::pow(ratio, static_cast<double>(i)) * lower
                            : step * static_cast<double>(i) + lower;
    level.side = i % 2 == 0 ? OrderSide::buy : OrderSide::sell;
    level.quantity = p.quantity;
    level.totalValue = p.quantity * level.price;
    levels.push_back(std::move(level));
  }
  return levels;
}

Result<GridSession> build_grid_session(const GridBotParams& params,
                                       std::chrono::system_clock::time_point start_time,
                                       std::chrono::system_clock::time_point created_at) {
  auto id = new_uuid_v4();
  if (!id.ok()) return fail("Failed to create grid session: " + id.error());
  auto levels = build_grid_levels(params);
  if (!levels.ok()) return fail("Failed to create grid session: " + levels.error());
  GridSession s;
  s.id = std::move(*id);
  s.params = params;
  s.levels = std::move(*levels);
  s.status = GridStatus::stopped;
  s.createdAt = created_at;
  s.symbol = params.symbol;
  s.startTs = unix_seconds(start_time);
  return s;
}

void set_grid_session_status(GridSession& session, GridStatus status,
                             std::chrono::system_clock::time_point now) {
  session.status = status;
  if (status == GridStatus::stopped) session.stopTs = unix_seconds(now);
}

void serialize_grid_bot_params(json::TextWriter& w, const GridBotParams& p) {
  w.begin_object();
  w.member("symbol", p.symbol);
  w.member("rangeWidth", p.rangeWidth);
  w.member("gridTriggerPrice", p.gridTriggerPrice);
  w.member("gridCount", p.gridCount);
  w.member("balanceCoefficient", p.balanceCoefficient);
  w.member("quantity", p.quantity);
  w.member("side", grid_side_name(p.side));
  w.member("gridType", grid_type_name(p.gridType));
  w.member("marginMode", p.marginMode);
  w.member("closeAllOnStop", p.closeAllOnStop);
  w.member("lowerPrice", p.lowerPrice);
  w.member("upperPrice", p.upperPrice);
  w.end_object();
}

void serialize_grid_level(json::TextWriter& w, const GridLevel& l) {
  w.begin_object();
  w.member("id", l.id);
  w.member("level", l.level);
  w.member("price", l.price);
  w.key("side");
  serialize_order_side(w, l.side);
  w.member("quantity", l.quantity);
  w.member("totalValue", l.totalValue);
  w.member("estimatedPnL", l.estimatedPnL);
  w.member("triggered", l.triggered);
  w.member("triggeredAt", time_text(l.triggeredAt));
  w.member("triggerCount", l.triggerCount);
  w.end_object();
}

void serialize_grid_session(json::TextWriter& w, const GridSession& s) {
  w.begin_object();
  w.member("id", s.id);
  w.key("params");
  serialize_grid_bot_params(w, s.params);
  w.key("levels");
  w.begin_array();
  for (const auto& level : s.levels) serialize_grid_level(w, level);
  w.end_array();
  w.member("status", grid_status_name(s.status));
  w.member("createdAt", format_rfc3339_utc(s.createdAt));
  w.member("startedAt", time_text(s.startedAt));
  w.member("stoppedAt", time_text(s.stoppedAt));
  w.member("totalTriggers", s.totalTriggers);
  w.member("totalPnL", s.totalPnL);
  w.member("symbol", s.symbol);
  w.member("startTs", s.startTs);
  w.member("stopTs", s.stopTs);
  w.member("pnl", s.pnl);
  w.end_object();
}

std::string serialize_grid_session(const GridSession& s) {
  json::TextWriter w;
  serialize_grid_session(w, s);
  return w.take();
}

std::string serialize_grid_sessions(const std::vector<GridSession>& sessions) {
  json::TextWriter w;
  w.begin_array();
  for (const auto& s : sessions) serialize_grid_session(w, s);
  w.end_array();
  return w.take();
}

}  // namespace quorvel::records
