#pragma once
// The logging facade: named targets ("quorvel_lib::binance", "quorvel_core"), five levels,
// and console status lines. spdlog stays behind log.cpp.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

std::string_view level_name(Level level);

// Messages at or below this level are written. The start value comes from QUORVEL_LOG
// ("error" … "trace"), else "info".
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);

// Outside text (symbols, client order ids, peers' error bodies, request paths and headers,
// file names) made safe for one log line: \n \r \t and the escape character itself as
// \n \r \t \\, every other control byte and every byte that is not UTF-8 as \xNN, the
// C1 controls and the Unicode line and paragraph separators as \uNNNN. Printable text,
// emoji included, is kept as it is. Every log line that carries outside text passes it
// through here.
std::string escape_for_log(std::string_view text);

// Writes one line. A message that still holds a control character (outside text that
// reached a line unescaped) is escaped whole, so no line can be split or forged.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::error)) write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::warn)) write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::info)) write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::debug)) write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::trace)) write(Level::trace, target, fmt::format(f, std::forward<A>(a)...));
}

// Console status lines of a program (the core's banner, progress): plain text, one line,
// to standard output or standard error, never through the log format. Escaped as write
// escapes a line.
void status(std::string_view line);
void status_err(std::string_view line);

// Tests observe what was logged. While a Capture lives, every written record also goes
// to it (all levels that pass max_level).
struct Record {
  Level level;
  std::string target;
  std::string message;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  bool contains(std::string_view text) const;

 private:
  struct Impl;
  Impl* impl_;
};

// Keeps a line that repeats from flooding the console: the first of a run of identical
// lines goes out at once; those that follow within `window` of the last one written are held
// back and counted, and the first after the window goes out for itself and those held back
// ("<line> (repeated <n> times)" when n > 1). A different line goes out at once, after a line
// for the held-back copies of the run it ends (if any). Thread-safe.
class RepeatFilter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit RepeatFilter(std::chrono::steady_clock::duration window = std::chrono::minutes(1));

  // The lines to write now for `line` seen at `now` (none while it is held back).
  std::vector<std::string> admit(std::string_view line, TimePoint now);

 private:
  std::chrono::steady_clock::duration window_;
  std::mutex mutex_;
  std::string last_;
  TimePoint last_written_{};
  std::uint64_t held_ = 0;  // copies of last_ held back since it was last written
  bool any_ = false;
};

}  // namespace quorvel::log
