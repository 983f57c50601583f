#pragma once
// The balance history: the account's balance and total net position (TNP) sampled every 25 s
// or more, at most 2,880 points (24 hours), kept in the engine and mirrored to a file per
// user and mode so that a restart keeps the last day. Two detectors read it: the drawdown
// wave (a fast fall of the balance, which arms the stop-loss shield) and the profit wave (a
// fast rise, which starts the profit harvest).
//
// File: <local data folder>/balance_history_<user>.json, balance_history_paper_<user>.json in
// paper mode; one compact JSON array of [time_ms, balance, total_net_position] arrays (older
// files hold two-element points). Written atomically; a file that exists but cannot be read
// is moved aside as "<name>.corrupt-<UTC time>" with a warning, never taken for an empty
// history in silence.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

struct BalancePoint {
  std::int64_t time_ms = 0;
  double balance = 0;
  double total_net_position = 0;

  bool operator==(const BalancePoint&) const = default;
};
using BalanceHistory = std::deque<BalancePoint>;

// The engine's history with the mode whose history it is. A mode switch sets the mode of the
// configuration first and puts the new mode's history in afterwards; between the two the
// configuration names one mode and the points are still the other's. So the mark, not the
// configuration, says whose points these are: it changes only together with the points,
// under the one lock. In memory only; the files hold the points alone.
struct ModeBalanceHistory {
  BalanceHistory points;
  bool paper = false;
  // The user whose file the points were loaded from; empty while none was.
  std::string user;
};

inline constexpr std::size_t kBalanceHistoryCap = 2880;
inline constexpr std::int64_t kBalancePointSpacingMs = 25'000;
inline constexpr std::int64_t kBalanceHistoryKeepMs = 86'400'000;

// The append rule every writer follows: a sample is added only when the balance is above 1,
// the newest point is at least 25 s old, and the balance did not fall to less than 35 % of a
// newest point worth 50 USDT or more (a glitch, not a loss); then the oldest points go while
// more than 2,880 remain. True when the point was added.
bool append_balance_point(BalanceHistory& history, std::int64_t now_ms, double balance, double total_net_position);

// "balance_history_<user>.json" or "balance_history_paper_<user>.json"; the user text keeps
// ASCII letters, digits, '-' and '_' only, so an outside text never changes the folder.
std::string balance_history_file_name(std::string_view user_id, bool paper);
// In the local data folder; none when the system reports no such folder.
std::optional<std::filesystem::path> balance_history_path(std::string_view user_id, bool paper);

// The points of a file's text kept by the load rules (points of the last 24 h before now
// with a balance above 1), or the reason the text is no history.
Result<BalanceHistory> parse_balance_history(std::string_view text, std::int64_t now_ms);
// The file's text: [[time_ms,balance,tnp],...], numbers in shortest round-trip form, a value
// that is not a finite number written as null.
std::string serialize_balance_history(const BalanceHistory& history);

// The history of the user and mode; an empty user id, no data folder or no file give an
// empty history. An unreadable file is moved aside (warning) and gives an empty history.
// Prints "💾 [BalanceHistory] Loaded {} points (paper={}, with TNP) from local disk cache ({})".
BalanceHistory load_balance_history(std::string_view user_id, bool paper, std::int64_t now_ms);
BalanceHistory load_balance_history_file(const std::filesystem::path& path, bool paper, std::int64_t now_ms);
// Writes the file (atomically); an empty user id or no data folder write nothing. A failure
// is logged and the old file stays.
Status save_balance_history(std::string_view user_id, const BalanceHistory& history, bool paper);
Status save_balance_history_file(const std::filesystem::path& path, const BalanceHistory& history);

// A writer's own append rule, run on the points under the history's lock; true when it
// added a point.
using BalanceAppendRule = std::function<bool(BalanceHistory&)>;

// The one way a point joins the engine's history: `append` runs under the history's lock
// when the history held is the one of `paper` (the mode the point was measured in), and is
// never run on the other mode's. When it added the point, the file of `user_id` and that mode
// is written from a copy after the lock is released (the file lock keeps two writes in
// order; an empty user id writes nothing). True when added.
runtime::Task<bool> add_balance_point(std::shared_ptr<TradingEngine> engine, bool paper, std::string user_id,
                                      BalanceAppendRule append);

// The engine's append (the cycle's and the start-up's): append_balance_point through
// add_balance_point, for the trade guard's cache user. True when added.
runtime::Task<bool> record_balance_point(std::shared_ptr<TradingEngine> engine, std::int64_t now_ms, double balance,
                                         double total_net_position, bool paper);

// The second step of a mode switch, after the configuration's mode is set: the history of
// `paper` goes in with its mark, loaded from the user's file (none: empty). A history already
// of that mode and loaded for that user stays as it is: memory holds every point the file
// does, and a point whose save is still waiting for the file lock only there. With an empty
// user code there is no file: a history already of that mode stays as it is, the other mode's
// is replaced by an empty one. The file is read under the file lock, so no write of a point is
// half done meanwhile.
runtime::Task<void> put_in_balance_history(std::shared_ptr<TradingEngine> engine, bool paper, std::string user_code);

// ---- Wave detectors ---------------------------------------------------------------------

struct DrawdownWave {
  double drop = 0;
  double tnp_surge = 0;
  double severity = 0;
  double trim_fraction = 0;
  double extra_margin = 0;
  std::int64_t cooldown_secs = 0;
  double total_net_position = 0;
  std::size_t window = 0;
};

struct ProfitWave {
  double start_balance = 0;
  double gain = 0;
  std::uint64_t points_back = 0;
  std::int64_t span_secs = 0;
  double start_total_net_position = 0;
  std::size_t window = 0;
};

std::optional<DrawdownWave> detect_drawdown_wave(double balance, double total_net_position,
                                                 const BalanceHistory& history, std::int64_t now_ms,
                                                 double sl_timing_scale, double sl_power_scale);
std::optional<ProfitWave> detect_profit_wave(double balance, const BalanceHistory& history,
                                             std::optional<double> baseline_balance, std::int64_t now_ms,
                                             double tp_timing_scale);

}  // namespace quorvel::trading_engine
