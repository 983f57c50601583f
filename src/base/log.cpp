#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "base/text_cut.hpp"
#include "base/utf8.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quorvel::log {
namespace {

Level level_from_env() {
  const char* v = std::getenv("QUORVEL_LOG");
  if (!v) return Level::info;
  std::string_view s(v);
  if (s == "error") return Level::error;
  if (s == "warn") return Level::warn;
  if (s == "debug") return Level::debug;
  if (s == "trace") return Level::trace;
  return Level::info;
}

std::atomic<int>& max_level_slot() {
  static std::atomic<int> slot{static_cast<int>(level_from_env())};
  return slot;
}

spdlog::logger& logger() {
  // Logs go to standard error so a program's standard output stays its own.
  static std::shared_ptr<spdlog::logger> l = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>("quorvel", sink);
    lg->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    lg->set_level(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}


// Code points above ASCII that can break or disguise a line: the C1 controls, the line and
// paragraph separators, and the bidirectional overrides and isolates.
bool is_unsafe_code_point(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool is_control_byte(unsigned char b) { return b < 0x20 || b == 0x7F; }

// True when the text holds anything escape_for_log would change apart from a backslash.
bool needs_escaping(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (is_control_byte(b)) return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8::sequence_at(text, i, cp);
    if (n == 0 || is_unsafe_code_point(cp)) return true;
    i += n;
  }
  return false;
}

// A line longer than this keeps only its ends: whatever outside text a caller echoes
// whole (a symbol of megabytes, a peer's body), one line stays a few KiB.
constexpr std::size_t kLineEndBytes = 16 * 1024;

// The message as it may reach a line.
std::string_view safe_line(std::string_view message, std::string& storage) {
  if (message.size() > 2 * kLineEndBytes) {
    storage = text_cut::cut_middle(message, kLineEndBytes);
    if (needs_escaping(storage)) storage = escape_for_log(storage);
    return storage;
  }
  if (!needs_escaping(message)) return message;
  storage = escape_for_log(message);
  return storage;
}

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::vector<Record>*>& captures() {
  static std::vector<std::vector<Record>*> c;
  return c;
}

}  // namespace

struct Capture::Impl {
  std::vector<Record> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warn: return "warn";
    case Level::info: return "info";
    case Level::debug: return "debug";
    case Level::trace: return "trace";
  }
  return "info";
}

std::string escape_for_log(std::string_view raw) {
  // An echo of outside text keeps its first and last 4 KiB: a symbol or a peer's body of
  // megabytes tells no more than its ends, and would fill the log with every command.
  std::string cut;
  std::string_view text = raw;
  if (raw.size() > 2 * text_cut::kEchoEndBytes + 64) {
    cut = text_cut::cut_middle(raw);
    text = cut;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (is_control_byte(b)) {
            out += fmt::format("\\x{:02x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8::sequence_at(text, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
    } else if (is_unsafe_code_point(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void set_max_level(Level level) { max_level_slot().store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(max_level_slot().load()); }
bool enabled(Level level) { return static_cast<int>(level) <= max_level_slot().load(); }

void write(Level level, std::string_view target, std::string_view raw_message) {
  if (!enabled(level)) return;
  std::string storage;
  const std::string_view message = safe_line(raw_message, storage);
  logger().log(to_spdlog(level), "{}: {}", target, message);
  std::lock_guard lock(capture_mutex());
  for (auto* c : captures()) c->push_back(Record{level, std::string(target), std::string(message)});
}

namespace {
// A line and its line end go out under the stream's lock, so lines of two threads never
// interleave (the error stream is unbuffered: each call would be a write of its own).
void write_whole_line(std::FILE* stream, std::string_view line) {
  flockfile(stream);
  fwrite_unlocked(line.data(), 1, line.size(), stream);
  fputc_unlocked('\n', stream);
  fflush_unlocked(stream);
  funlockfile(stream);
}
}  // namespace

void status(std::string_view raw_line) {
  std::string storage;
  const std::string_view line = safe_line(raw_line, storage);
  write_whole_line(stdout, line);
}

void status_err(std::string_view raw_line) {
  std::string storage;
  const std::string_view line = safe_line(raw_line, storage);
  write_whole_line(stderr, line);
}

Capture::Capture() : impl_(new Impl) {
  std::lock_guard lock(capture_mutex());
  captures().push_back(&impl_->records);
}

Capture::~Capture() {
  {
    std::lock_guard lock(capture_mutex());
    auto& c = captures();
    std::erase(c, &impl_->records);
  }
  delete impl_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(capture_mutex());
  return impl_->records;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(capture_mutex());
  for (const auto& r : impl_->records)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

namespace {
std::string with_count(std::string_view line, std::uint64_t n) {
  std::string out(line);
  if (n > 1) out += " (repeated " + std::to_string(n) + " times)";
  return out;
}
}  // namespace

RepeatFilter::RepeatFilter(std::chrono::steady_clock::duration window) : window_(window) {}

std::vector<std::string> RepeatFilter::admit(std::string_view line, TimePoint now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (any_ && line == last_) {
    if (now - last_written_ < window_) {
      ++held_;
      return out;
    }
    out.push_back(with_count(line, held_ + 1));
  } else {
    if (any_ && held_ > 0) out.push_back(with_count(last_, held_));
    out.emplace_back(line);
    last_ = std::string(line);
    any_ = true;
  }
  held_ = 0;
  last_written_ = now;
  return out;
}

}  // namespace quorvel::log
