#include "paper_trading/account.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/log.hpp"
#include "binance/account/wallet.hpp"
#include "ipc_auth/folders.hpp"
#include "json/reader.hpp"
#include "runtime/blocking.hpp"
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
    : user_id(std::move(user)), state_path(std::move(path)), book(std::move(initial)), clock(std::move(clock_in)) {}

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
  return files::write_atomic(path, records::serialize_paper_account_state(state), files::Mode::secret);
}

records::PaperAccountState read_paper_account_state(const fs::path& path, bool* file_kept) {
  if (file_kept) *file_kept = false;
  auto loaded = records::load_paper_account_state_file(path);
  if (loaded && loaded->has_value()) {
    records::PaperAccountState state = std::move(**loaded);
    if (state.balance <= 0 && state.positions.empty() && state.trades.empty()) {
      state.balance = kStartBalance;
      state.initial_balance = kStartBalance;
    }
    log::info(kLogTarget, "✅ [PaperTrading] Loaded existing state from {} (Balance: {:.2f} USDT, Orders: {}, Positions: {})",
              json::quote_for_error(path.string()), state.balance, state.orders.size(), state.positions.size());
    return state;
  }
  records::PaperAccountState fresh = new_paper_account_state();
  if (!loaded) {
    // An unreadable file that could not be moved aside: the user's data stays where it is.
    if (file_kept) *file_kept = true;
    log::warn(kLogTarget, "⚠️ [PaperTrading] Starting a fresh account in memory; {} is kept and will not be written",
              log::escape_for_log(path.string()));
    return fresh;
  }
  if (Status saved = save_paper_account_state(fresh, path); !saved)
    log::warn(kLogTarget, "⚠️ [PaperTrading] State not saved: {}", log::escape_for_log(saved.error()));
  return fresh;
}

PaperAccount open_paper_account(std::string user, fs::path path, std::shared_ptr<runtime::Clock> clock) {
  bool kept = false;
  PaperBook book;
  book.state = read_paper_account_state(path, &kept);
  index_book(book);
  auto account = std::make_shared<PaperTradingEngine>(std::move(user), std::move(path), std::move(book),
                                                      std::move(clock));
  account->file_kept = kept;
  return account;
}

PaperAccount load_paper_account(std::string user, std::shared_ptr<runtime::Clock> clock) {
  fs::path path = paper_state_path(user);
  return open_paper_account(std::move(user), std::move(path), std::move(clock));
}

runtime::Task<void> save_paper_book(const PaperTradingEngine& account, const PaperBook& book) {
  if (account.file_kept) co_return;
  auto write = [&account, &book] { return save_paper_account_state(book.state, account.state_path); };
  Status saved = co_await runtime::spawn_blocking(write);
  if (!saved) log::warn(kLogTarget, "⚠️ [PaperTrading] State not saved: {}", log::escape_for_log(saved.error()));
}

}  // namespace quorvel::paper_trading
