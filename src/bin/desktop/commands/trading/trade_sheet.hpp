#pragma once
// The trade sheet: one worksheet of a symbol's own trades, as the trade export writes it
// (libxlsxwriter). Rows 1 and 2 hold a summary of live formulas (bought and sold quantity
// and volume, average prices, net position, breakeven price, profit of the matched
// quantity), row 3 the headers, and every trade a row from row 4, in the order given.
// Column H (volume, F*G) is hidden but summed by I1 and I2; rows 1 to 3 are frozen.
//
// Every formula is stored with the value it has for these trades, so the totals show in a
// program that does not recalculate on opening (file previews, LibreOffice's default for
// xlsx files); the workbook still asks for a full recalculation on load.
//
// libxlsxwriter blocks on file I/O: callers run write_trades_workbook on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "records/trade.hpp"

namespace quorvel::desktop::trade_sheet {

// What the typed text setter makes of a text: a decimal number (the whole text), a boolean
// ("TRUE" or "FALSE" in any letter case), or the text itself.
using TypedValue = std::variant<double, bool, std::string>;
TypedValue typed_value(std::string_view text);

// The trade time (ms since the Unix epoch) in the machine's local time zone (daylight
// saving included), "%Y-%m-%d %H:%M:%S"; the millisecond count as decimal text when the
// time has no calendar date of the years 0 to 9999.
std::string local_time_text(std::int64_t unix_ms);

// "<label>_<symbol>" with each of * / : ? [ \ ] replaced by "_", cut to at most 31 bytes
// without splitting a UTF-8 character.
std::string sheet_name(std::string_view market_label, std::string_view symbol);

// The values of the summary formulas for the trades (what a spreadsheet program computes).
struct SheetTotals {
  double buy_qty = 0;      // C1
  double sell_qty = 0;     // C2
  double buy_volume = 0;   // I1
  double sell_volume = 0;  // I2
  double buy_price = 0;    // E1
  double sell_price = 0;   // E2
  double net_position = 0; // A2
  double breakeven = 0;    // K1
  double pnl = 0;          // K2
};
SheetTotals sheet_totals(const std::vector<records::UserTrade>& trades);

// The last trade row: trades + 3, or 4 for none.
std::size_t last_trade_row(std::size_t trade_count);

// Writes a new workbook holding one worksheet `sheet` filled with the trades to `path`
// (replacing a file there). Errors: "Failed to access worksheet <sheet>" when the name is
// not a valid sheet name, else libxlsxwriter's text for a failed write.
Status write_trades_workbook(const std::filesystem::path& path, const std::string& sheet,
                             std::string_view market_label, std::string_view symbol,
                             const std::vector<records::UserTrade>& trades);

}  // namespace quorvel::desktop::trade_sheet
