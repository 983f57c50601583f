#include "bin/desktop/commands/trading/trade_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "bin/desktop/commands/trading/trade_sheet.hpp"
#include "runtime/blocking.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::desktop::trade_export {
namespace {

namespace fs = std::filesystem;

bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The parent folder of the output path: "." when there is no last component to remove.
fs::path parent_folder(const std::string& output_path) {
  const fs::path path(output_path);
  if (output_path.empty() || path == path.root_path()) return fs::path(".");
  return path.parent_path();
}

bool ends_with_xlsx(std::string_view path) {
  constexpr std::string_view kEnding = ".xlsx";
  return path.size() >= kEnding.size() &&
         security::ascii_iequals(path.substr(path.size() - kEnding.size()), kEnding);
}

Status flush_to_disk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  const bool synced = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!synced) return fail(fmt::format("cannot flush {}: {}", file.string(), std::strerror(saved)));
  return Status();
}

void flush_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string join_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// A failure after earlier selections were written still names their files.
Error failure_after(std::string error, const std::vector<std::string>& written) {
  if (written.empty()) return fail(std::move(error));
  return fail(fmt::format("{} (files written before the failure: {})", error, join_paths(written)));
}

}  // namespace

Result<PreparedSelection> prepare_selection(const Selection& selection) {
  PreparedSelection p;
  p.market_key = security::ascii_lower(symbol_utils::trim_unicode(selection.marketType));
  p.label = p.market_key == "spot" ? "Spot" : "Futures";
  p.symbol = symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(selection.symbol));
  bool has_name_character = false;
  for (const char c : p.symbol) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '.' || u < 0x20 || u == 0x7f)
      return fail(fmt::format("Invalid symbol: \"{}\"", selection.symbol));
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) has_name_character = true;
  }
  if (!has_name_character) return fail(fmt::format("Invalid symbol: \"{}\"", selection.symbol));
  p.sheet = trade_sheet::sheet_name(p.label, p.symbol);
  p.file_name = export_file_name(p.market_key, p.symbol);
  return p;
}

std::string export_file_name(std::string_view market_key, std::string_view symbol) {
  std::string name;
  for (const char c : symbol)
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  name += market_key == "spot" ? "_Spot_Trade_Analyse.xlsx" : "_Trade_Analyse.xlsx";
  return name;
}

fs::path output_folder(const std::string& output_path) {
  const fs::path path(output_path);
  if (!output_path.empty() && is_existing_folder(path)) return path;
  const std::string last = path.filename().string();
  if (last.find('.', 1) != std::string::npos) return parent_folder(output_path);
  return path;
}

fs::path single_output_file(const std::string& output_path, std::string_view file_name) {
  const fs::path path(output_path);
  if (!output_path.empty() && is_existing_folder(path)) return path / file_name;
  if (ends_with_xlsx(output_path)) return path;
  return parent_folder(output_path) / file_name;
}

namespace {

// The workbook under a temporary name beside the target, flushed to disk; nothing left
// behind when it fails.
Result<fs::path> write_workbook_temp(const fs::path& target, const PreparedSelection& selection,
                                     const std::vector<records::UserTrade>& trades) {
  const fs::path temp = files::temp_path_for(target);
  Status written = trade_sheet::write_trades_workbook(temp, selection.sheet, selection.label, selection.symbol, trades);
  if (written) written = flush_to_disk(temp);
  if (!written) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return written.take_error();
  }
  return temp;
}

Status place_workbook(const fs::path& temp, const fs::path& target) {
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(fmt::format("cannot rename {} to {}: {}", temp.string(), target.string(), ec.message()));
  }
  flush_folder(target.parent_path());
  return Status();
}

}  // namespace

Status write_workbook_file(const fs::path& target, const PreparedSelection& selection,
                           const std::vector<records::UserTrade>& trades) {
  Result<fs::path> temp = write_workbook_temp(target, selection, trades);
  if (!temp) return temp.take_error();
  return place_workbook(*temp, target);
}

namespace {

// Workbooks written under their temporary names, not yet in place.
struct Staged {
  fs::path temp;
  fs::path target;
};

void discard(const std::vector<Staged>& staged) {
  for (const Staged& s : staged) {
    std::error_code ignored;
    fs::remove(s.temp, ignored);
  }
}

}  // namespace

runtime::Task<Result<std::string>> export_selections(std::vector<PreparedSelection> selections,
                                                     std::string output_path, TradeFetch fetch) {
  const bool single = selections.size() == 1;
  const fs::path folder = single ? fs::path() : output_folder(output_path);
  std::vector<Staged> staged;

  // Every selection is fetched whole and written under a temporary name first: a failure
  // anywhere leaves no workbook behind, and nothing is computed from part of a history.
  for (const PreparedSelection& selection : selections) {
    auto fetching = fetch(selection);
    Result<std::vector<records::UserTrade>> trades = co_await std::move(fetching);
    if (!trades) {
      discard(staged);
      co_return fail(fmt::format("Failed to get user trades for {} {}: {}", selection.label, selection.symbol,
                                 trades.error()));
    }
    const fs::path target = single ? single_output_file(output_path, selection.file_name) : folder / selection.file_name;
    const std::vector<records::UserTrade>& rows = *trades;
    auto write = [&] { return write_workbook_temp(target, selection, rows); };
    Result<fs::path> temp = co_await runtime::spawn_blocking(write);
    if (!temp) {
      discard(staged);
      co_return fail(single ? "XLSX write failed: " + temp.error()
                            : fmt::format("XLSX write failed for {}: {}", selection.symbol, temp.error()));
    }
    staged.push_back(Staged{std::move(*temp), target});
  }

  std::vector<std::string> written;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    auto place = [&] { return place_workbook(s.temp, s.target); };
    Status placed = co_await runtime::spawn_blocking(place);
    if (!placed) {
      discard(std::vector<Staged>(staged.begin() + static_cast<std::ptrdiff_t>(i) + 1, staged.end()));
      std::string error = single ? "XLSX write failed: " + placed.error()
                                 : fmt::format("XLSX write failed for {}: {}", selections[i].symbol, placed.error());
      co_return failure_after(std::move(error), written);
    }
    written.push_back(s.target.string());
  }

  if (single) co_return written.front();
  co_return fmt::format("{} files created in {}: {}", written.size(), folder.string(), join_paths(written));
}

}  // namespace quorvel::desktop::trade_export
