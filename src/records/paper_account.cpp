#include "records/paper_account.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/state_file.hpp"

namespace quorvel::records {
namespace {

using json::Presence;

// The state file is read with one level less nesting than the exchange answers.
constexpr int kStateMaxDepth = 127;

// tracked_assets and leverages may be missing from an object or left off an array's end.
constexpr json::Field kFields[] = {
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
constexpr json::RecordSpec kSpec{"struct PaperAccountState",
                                 "struct PaperAccountState with 11 elements", kFields};

template <class Src>
bool read_field(Src& in, PaperAccountState& s, std::size_t field) {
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

}  // namespace

bool read_value(json::TextReader& in, PaperAccountState& state) {
  return json::read_record(in, kSpec, state, read_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, PaperAccountState& state) {
  return json::read_record(in, kSpec, state, read_field<json::ValueReader>);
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
