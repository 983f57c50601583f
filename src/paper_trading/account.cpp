#include "paper_trading/account.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "binance/account/wallet.hpp"
#include "ipc_auth/folders.hpp"
#include "json/reader.hpp"
#include "records/state_file.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "security/text.hpp"

namespace quorvel::paper_trading {
namespace fs = std::filesystem;

bool is_open_status(std::string_view status) { return status == "NEW" || status == "PARTIALLY_FILLED"; }

namespace {

OpenOrderRef make_ref(const records::FuturesOrder& order, std::size_t index) {
  OpenOrderRef ref;
  ref.index = index;
  ref.limit_price = binance::parse_decimal_text(order.price).value_or(0.0);
  const double qty = binance::parse_decimal_text(order.origQty).value_or(0.0);
  ref.quantity = qty > 0 ? qty : 0.0;
  if (security::ascii_iequals(order.side, "BUY")) ref.direction = OpenOrderRef::Direction::buy;
  else if (security::ascii_iequals(order.side, "SELL")) ref.direction = OpenOrderRef::Direction::sell;
  return ref;
}

}  // namespace

void index_book(PaperBook& book) {
  book.open.clear();
  book.open_symbols.clear();
  const auto& orders = book.state.orders;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (!is_open_status(orders[i].status)) continue;
    book.open.push_back(make_ref(orders[i], i));
    ++book.open_symbols[orders[i].symbol];
  }
}

void index_new_order(PaperBook& book, std::size_t index) {
  const records::FuturesOrder& order = book.state.orders[index];
  const auto at = std::lower_bound(book.open.begin(), book.open.end(), index,
                                   [](const OpenOrderRef& r, std::size_t i) { return r.index < i; });
  book.open.insert(at, make_ref(order, index));
  ++book.open_symbols[order.symbol];
}

void unindex_order(PaperBook& book, std::size_t index) {
  const auto at = std::lower_bound(book.open.begin(), book.open.end(), index,
                                   [](const OpenOrderRef& r, std::size_t i) { return r.index < i; });
  if (at == book.open.end() || at->index != index) return;
  book.open.erase(at);
  const std::string& symbol = book.state.orders[index].symbol;
  auto count = book.open_symbols.find(symbol);
  if (count != book.open_symbols.end() && --count->second == 0) book.open_symbols.erase(count);
}

PaperTradingEngine::PaperTradingEngine(std::string user, fs::path path, PaperBook initial,
                                       std::shared_ptr<runtime::Clock> clock_in)
    : user_id(std::move(user)),
      state_path(std::move(path)),
      book(std::move(initial)),
      clock(std::move(clock_in)),
      archive_path(paper_archive_path(state_path)) {}

fs::path paper_archive_path(const fs::path& state_path) {
  fs::path archive = state_path;
  archive.replace_extension(".archive.jsonl");
  return archive;
}

records::PaperAccountState new_paper_account_state() { return records::PaperAccountState(); }

std::string paper_state_file_name(std::string_view user) {
  std::string part;
  for (char c : user)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) part += c;
  if (user.empty()) part = "default";
  return "paper_trading_state_" + part + ".json";
}

fs::path paper_state_path(std::string_view user) {
  const std::string name = paper_state_file_name(user);
  auto folder = ipc_auth::local_data_dir();
  return folder ? *folder / name : fs::path(name);
}

Status save_paper_account_state(const records::PaperAccountState& state, const fs::path& path) {
  if (records::has_non_finite_numbers(state)) {
    log::warn(kLogTarget, "⚠️ [PaperTrading] Numbers that are not finite written as finite ones to {}",
              log::escape_for_log(path.string()));
    records::PaperAccountState finite = state;
    records::make_numbers_finite(finite);
    return files::write_atomic(path, records::serialize_paper_account_state(finite), files::Mode::secret);
  }
  return files::write_atomic(path, records::serialize_paper_account_state(state), files::Mode::secret);
}

namespace {

struct ReadState {
  records::PaperAccountState state;
  bool from_file = false;
  bool kept = false;
};

ReadState read_state(const fs::path& path) {
  ReadState out;
  auto loaded = records::load_paper_account_state_file(path);
  if (loaded && loaded->has_value()) {
    records::PaperAccountState state = std::move(**loaded);
    if (state.balance <= 0 && state.positions.empty() && state.trades.empty()) {
      state.balance = kStartBalance;
      state.initial_balance = kStartBalance;
    }
    log::info(kLogTarget, "✅ [PaperTrading] Loaded existing state from {} (Balance: {:.2f} USDT, Orders: {}, Positions: {})",
              json::quote_for_error(path.string()), state.balance, state.orders.size(), state.positions.size());
    out.state = std::move(state);
    out.from_file = true;
    return out;
  }
  out.state = new_paper_account_state();
  if (!loaded) {
    // An unreadable file that could not be moved aside: the user's data stays where it is.
    out.kept = true;
    log::warn(kLogTarget, "⚠️ [PaperTrading] Starting a fresh account in memory; {} is kept and will not be written",
              log::escape_for_log(path.string()));
    return out;
  }
  if (Status saved = save_paper_account_state(out.state, path); !saved)
    log::warn(kLogTarget, "⚠️ [PaperTrading] State not saved: {}", log::escape_for_log(saved.error()));
  return out;
}

// An archive beside a fresh account holds another account's history.
void set_aside_foreign_archive(const fs::path& archive) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(archive, ec))) return;
  auto moved = files::move_aside_corrupt(archive);
  if (moved)
    log::warn(kLogTarget, "⚠️ [PaperTrading] Archive {} of an account that was not loaded moved aside to {}",
              log::escape_for_log(archive.string()), log::escape_for_log(moved->string()));
  else
    log::warn(kLogTarget, "⚠️ [PaperTrading] Archive {} of an account that was not loaded kept in place: {}",
              log::escape_for_log(archive.string()), log::escape_for_log(moved.error()));
}

}  // namespace

records::PaperAccountState read_paper_account_state(const fs::path& path, bool* file_kept) {
  ReadState read = read_state(path);
  if (file_kept) *file_kept = read.kept;
  return std::move(read.state);
}

PaperAccount open_paper_account(std::string user, fs::path path, std::shared_ptr<runtime::Clock> clock) {
  ReadState read = read_state(path);
  if (!read.from_file && !read.kept) set_aside_foreign_archive(paper_archive_path(path));
  PaperBook book;
  book.state = std::move(read.state);
  index_book(book);
  auto account = std::make_shared<PaperTradingEngine>(std::move(user), std::move(path), std::move(book),
                                                      std::move(clock));
  account->file_kept = read.kept;
  return account;
}

PaperAccount load_paper_account(std::string user, std::shared_ptr<runtime::Clock> clock) {
  fs::path path = paper_state_path(user);
  return open_paper_account(std::move(user), std::move(path), std::move(clock));
}

MovedHistory move_old_history(PaperBook& book) {
  MovedHistory moved;
  records::PaperAccountState& state = book.state;
  std::vector<records::FuturesOrder>& orders = state.orders;
  // The newest kKeptHistory finished orders stay; every finished one before them moves.
  std::size_t finished = 0;
  std::size_t cut = 0;
  for (std::size_t i = orders.size(); i-- > 0;) {
    if (is_open_status(orders[i].status)) continue;
    if (++finished > kKeptHistory) {
      cut = i + 1;
      break;
    }
  }
  if (cut > 0) {
    std::vector<records::FuturesOrder> all = std::move(orders);
    orders = std::vector<records::FuturesOrder>();
    std::size_t open_before_cut = 0;
    for (const OpenOrderRef& ref : book.open) open_before_cut += ref.index < cut ? 1 : 0;
    orders.reserve(open_before_cut + (all.size() - cut));
    for (const OpenOrderRef& ref : book.open) {
      if (ref.index >= cut) break;
      moved.kept.push_back(ref.index);
      orders.push_back(std::move(all[ref.index]));
    }
    const auto tail = all.begin() + static_cast<std::ptrdiff_t>(cut);
    orders.insert(orders.end(), std::make_move_iterator(tail), std::make_move_iterator(all.end()));
    all.erase(tail, all.end());
    moved.orders = std::move(all);
    index_book(book);
  }
  if (state.trades.size() > kKeptHistory) {
    std::vector<records::MergedTrade> all = std::move(state.trades);
    state.trades = std::vector<records::MergedTrade>();
    state.trades.reserve(kKeptHistory);
    const auto newest = all.end() - static_cast<std::ptrdiff_t>(kKeptHistory);
    state.trades.insert(state.trades.end(), std::make_move_iterator(newest), std::make_move_iterator(all.end()));
    all.erase(newest, all.end());
    moved.trades = std::make_shared<const std::vector<records::MergedTrade>>(std::move(all));
    book.moved_trades.push_back(moved.trades);
  }
  return moved;
}

std::vector<std::string> archive_lines_of(const MovedHistory& moved) {
  std::vector<std::string> lines;
  lines.reserve(moved.orders.size() - moved.kept.size() + (moved.trades ? moved.trades->size() : 0));
  auto kept = moved.kept.begin();
  for (std::size_t i = 0; i < moved.orders.size(); ++i) {
    if (kept != moved.kept.end() && *kept == i) {
      ++kept;
      continue;
    }
    lines.push_back(records::paper_archive_line(moved.orders[i]));
  }
  if (moved.trades)
    for (const auto& trade : *moved.trades) lines.push_back(records::paper_archive_line(trade));
  return lines;
}

namespace {

struct SaveCopy {
  records::PaperAccountState state;
  MovedHistory moved;
  bool clear_archive = false;
  std::uint64_t version = 0;
};

std::string joined(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size();
  std::string out;
  out.reserve(size);
  for (const auto& line : lines) out += line;
  return out;
}

std::string_view without_line_end(std::string_view line) {
  return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

// Calls `each` with the file's lines from the last back to the first (a last line without
// its line end too), until it returns false. False when the file could not be read.
template <class Each>
bool for_lines_from_end(const fs::path& path, Each each) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff pos = in.tellg();
  if (pos < 0) return false;
  constexpr std::streamoff kChunk = 1 << 20;
  std::string start;  // the front of a line whose beginning is not read yet
  while (pos > 0) {
    const std::streamoff n = std::min(kChunk, pos);
    pos -= n;
    std::string chunk(static_cast<std::size_t>(n), '\0');
    in.seekg(pos);
    if (!in.read(chunk.data(), n)) return false;
    chunk += start;
    const std::string_view view(chunk);
    std::size_t end = view.size();
    while (end > 0) {
      const std::size_t line_end = view.rfind('\n', end - 1);
      if (line_end == std::string_view::npos) break;
      const std::string_view line = view.substr(line_end + 1, end - line_end - 1);
      if (!line.empty() && !each(line)) return true;
      end = line_end;
    }
    start.assign(view.substr(0, end));
  }
  if (!start.empty()) each(std::string_view(start));
  return true;
}

// Which records of the loaded state the archive holds already: an earlier process that died
// between the archive's append and the state's write left them in both files, at the end of
// the archive. The first time this process moves anything, the archive's last lines (twice as
// many as the state's records that could be there) are compared with the state's; what is
// found is not appended again. `lines` are the lines about to be appended; the rest of the
// state could move later. (The archive's reader keeps a record found twice once whatever
// this finds.)
void search_archive(PaperTradingEngine& account, const std::vector<std::string>& lines,
                    const records::PaperAccountState& state) {
  account.archive_searched = true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(account.archive_path, ec))) return;
  std::vector<std::string> later;
  for (const auto& order : state.orders)
    if (!is_open_status(order.status)) later.push_back(records::paper_archive_line(order));
  for (const auto& trade : state.trades) later.push_back(records::paper_archive_line(trade));
  std::unordered_set<std::string_view> candidates;
  candidates.reserve(lines.size() + later.size());
  for (const auto& line : lines) candidates.insert(without_line_end(line));
  for (const auto& line : later) candidates.insert(without_line_end(line));

  std::size_t budget = 2 * candidates.size();
  auto look = [&](std::string_view line) {
    if (auto found = candidates.find(line); found != candidates.end())
      account.archived_already.insert(std::string(*found) + '\n');
    return --budget > 0;
  };
  if (!for_lines_from_end(account.archive_path, look)) {
    log::warn(kLogTarget, "⚠️ [PaperTrading] Archive {} not read before appending to it",
              log::escape_for_log(account.archive_path.string()));
    return;
  }
  if (!account.archived_already.empty())
    log::warn(kLogTarget, "⚠️ [PaperTrading] {} record(s) already in the archive {} are not appended again",
              account.archived_already.size(), log::escape_for_log(account.archive_path.string()));
}

// The write of one copy, on the worker pool: the archive first, then the state without
// what it took. False when the state was not written.
bool write_copy(PaperTradingEngine& account, SaveCopy& copy) {
  if (copy.clear_archive) {
    account.unwritten_archive.clear();
    account.archive_clear_pending = true;
  }
  std::vector<std::string> lines = archive_lines_of(copy.moved);
  if (!account.archive_clear_pending && !account.archive_searched && !lines.empty())
    search_archive(account, lines, copy.state);
  for (auto& line : lines) {
    if (!account.archived_already.empty() && account.archived_already.erase(line) > 0) continue;
    account.unwritten_archive.push_back(std::move(line));
  }
  if (account.archive_clear_pending) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(account.archive_path, ec))) {
      if (Status cleared = files::write_atomic(account.archive_path, "", files::Mode::secret); !cleared) {
        log::warn(kLogTarget, "⚠️ [PaperTrading] State not saved: {}", cleared.error());
        return false;
      }
    }
    account.archive_clear_pending = false;
    // An empty archive holds nothing of the state.
    account.archive_searched = true;
    account.archived_already.clear();
  }
  if (!account.unwritten_archive.empty()) {
    if (Status appended = files::append_durable(account.archive_path, joined(account.unwritten_archive),
                                                files::Mode::secret);
        !appended) {
      // The state on disk still holds these records: it is not replaced until they are kept.
      log::warn(kLogTarget, "⚠️ [PaperTrading] State not saved: {}", appended.error());
      return false;
    }
    account.unwritten_archive.clear();
    if (account.after_archive_append) account.after_archive_append();
  }
  if (Status saved = save_paper_account_state(copy.state, account.state_path); !saved) {
    log::warn(kLogTarget, "⚠️ [PaperTrading] State not saved: {}", log::escape_for_log(saved.error()));
    return false;
  }
  return true;
}

// Writes the newest state unless it is on disk already; the caller holds `writer`.
runtime::Task<void> write_newest(PaperAccount account) {
  // Changes from here on ask for a save of their own.
  account->save_queued = false;
  SaveCopy copy;
  {
    auto book = co_await account->book.lock();
    if (book->version == account->saved_version && !book->archive_cleared) co_return;
    copy.moved = move_old_history(*book);
    copy.state = book->state;
    copy.clear_archive = std::exchange(book->archive_cleared, false);
    copy.version = book->version;
  }
  // The archive's lines are made here, outside the lock, with the write.
  PaperTradingEngine& engine = *account;
  auto write = [&engine, &copy] { return write_copy(engine, copy); };
  if (co_await runtime::spawn_blocking(write)) account->saved_version = copy.version;
}

runtime::Task<void> run_save(PaperAccount account) {
  auto writing = co_await account->writer.lock();
  co_await write_newest(account);
}

}  // namespace

runtime::Task<void> save_paper_book(const PaperAccount& account, PaperBook& book) {
  ++book.version;
  if (account->file_kept) co_return;
  if (account->save_queued.exchange(true)) co_return;
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, run_save(account), "paper account save");
}

runtime::Task<void> flush_paper_saves(PaperAccount account) {
  if (account->file_kept) co_return;
  auto writing = co_await account->writer.lock();
  co_await write_newest(account);
}

runtime::Task<std::optional<double>> paper_market_price(PaperAccount account, std::string symbol) {
  MarketPriceReader reader;
  {
    std::lock_guard lock(account->market_price_mutex);
    reader = account->market_price;
  }
  if (!reader) co_return std::nullopt;
  runtime::Task<std::optional<double>> read = reader(std::move(symbol));
  std::optional<double> price = co_await std::move(read);
  if (price && !(std::isfinite(*price) && *price > 0)) price.reset();
  co_return price;
}

void set_paper_market_price_reader(const PaperAccount& account, MarketPriceReader reader) {
  std::lock_guard lock(account->market_price_mutex);
  account->market_price = std::move(reader);
}

runtime::Task<std::shared_ptr<const std::vector<records::MergedTrade>>> archived_paper_trades(PaperAccount account) {
  using Trades = std::shared_ptr<const std::vector<records::MergedTrade>>;
  auto cached = [&account](std::uint64_t* generation) -> Trades {
    std::lock_guard lock(account->archive_mutex);
    if (generation) *generation = account->archive_generation;
    return account->archive_file_trades;
  };
  if (Trades known = cached(nullptr)) co_return known;
  auto reading = co_await account->archive_reader.lock();
  std::uint64_t generation = 0;
  if (Trades known = cached(&generation)) co_return known;
  const fs::path path = account->archive_path;
  auto read = [&path] {
    records::PaperArchive archive;
    auto text = records::read_state_file(path);
    if (!text) {
      log::warn(kLogTarget, "⚠️ [PaperTrading] Archive not read: {}", text.error());
    } else if (text->has_value()) {
      archive = records::parse_paper_archive(**text, false);
      if (archive.unreadable_lines > 0)
        log::warn(kLogTarget, "⚠️ [PaperTrading] {} unreadable line(s) of {} skipped", archive.unreadable_lines,
                  log::escape_for_log(path.string()));
    }
    return std::make_shared<const std::vector<records::MergedTrade>>(std::move(archive.trades));
  };
  Trades trades = co_await runtime::spawn_blocking(read);
  {
    std::lock_guard lock(account->archive_mutex);
    // A reset while the file was read: what was read is gone.
    if (generation == account->archive_generation) account->archive_file_trades = trades;
    else trades = account->archive_file_trades;
  }
  if (!trades) trades = std::make_shared<const std::vector<records::MergedTrade>>();
  co_return trades;
}

}  // namespace quorvel::paper_trading
