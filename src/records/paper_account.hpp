#pragma once
// PaperAccountState: the simulated futures account, kept in paper_trading_state_<user>.json;
// its older history (finished orders, trades) moves to an append-only archive beside it,
// paper_trading_state_<user>.archive.jsonl, one record a line.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"

namespace quorvel::records {

struct PaperAccountState {
  double balance = 1000.0;
  double initial_balance = 1000.0;
  double realized_pnl = 0.0;
  std::uint32_t win_count = 0;
  std::uint32_t loss_count = 0;
  std::vector<FuturesOrder> orders;
  std::map<std::string, FuturesSymbolPosition> positions;  // by symbol
  std::vector<MergedTrade> trades;
  std::uint64_t last_order_id = 100000;
  // The assets document the paper account keeps for the user, held opaque.
  std::optional<nlohmann::json> tracked_assets;
  std::map<std::string, std::uint32_t> leverages;  // by symbol

  bool operator==(const PaperAccountState&) const = default;
};

bool read_value(json::TextReader& in, PaperAccountState& state);
bool read_value(json::ValueReader& in, PaperAccountState& state);

// The whole text of the state file: one account (object or array shape) with only
// whitespace around it. Nesting is limited to 127 levels.
Result<PaperAccountState> parse_paper_account_state(std::string_view text);

// The user's state file: the account read, or none when there is no file or when the file
// could not be read (it is then moved aside as "<name>.corrupt-<UTC time>" with a warning,
// never replaced unseen). An error: the unreadable file could not be moved aside, and must
// not be saved over.
Result<std::optional<PaperAccountState>> load_paper_account_state_file(
    const std::filesystem::path& path);

// The state file's text: indented by two blanks a level, keys in declared order, an absent
// tracked_assets as null.
std::string serialize_paper_account_state(const PaperAccountState& state);

// Numbers the reader needs as numbers: a NaN or an infinity in the balances, the positions
// or the trades would be written as null and make the whole file unreadable.
bool has_non_finite_numbers(const PaperAccountState& state);
bool has_non_finite_numbers(const MergedTrade& trade);
// NaN becomes 0 and an infinity the largest finite number of its sign.
void make_numbers_finite(PaperAccountState& state);
void make_numbers_finite(MergedTrade& trade);

// ---- The archive ----------------------------------------------------------------------------
// One compact JSON object a line: {"order":{...}} for a finished order, {"trade":{...}} for
// a trade, each in its state-file form.
std::string paper_archive_line(const FuturesOrder& order);
std::string paper_archive_line(const MergedTrade& trade);

struct PaperArchive {
  std::vector<FuturesOrder> orders;  // in file order
  std::vector<MergedTrade> trades;   // in file order
  std::size_t unreadable_lines = 0;  // skipped (a torn last line after a crash, say)
};
// The records of an archive's text, each once (a trade at its first line, an order at its
// last); orders only when asked for.
PaperArchive parse_paper_archive(std::string_view text, bool with_orders);

}  // namespace quorvel::records
