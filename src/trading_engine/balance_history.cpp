/*
 * Keeps a bounded series of balance samples in memory, mirrors it to a file per user and mode, and
 * reads sharp falls and rises out of it. A new sample passes an append rule under the history
 * lock, is copied, and goes to disk with only the file lock held. Loading runs the other way: text
 * is checked for depth, parsed, filtered by age and balance, and put into the engine with its mode
 * and user. Where both locks are held, the file lock comes first and the history lock inside it.
 * The detectors compare the current balance with an earlier point and take no lock.
 */
#include "trading_engine/balance_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "ipc_auth/folders.hpp"
#include "records/state_file.hpp"
#include "runtime/blocking.hpp"
#include "trade_guard/cache.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::trading_engine {
namespace fs = std::filesystem;

bool append_balance_point(BalanceHistory& history, std::int64_t now_ms, double balance, double total_net_position) {
  // Written as a negation so that a NaN balance is refused as well.
  if (!(balance > 1.0)) return false;
  if (!history.empty()) {
    const BalancePoint& newest = history.back();
    // A clock that stepped back gives a negative difference and is refused too, which keeps
    // appended times ascending.
    if (now_ms - newest.time_ms < kBalancePointSpacingMs) return false;
    // With a newest balance of 100, a sample of 34 is refused (35 > 34) and one of 36 is taken.
    // Below 50 the test is off, so small accounts may fall by any share.
    if (newest.balance >= 50.0 && 0.35 * newest.balance > balance) return false;
  }
  // The trim below is a loop because parsing does not apply the cap: a loaded history of 3,000
  // points comes down to 2,880 on the next append.
  history.push_back(BalancePoint{now_ms, balance, total_net_position});
  while (history.size() > kBalanceHistoryCap) history.pop_front();
  return true;
}

std::string balance_history_file_name(std::string_view user_id, bool paper) {
  // The user id through sanitize_identifier, as the trade guard's cache files.
  return fmt::format("{}{}.json", paper ? "balance_history_paper_" : "balance_history_",
                     trade_guard::cache_file_user_part(user_id));
}

std::optional<fs::path> balance_history_path(std::string_view user_id, bool paper) {
  // A user code with nothing left after the name filter would share one file with others.
  if (trade_guard::cache_file_user_part(user_id).empty()) return std::nullopt;
  Result<fs::path> folder = ipc_auth::local_data_dir();
  if (!folder) return std::nullopt;
  return *folder / balance_history_file_name(user_id, paper);
}

namespace {

// Our own file holds arrays of arrays; anything nested deeper is not one of ours, and a
// bounded depth keeps a hostile file from exhausting the parser's stack.
constexpr int kMaxFileDepth = 8;

// Counts open brackets in the raw text, skipping those inside strings, so it can run before the
// parser. Depth 8 passes, the ninth open bracket ends the scan.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The flag covers exactly one character: an escaped quote does not end the string, while the
      // quote after an escaped backslash does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxFileDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The JSON library reports unsigned values as integers too, hence the two branches. Fractions,
// other types and values beyond the signed range give 0, a time so old that the age filter on
// loading drops the point.
std::int64_t point_time(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

double point_number(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// JSON has no NaN or infinity. The null is read back by point_number as 0, so a point with such a
// balance is dropped on the next load, while one with only such a net position survives with 0.
std::string number_text(double v) {
  if (!std::isfinite(v)) return "null";
  return nlohmann::json(v).dump();
}

// Files that could be neither read nor moved aside: kept as they are and never written over
// in this process, so the user can still recover them.
std::mutex g_kept_mutex;
std::set<std::string> g_kept_files;

// Called after each load with its outcome: a failed load bars the path from saving, a later good
// one lifts the bar.
void set_kept(const fs::path& path, bool kept) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  if (kept) g_kept_files.insert(path.string());
  else g_kept_files.erase(path.string());
}
bool is_kept(const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  return g_kept_files.count(path.string()) > 0;
}

}  // namespace

Result<BalanceHistory> parse_balance_history(std::string_view text, std::int64_t now_ms) {
  if (nested_too_deeply(text)) return fail("balance history: nested too deeply");
  // The last argument turns exceptions off; bad text comes back as a discarded value, tested next.
  nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded()) return fail("balance history: not JSON");
  if (!root.is_array()) return fail("balance history: not a JSON array");
  const std::int64_t cutoff = now_ms - kBalanceHistoryKeepMs;
  BalanceHistory out;
  for (const auto& element : root) {
    // A malformed element is skipped alone, so one bad entry does not cost the rest of the day.
    if (!element.is_array() || element.size() < 2) continue;
    BalancePoint p;
    p.time_ms = point_time(element[0]);
    p.balance = point_number(element[1]);
    p.total_net_position = element.size() > 2 ? point_number(element[2]) : 0.0;
    // Points keep the order of the file; nothing is sorted here.
    if (p.time_ms >= cutoff && p.balance > 1.0) out.push_back(p);
  }
  return out;
}

// A single point of time 1000, balance 50.5 and net position 0 becomes [[1000,50.5,0.0]]. An empty
// history becomes [], which parses back as an empty history rather than an error.
std::string serialize_balance_history(const BalanceHistory& history) {
  std::string text = "[";
  bool first = true;
  for (const auto& p : history) {
    if (!first) text.push_back(',');
    first = false;
    text += fmt::format("[{},{},{}]", p.time_ms, number_text(p.balance), number_text(p.total_net_position));
  }
  text.push_back(']');
  return text;
}

BalanceHistory load_balance_history_file(const fs::path& path, bool paper, std::int64_t now_ms) {
  auto parse = [now_ms](std::string_view text) { return parse_balance_history(text, now_ms); };
  Result<std::optional<BalanceHistory>> loaded =
      records::load_state_file<BalanceHistory>(path, parse, kLogTarget, "[BalanceHistory]");
  // Must come before the early return below, or a failed load would leave the path open to being
  // overwritten by the next save.
  set_kept(path, !loaded);
  // The caller gets an empty history for both an error and an absent value; only the error leaves
  // a mark on the path.
  if (!loaded || !loaded->has_value()) return {};
  BalanceHistory history = std::move(**loaded);
  log::status(fmt::format("💾 [BalanceHistory] Loaded {} points (paper={}, with TNP) from local disk cache ({})",
                          history.size(), paper, path.string()));
  return history;
}

BalanceHistory load_balance_history(std::string_view user_id, bool paper, std::int64_t now_ms) {
  if (user_id.empty()) return {};
  const std::optional<fs::path> path = balance_history_path(user_id, paper);
  if (!path) return {};
  return load_balance_history_file(*path, paper, now_ms);
}

Status save_balance_history_file(const fs::path& path, const BalanceHistory& history) {
  if (is_kept(path)) return fail("Balance history not saved: an unreadable file is kept at " + path.string());
  Status written = files::write_atomic(path, serialize_balance_history(history), files::Mode::secret);
  if (!written) log::warn(kLogTarget, "⚠️ [BalanceHistory] Not saved: {}", log::escape_for_log(written.error()));
  return written;
}

Status save_balance_history(std::string_view user_id, const BalanceHistory& history, bool paper) {
  if (user_id.empty()) return {};
  const std::optional<fs::path> path = balance_history_path(user_id, paper);
  if (!path) return {};
  return save_balance_history_file(*path, history);
}

runtime::Task<bool> add_balance_point(Engine engine, bool paper, std::string user_id, BalanceAppendRule append) {
  BalanceHistory copy;
  {
    // This lock ends with its block, before the file lock is awaited. Holding it across that wait
    // could deadlock with put_in_balance_history, which holds the file lock while it waits for
    // this one.
    auto history = co_await engine->balance_history.lock();
    // Not the configuration's mode: a switch sets that before it puts the new history in.
    if (history->paper != paper) co_return false;
    if (!append(history->points)) co_return false;
    copy = history->points;
  }
  // Still true: the point is in memory, only the file is left out.
  if (user_id.empty()) co_return true;
  // The file lock keeps two saves in order; a save whose copy is older than the newest point
  // it could see would otherwise be able to land last. After a switch since the append the
  // history is the other mode's: the copy stays this mode's.
  auto file = co_await engine->balance_history_file.lock();
  {
    auto history = co_await engine->balance_history.lock();
    // Example: save A copied up to time 100, save B up to 125, and B got the file lock first. A
    // now sees 125 in memory, takes the newer points and writes them again instead of putting its
    // shorter copy over them.
    if (history->paper == paper && !history->points.empty() && !copy.empty() &&
        history->points.back().time_ms > copy.back().time_ms)
      copy = history->points;
  }
  auto save = [&] { return save_balance_history(user_id, copy, paper); };
  // The file lock stays held until the write is done, but the history lock does not, so readers of
  // the points need not wait for the disk.
  Status saved = co_await runtime::spawn_blocking(save);
  (void)saved;  // logged by the save; the old file stays
  co_return true;
}

runtime::Task<bool> record_balance_point(Engine engine, std::int64_t now_ms, double balance, double total_net_position,
                                         bool paper) {
  // The numbers are captured by value because the rule runs later, once the history lock has been
  // obtained.
  BalanceAppendRule rule = [now_ms, balance, total_net_position](BalanceHistory& history) {
    return append_balance_point(history, now_ms, balance, total_net_position);
  };
  std::string user = trade_guard::get_cache_user_id();
  co_return co_await add_balance_point(std::move(engine), paper, std::move(user), std::move(rule));
}

runtime::Task<void> put_in_balance_history(Engine engine, bool paper, std::string user_code) {
  auto file = co_await engine->balance_history_file.lock();
  if (user_code.empty()) {
    auto history = co_await engine->balance_history.lock();
    if (history->paper == paper) co_return;
    history->points.clear();
    history->paper = paper;
    // With the user cleared, a later call for the same mode with a real user code does not match
    // the early return below and loads that user's file.
    history->user.clear();
    co_return;
  }
  {
    // The mode and user already held: a reload would drop a point appended a moment ago whose
    // save waits behind this lock (the file gets it, memory would not until the next load).
    auto history = co_await engine->balance_history.lock();
    if (history->paper == paper && history->user == user_code) co_return;
  }
  BalanceHistory points = load_balance_history(user_code, paper, engine_now_ms(*engine));
  auto history = co_await engine->balance_history.lock();
  // Points, mode and user change under one hold of the lock, so add_balance_point cannot see one
  // mode's points under the other's mark.
  history->points = std::move(points);
  history->paper = paper;
  history->user = user_code;
}

// ---- Wave detectors -----------------------------------------------------------------------

namespace {

// One look-back length with its limits. Spans and cooldown are in seconds; drop, surge and gain
// are fractions of a balance, so 0.0075 means 0.75 %.
struct Window {
  std::size_t points_back;
  std::int64_t span_min;
  std::int64_t span_max;
  double min_drop;
  double min_surge;
  double cooldown;
  double min_gain;
};

// Ordered from short to long, and the detectors return on the first match, so the shortest window
// that fits wins. At 25 s spacing, 2 points back span 50 s and 18 points back span 450 s, both
// inside their limits.
constexpr std::array<Window, 5> kWindows{{
    {2, 25, 120, 0.0075, 0.18, 150, 0.0045},
    {4, 60, 240, 0.0095, 0.22, 180, 0.0055},
    {6, 120, 360, 0.012, 0.25, 210, 0.0068},
    {12, 240, 540, 0.018, 0.35, 270, 0.0082},
    {18, 360, 800, 0.025, 0.45, 330, 0.0095},
}};

// Maps a setting to -1..1 with 5 as neutral: 1 gives -1, 7 gives 0.5, 9 or more gives 1.
double scale_factor(double v) { return std::clamp((v - 5.0) * 0.25, -1.0, 1.0); }

// The start point of window k when the window is usable, else none.
std::optional<BalancePoint> window_start(const BalanceHistory& h, const Window& w, std::int64_t* span_out) {
  const std::size_t n = h.size();
  const std::size_t g = w.points_back;
  // Also guards the unsigned subtraction below, which would wrap around for a short history.
  if (g >= n) return std::nullopt;
  // One gap of more than 75 s between neighbouring points makes the window unusable, so a pause in
  // sampling is not read as a sudden move.
  for (std::size_t i = n - 1 - g; i + 1 < n; ++i)
    if (h[i + 1].time_ms - h[i].time_ms > 75'000) return std::nullopt;
  const BalancePoint& s = h[n - 1 - g];
  if (!(s.balance > 10)) return std::nullopt;
  // Measured to the newest point, not to now, in whole seconds rounded down.
  const std::int64_t span = (h.back().time_ms - s.time_ms) / 1000;
  if (span < w.span_min || span > w.span_max) return std::nullopt;
  *span_out = span;
  return s;
}

// Three points are what the shortest window needs. The size test comes first so that back() is not
// called on an empty history.
bool detectors_may_look(const BalanceHistory& h, double balance, std::int64_t now_ms) {
  return h.size() >= 3 && balance > 10 && now_ms - h.back().time_ms <= 60'000;
}

}  // namespace

std::optional<DrawdownWave> detect_drawdown_wave(double balance, double total_net_position,
                                                 const BalanceHistory& history, std::int64_t now_ms,
                                                 double sl_timing_scale, double sl_power_scale) {
  if (!detectors_may_look(history, balance, now_ms)) return std::nullopt;
  const double a = scale_factor(sl_timing_scale);
  const double b = scale_factor(sl_power_scale);
  for (std::size_t k = 0; k < kWindows.size(); ++k) {
    const Window& w = kWindows[k];
    std::int64_t span = 0;
    const std::optional<BalancePoint> s = window_start(history, w, &span);
    if (!s) continue;
    // A higher timing scale makes the detector more sensitive: in the first window the threshold
    // is 0.0075 at setting 5, 0.004125 at 9 and 0.010875 at 1.
    const double thr = w.min_drop * std::clamp(1 - 0.45 * a, 0.45, 1.55);
    const double drop = (s->balance - balance) / s->balance;
    // Absolute values treat long and short alike; a flip from +500 to -500 counts as no surge.
    const double surge = (std::fabs(total_net_position) - std::fabs(s->total_net_position)) / s->balance;
    const double exposure = std::fabs(total_net_position) / balance;
    if (drop < thr) continue;
    // A drop alone is not enough unless it is large. In the first window at neutral settings, a
    // fall from 1000 to 992 (0.8 %) passes the threshold but not 1.85 times it, so it also needs a
    // net position grown by 180 or one of at least 1984.
    const bool passes = surge >= w.min_surge * std::clamp(1 - 0.4 * a, 0.5, 1.5) || exposure >= 2.0 || drop >= 1.85 * thr;
    if (!passes) continue;
    DrawdownWave wave;
    wave.drop = drop;
    wave.tnp_surge = surge;
    // Example: exposure 2.0 and a drop of twice the threshold give 0.35 * 0.8 + 0.65 * 2 = 1.58.
    // At neutral power that means a trim of 0.1264 and an extra margin of 0.01264.
    wave.severity = std::clamp(
        0.35 * std::clamp(exposure / 2.5, 0.6, 2.0) + 0.65 * std::clamp(drop / std::max(thr, 0.0001), 1.0, 3.0), 0.8,
        2.5);
    wave.trim_fraction = std::clamp(wave.severity * 0.08 * std::clamp(1 + 0.45 * b, 0.45, 1.65), 0.04, 0.25);
    wave.extra_margin = std::clamp(wave.severity * 0.008 * std::clamp(1 + 0.4 * b, 0.5, 1.5), 0.004, 0.025);
    // A higher timing scale shortens the pause: the first window's 150 s become 75 s at setting 9
    // and 225 s at 1.
    wave.cooldown_secs =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::round(w.cooldown * std::clamp(1 - 0.5 * a, 0.45, 1.6))), 45);
    wave.total_net_position = total_net_position;
    wave.window = k;
    return wave;
  }
  return std::nullopt;
}

std::optional<ProfitWave> detect_profit_wave(double balance, const BalanceHistory& history,
                                             std::optional<double> baseline_balance, std::int64_t now_ms,
                                             double tp_timing_scale) {
  if (!detectors_may_look(history, balance, now_ms)) return std::nullopt;
  const double f = std::clamp(1 - 0.45 * scale_factor(tp_timing_scale), 0.5, 1.55);
  for (std::size_t k = 0; k < kWindows.size(); ++k) {
    const Window& w = kWindows[k];
    std::int64_t span = 0;
    const std::optional<BalancePoint> s = window_start(history, w, &span);
    if (!s) continue;
    double ref = s->balance;
    // The higher of the two is the reference, so recovering from a dip is not taken for profit.
    // With baseline 1000, start 950 and balance 1004 the gain is 0.4 %, below the first window's
    // neutral 0.45 %.
    if (baseline_balance) ref = std::isnan(s->balance) ? *baseline_balance : std::max(*baseline_balance, s->balance);
    // A NaN baseline comes out of std::max unchanged and is stopped here.
    if (!(ref > 10)) continue;
    const double gain = (balance - ref) / ref;
    if (!(gain >= w.min_gain * f)) continue;
    ProfitWave wave;
    // This may be the baseline rather than the window's own first balance; the net position below
    // is always the window's.
    wave.start_balance = ref;
    wave.gain = gain;
    wave.points_back = w.points_back;
    wave.span_secs = span;
    wave.start_total_net_position = s->total_net_position;
    wave.window = k;
    return wave;
  }
  return std::nullopt;
}

}  // namespace quorvel::trading_engine
