#include "bin/desktop/commands/trading/trade_sheet.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "binance/account/wallet.hpp"
#include "security/text.hpp"

namespace quorvel::desktop::trade_sheet {
namespace {

constexpr std::uint32_t kLabelFill = 0xD9D9D9;
constexpr const char* kQtyFormat = "#,##0.00";
constexpr const char* kPriceFormat = "0.00000";
constexpr const char* kCommissionFormat = "0.00000000";

// Columns A to K.
constexpr std::array<const char*, 11> kHeaders = {
    "Market", "Symbol Code", "Transaction ID", "Date Time", "Transc.Direction", "Quantity",
    "Price", "Volume", "Maker/Taker", "Commission Type", "Commission Amount"};
constexpr std::array<double, 11> kWidths = {14, 18, 20, 22, 18, 18, 16, 16, 20, 20, 22};
constexpr lxw_col_t kVolumeColumn = 7;  // H

double decimal_or_zero(std::string_view text) {
  return binance::parse_decimal_text(text).value_or(0.0);
}

// A spreadsheet cell holds no infinity or NaN: such a product is stored as 0.
double finite_or_zero(double value) {
  return std::isfinite(value) ? value : 0.0;
}

bool side_is(std::string_view side, std::string_view wanted) {
  return security::ascii_iequals(side, wanted);
}

// Every style of the sheet: thin borders all round and vertical centring, plus its own.
struct Styles {
  lxw_format* label = nullptr;
  lxw_format* value_qty = nullptr;
  lxw_format* value_price = nullptr;
  lxw_format* row_text = nullptr;
  lxw_format* row_qty = nullptr;
  lxw_format* row_price = nullptr;
  lxw_format* row_commission = nullptr;
};

lxw_format* bordered(lxw_workbook* workbook, uint8_t align) {
  lxw_format* f = workbook_add_format(workbook);
  format_set_border(f, LXW_BORDER_THIN);
  format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  format_set_align(f, align);
  return f;
}

lxw_format* summary_value(lxw_workbook* workbook, const char* number_format) {
  lxw_format* f = bordered(workbook, LXW_ALIGN_RIGHT);
  format_set_bold(f);
  format_set_font_name(f, "Calibri");
  format_set_font_size(f, 11);
  format_set_num_format(f, number_format);
  return f;
}

lxw_format* row_number(lxw_workbook* workbook, const char* number_format) {
  lxw_format* f = bordered(workbook, LXW_ALIGN_RIGHT);
  format_set_num_format(f, number_format);
  return f;
}

Styles make_styles(lxw_workbook* workbook) {
  Styles s;
  s.label = bordered(workbook, LXW_ALIGN_CENTER);
  format_set_pattern(s.label, LXW_PATTERN_SOLID);
  format_set_bg_color(s.label, kLabelFill);
  s.value_qty = summary_value(workbook, kQtyFormat);
  s.value_price = summary_value(workbook, kPriceFormat);
  s.row_text = bordered(workbook, LXW_ALIGN_CENTER);
  s.row_qty = row_number(workbook, kQtyFormat);
  s.row_price = row_number(workbook, kPriceFormat);
  s.row_commission = row_number(workbook, kCommissionFormat);
  return s;
}

// The typed text setter: numbers and booleans as such, every other text as text.
void set_typed_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const std::string& text,
                    lxw_format* format) {
  const TypedValue value = typed_value(text);
  if (const double* number = std::get_if<double>(&value)) {
    worksheet_write_number(sheet, row, col, *number, format);
  } else if (const bool* flag = std::get_if<bool>(&value)) {
    worksheet_write_boolean(sheet, row, col, *flag ? 1 : 0, format);
  } else {
    worksheet_write_string(sheet, row, col, text.c_str(), format);
  }
}

void set_formula(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const std::string& formula,
                 lxw_format* format, double value) {
  worksheet_write_formula_num(sheet, row, col, formula.c_str(), format, finite_or_zero(value));
}

void write_trades_sheet(lxw_workbook* workbook, lxw_worksheet* sheet, std::string_view market_label,
                        std::string_view symbol, const std::vector<records::UserTrade>& trades) {
  const Styles st = make_styles(workbook);
  const std::string last = std::to_string(last_trade_row(trades.size()));
  const SheetTotals totals = sheet_totals(trades);
  const auto sumif = [&](const char* side, char column) {
    return fmt::format("SUMIF(E4:E{0},\"{1}\",{2}4:{2}{0})", last, side, column);
  };

  // Summary, row 1.
  set_typed_text(sheet, 0, 0, "Net Pos.", st.label);
  set_typed_text(sheet, 0, 1, "Tot.BUY Qty.", st.label);
  set_formula(sheet, 0, 2, sumif("BUY", 'F'), st.value_qty, totals.buy_qty);
  set_typed_text(sheet, 0, 3, "W.A. BUY Price", st.label);
  set_formula(sheet, 0, 4, "IF(C1>0,I1/C1,0)", st.value_price, totals.buy_price);
  worksheet_merge_range(sheet, 0, 5, 0, 6, "Total BUY Volume", st.label);
  set_formula(sheet, 0, 8, sumif("BUY", 'H'), st.value_qty, totals.buy_volume);
  set_typed_text(sheet, 0, 9, "Breakeven Price", st.label);
  set_formula(sheet, 0, 10, "IF(A2<>0,(I1-I2)/A2,0)", st.value_price, totals.breakeven);
  // Row 2.
  set_formula(sheet, 1, 0, "C1-C2", st.value_qty, totals.net_position);
  set_typed_text(sheet, 1, 1, "Tot.SELL Qty.", st.label);
  set_formula(sheet, 1, 2, sumif("SELL", 'F'), st.value_qty, totals.sell_qty);
  set_typed_text(sheet, 1, 3, "W.A. SELL Price", st.label);
  set_formula(sheet, 1, 4, "IF(C2>0,I2/C2,0)", st.value_price, totals.sell_price);
  worksheet_merge_range(sheet, 1, 5, 1, 6, "Total SELL Volume", st.label);
  set_formula(sheet, 1, 8, sumif("SELL", 'H'), st.value_qty, totals.sell_volume);
  set_typed_text(sheet, 1, 9, "Current PnL($)", st.label);
  set_formula(sheet, 1, 10, "(E2-E1)*MIN(C1,C2)", st.value_qty, totals.pnl);

  // Headers, row 3.
  for (lxw_col_t col = 0; col < kHeaders.size(); ++col) set_typed_text(sheet, 2, col, kHeaders[col], st.label);

  // One row per trade from row 4.
  const std::string label(market_label);
  const std::string symbol_text(symbol);
  for (std::size_t i = 0; i < trades.size(); ++i) {
    const records::UserTrade& t = trades[i];
    const auto row = static_cast<lxw_row_t>(i + 3);
    const std::size_t r = i + 4;
    const double qty = decimal_or_zero(t.qty);
    const double price = decimal_or_zero(t.price);
    set_typed_text(sheet, row, 0, label, st.row_text);
    set_typed_text(sheet, row, 1, symbol_text, st.row_text);
    set_typed_text(sheet, row, 2, std::to_string(t.id), st.row_text);
    set_typed_text(sheet, row, 3, local_time_text(static_cast<std::int64_t>(t.time)), st.row_text);
    set_typed_text(sheet, row, 4, records::trade_side_text(t), st.row_text);
    worksheet_write_number(sheet, row, 5, qty, st.row_qty);
    worksheet_write_number(sheet, row, 6, price, st.row_price);
    set_formula(sheet, row, 7, fmt::format("F{0}*G{0}", r), st.row_qty, qty * price);
    set_typed_text(sheet, row, 8, t.is_maker.value_or(false) ? "MAKER" : "TAKER", st.row_text);
    set_typed_text(sheet, row, 9, t.commissionAsset, st.row_text);
    worksheet_write_number(sheet, row, 10, decimal_or_zero(t.commission), st.row_commission);
  }

  // Columns and view.
  for (lxw_col_t col = 0; col < kWidths.size(); ++col) {
    if (col == kVolumeColumn) {
      lxw_row_col_options hidden{};
      hidden.hidden = 1;
      worksheet_set_column_opt(sheet, col, col, kWidths[col], nullptr, &hidden);
    } else {
      worksheet_set_column(sheet, col, col, kWidths[col], nullptr);
    }
  }
  worksheet_freeze_panes(sheet, 3, 0);
}

}  // namespace

TypedValue typed_value(std::string_view text) {
  if (security::ascii_iequals(text, "TRUE")) return true;
  if (security::ascii_iequals(text, "FALSE")) return false;
  if (std::optional<double> number = binance::parse_decimal_text(text)) return *number;
  return std::string(text);
}

std::string local_time_text(std::int64_t unix_ms) {
  // Floor division: a time before 1970 keeps its second.
  std::int64_t seconds = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Spreadsheet dates end with the year 9999.
  if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &local) == nullptr || local.tm_year + 1900 < 0 ||
      local.tm_year + 1900 > 9999)
    return std::to_string(unix_ms);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  if (n == 0) return std::to_string(unix_ms);
  return std::string(text, n);
}

std::string sheet_name(std::string_view market_label, std::string_view symbol) {
  std::string name = std::string(market_label) + "_" + std::string(symbol);
  for (char& c : name) {
    if (c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']') c = '_';
  }
  if (name.size() > 31) {
    std::size_t cut = 31;
    // Back to the start of the character the cut would split (continuation bytes 10xxxxxx).
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::size_t last_trade_row(std::size_t trade_count) {
  return trade_count == 0 ? 4 : trade_count + 3;
}

SheetTotals sheet_totals(const std::vector<records::UserTrade>& trades) {
  SheetTotals s;
  for (const records::UserTrade& t : trades) {
    const std::string side = records::trade_side_text(t);
    const double qty = decimal_or_zero(t.qty);
    const double volume = finite_or_zero(qty * decimal_or_zero(t.price));
    if (side_is(side, "BUY")) {
      s.buy_qty += qty;
      s.buy_volume += volume;
    } else if (side_is(side, "SELL")) {
      s.sell_qty += qty;
      s.sell_volume += volume;
    }
  }
  s.buy_price = s.buy_qty > 0 ? s.buy_volume / s.buy_qty : 0;
  s.sell_price = s.sell_qty > 0 ? s.sell_volume / s.sell_qty : 0;
  s.net_position = s.buy_qty - s.sell_qty;
  s.breakeven = s.net_position != 0 ? (s.buy_volume - s.sell_volume) / s.net_position : 0;
  s.pnl = (s.sell_price - s.buy_price) * std::min(s.buy_qty, s.sell_qty);
  return s;
}

Status write_trades_workbook(const std::filesystem::path& path, const std::string& sheet,
                             std::string_view market_label, std::string_view symbol,
                             const std::vector<records::UserTrade>& trades) {
  lxw_workbook* workbook = workbook_new(path.c_str());
  if (workbook == nullptr) return fail(fmt::format("cannot create workbook {}", path.string()));
  if (workbook_validate_sheet_name(workbook, sheet.c_str()) != LXW_NO_ERROR) {
    lxw_workbook_free(workbook);
    return fail("Failed to access worksheet " + sheet);
  }
  lxw_worksheet* worksheet = workbook_add_worksheet(workbook, sheet.c_str());
  if (worksheet == nullptr) {
    lxw_workbook_free(workbook);
    return fail("Failed to access worksheet " + sheet);
  }
  write_trades_sheet(workbook, worksheet, market_label, symbol, trades);
  const lxw_error closed = workbook_close(workbook);  // writes the file and frees the workbook
  if (closed != LXW_NO_ERROR) return fail(lxw_strerror(closed));
  return Status();
}

}  // namespace quorvel::desktop::trade_sheet
