#include "records/paper_account.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/state_file.hpp"

namespace quorvel::records {
namespace {

using json::Presence;

// The state file is read with one level less nesting than the exchange answers.
constexpr int kStateMaxDepth = 127;

// tracked_assets and leverages may be missing from an object or left off an array's end.
constexpr json::Field kPaperFields[] = {
    {"balance"},
    {"initial_balance"},
    {"realized_pnl"},
    {"win_count"},
    {"loss_count"},
    {"orders"},
    {"positions"},
    {"trades"},
    {"last_order_id"},
    {"tracked_assets", Presence::defaulted},
    {"leverages", Presence::defaulted},
};
constexpr json::RecordSpec kPaperSpec{"struct PaperAccountState",
                                 "struct PaperAccountState with 11 elements", kPaperFields};

template <class Src>
bool read_paper_account_field(Src& in, PaperAccountState& s, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, s.balance);
    case 1: return json::read_value(in, s.initial_balance);
    case 2: return json::read_value(in, s.realized_pnl);
    case 3: return json::read_value(in, s.win_count);
    case 4: return json::read_value(in, s.loss_count);
    case 5: return json::read_value(in, s.orders);
    case 6: return json::read_value(in, s.positions);
    case 7: return json::read_value(in, s.trades);
    case 8: return json::read_value(in, s.last_order_id);
    case 9: return json::read_value(in, s.tracked_assets);
    case 10: return json::read_value(in, s.leverages);
  }
  return false;
}

// One archive line: exactly one of the two is given.
struct ArchiveLine {
  std::optional<FuturesOrder> order;
  std::optional<MergedTrade> trade;
};
constexpr json::Field kLineFields[] = {{"order", Presence::defaulted}, {"trade", Presence::defaulted}};
constexpr json::RecordSpec kLineSpec{"struct PaperArchiveLine", "struct PaperArchiveLine with 2 elements",
                                     kLineFields};

bool read_line_field(json::TextReader& in, ArchiveLine& line, std::size_t field) {
  return field == 0 ? json::read_value(in, line.order) : json::read_value(in, line.trade);
}

bool finite_all(std::initializer_list<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

void make_finite(double& v) {
  if (std::isnan(v)) v = 0;
  else if (std::isinf(v)) v = v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
}

bool position_finite(const FuturesSymbolPosition& p) {
  return finite_all({p.long_qty, p.short_qty, p.long_entry_price, p.short_entry_price, p.liquidation_price,
                     p.long_liquidation_price, p.short_liquidation_price, p.mark_price, p.long_isolated_wallet,
                     p.short_isolated_wallet, p.long_unrealized_pnl, p.short_unrealized_pnl});
}

void make_position_finite(FuturesSymbolPosition& p) {
  for (double* v : {&p.long_qty, &p.short_qty, &p.long_entry_price, &p.short_entry_price, &p.liquidation_price,
                    &p.long_liquidation_price, &p.short_liquidation_price, &p.mark_price, &p.long_isolated_wallet,
                    &p.short_isolated_wallet, &p.long_unrealized_pnl, &p.short_unrealized_pnl})
    make_finite(*v);
}

}  // namespace

bool has_non_finite_numbers(const MergedTrade& t) {
  return !finite_all({t.quantity, t.price, t.quote_qty, t.commission});
}

void make_numbers_finite(MergedTrade& t) {
  for (double* v : {&t.quantity, &t.price, &t.quote_qty, &t.commission}) make_finite(*v);
}

bool has_non_finite_numbers(const PaperAccountState& s) {
  if (!finite_all({s.balance, s.initial_balance, s.realized_pnl})) return true;
  for (const auto& [symbol, position] : s.positions)
    if (!position_finite(position)) return true;
  for (const auto& trade : s.trades)
    if (has_non_finite_numbers(trade)) return true;
  return false;
}

void make_numbers_finite(PaperAccountState& s) {
  for (double* v : {&s.balance, &s.initial_balance, &s.realized_pnl}) make_finite(*v);
  for (auto& [symbol, position] : s.positions) make_position_finite(position);
  for (auto& trade : s.trades) make_numbers_finite(trade);
}

std::string paper_archive_line(const FuturesOrder& order) {
  json::TextWriter out;
  out.begin_object();
  out.key("order");
  serialize_futures_order(out, order);
  out.end_object();
  std::string line = out.take();
  line += '\n';
  return line;
}

std::string paper_archive_line(const MergedTrade& trade) {
  json::TextWriter out;
  out.begin_object();
  out.key("trade");
  if (has_non_finite_numbers(trade)) {
    MergedTrade copy = trade;
    make_numbers_finite(copy);
    serialize_merged_trade(out, copy);
  } else {
    serialize_merged_trade(out, trade);
  }
  out.end_object();
  std::string line = out.take();
  line += '\n';
  return line;
}

namespace {

// A record the archive holds twice (a process that died between the archive's append and the
// state's write, before the move learnt to look) is kept once: a trade where it first stands;
// an order in its last form, the one the account went on with.
void keep_each_record_once(PaperArchive& archive) {
  struct TradeHash {
    std::size_t operator()(const MergedTrade* t) const {
      std::size_t h = std::hash<std::uint64_t>()(t->order_id);
      h = h * 31 + std::hash<std::uint64_t>()(t->time);
      h = h * 31 + std::hash<double>()(t->quantity);
      return h * 31 + std::hash<double>()(t->price);
    }
  };
  struct SameTrade {
    bool operator()(const MergedTrade* a, const MergedTrade* b) const { return *a == *b; }
  };
  std::unordered_set<const MergedTrade*, TradeHash, SameTrade> seen;
  seen.reserve(archive.trades.size());
  std::vector<bool> keep(archive.trades.size());
  for (std::size_t i = 0; i < archive.trades.size(); ++i) keep[i] = seen.insert(&archive.trades[i]).second;
  seen.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < archive.trades.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) archive.trades[kept] = std::move(archive.trades[i]);
    ++kept;
  }
  archive.trades.resize(kept);

  std::unordered_map<std::uint64_t, std::size_t> last;  // order id -> its last line
  for (std::size_t i = 0; i < archive.orders.size(); ++i) last[archive.orders[i].orderId] = i;
  kept = 0;
  for (std::size_t i = 0; i < archive.orders.size(); ++i) {
    if (last[archive.orders[i].orderId] != i) continue;
    if (kept != i) archive.orders[kept] = std::move(archive.orders[i]);
    ++kept;
  }
  archive.orders.resize(kept);
}

}  // namespace

PaperArchive parse_paper_archive(std::string_view text, bool with_orders) {
  static constexpr std::string_view kOrderStart = "{\"order\":";
  PaperArchive out;
  auto read_line = [](json::TextReader& in, ArchiveLine& line) {
    return json::read_record(in, kLineSpec, line, read_line_field);
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (!with_orders && line.starts_with(kOrderStart)) continue;
    auto parsed = json::parse_text_with<ArchiveLine>(line, read_line, kStateMaxDepth);
    if (!parsed || parsed->order.has_value() == parsed->trade.has_value()) {
      ++out.unreadable_lines;
      continue;
    }
    if (parsed->order && with_orders) out.orders.push_back(std::move(*parsed->order));
    if (parsed->trade) out.trades.push_back(std::move(*parsed->trade));
  }
  keep_each_record_once(out);
  return out;
}

bool read_value(json::TextReader& in, PaperAccountState& state) {
  return json::read_record(in, kPaperSpec, state, read_paper_account_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, PaperAccountState& state) {
  return json::read_record(in, kPaperSpec, state, read_paper_account_field<json::ValueReader>);
}

Result<PaperAccountState> parse_paper_account_state(std::string_view text) {
  return json::parse_text<PaperAccountState>(text, kStateMaxDepth);
}

Result<std::optional<PaperAccountState>> load_paper_account_state_file(
    const std::filesystem::path& path) {
  return load_state_file<PaperAccountState>(path, parse_paper_account_state,
                                            "quorvel_lib::paper_trading", "[PaperTrading]");
}

std::string serialize_paper_account_state(const PaperAccountState& s) {
  json::TextWriter out(json::Layout::indented);
  out.begin_object();
  out.member("balance", s.balance);
  out.member("initial_balance", s.initial_balance);
  out.member("realized_pnl", s.realized_pnl);
  out.member("win_count", s.win_count);
  out.member("loss_count", s.loss_count);
  out.key("orders");
  out.begin_array();
  for (const auto& order : s.orders) serialize_futures_order(out, order);
  out.end_array();
  out.key("positions");
  out.begin_object();
  for (const auto& [symbol, position] : s.positions) {
    out.key(symbol);
    serialize_futures_symbol_position(out, position);
  }
  out.end_object();
  out.key("trades");
  out.begin_array();
  for (const auto& trade : s.trades) serialize_merged_trade(out, trade);
  out.end_array();
  out.member("last_order_id", s.last_order_id);
  out.member("tracked_assets", s.tracked_assets);
  out.key("leverages");
  out.begin_object();
  for (const auto& [symbol, leverage] : s.leverages) out.member(symbol, leverage);
  out.end_object();
  out.end_object();
  return out.take();
}

}  // namespace quorvel::records
