#pragma once
// The trade export: every selection (a market and a symbol) becomes a workbook of its own
// (trade_sheet.hpp) holding all the user's trades of that symbol.
//
// Where the files go:
//   - file name: the symbol's letters A-Z and digits only, then "_Trade_Analyse.xlsx" on
//     futures and "_Spot_Trade_Analyse.xlsx" on spot, so the two markets' exports of one
//     symbol never replace each other, and no symbol can name another folder;
//   - one selection: an existing folder given as the output path receives the file; a path
//     ending in ".xlsx" (any case) is the file itself; any other path puts the file into
//     the path's parent folder;
//   - several selections: an existing folder receives them all; a path whose last component
//     holds a dot after its first character puts them into its parent; any other path is
//     the folder itself. The folder is never created.
// Every selection is fetched whole and its workbook written under a temporary name in its
// folder; only when all of them are written are they renamed over their targets. A failed
// fetch or write (a page the exchange refused, a ban, a symbol it does not know, more trades
// than a read takes) fails the export and leaves none of its workbooks behind. The answer
// names every file written.
//
// The trades come from a fetch the caller gives (the command: the exchange client's whole
// history of the user's trades; tests: a double), one selection at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop::trade_export {

// As the interface sends a selection.
struct Selection {
  std::string marketType;
  std::string symbol;
};

// A selection's derived values.
struct PreparedSelection {
  std::string market_key;  // marketType trimmed and lower-cased ("spot" selects spot)
  std::string label;       // "Spot" or "Futures"
  std::string symbol;      // trimmed and upper-cased
  std::string sheet;       // trade_sheet::sheet_name(label, symbol)
  std::string file_name;   // export_file_name(market_key, symbol)
};

// Refuses a symbol that holds a path separator, a dot or a control character, or no letter
// A-Z or digit at all: "Invalid symbol: \"<symbol as given>\"".
Result<PreparedSelection> prepare_selection(const Selection& selection);

std::string export_file_name(std::string_view market_key, std::string_view symbol);

// The folder the several-selections rule picks, and the file the one-selection rule picks.
std::filesystem::path output_folder(const std::string& output_path);
std::filesystem::path single_output_file(const std::string& output_path, std::string_view file_name);

// Writes the workbook to a temporary file next to `target`, flushes it to disk and renames
// it over `target`; on any failure the temporary file is removed. Blocking.
Status write_workbook_file(const std::filesystem::path& target, const PreparedSelection& selection,
                           const std::vector<records::UserTrade>& trades);

// One selection's trades, as the exchange lists them (ascending id, each once).
using TradeFetch = std::function<runtime::Task<Result<std::vector<records::UserTrade>>>(const PreparedSelection&)>;

// The export after the frame's steps: the answer text, or the first failure's text. The
// workbooks are written on the blocking pool.
runtime::Task<Result<std::string>> export_selections(std::vector<PreparedSelection> selections,
                                                     std::string output_path, TradeFetch fetch);

}  // namespace quorvel::desktop::trade_export
