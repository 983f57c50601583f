#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

namespace quorvel::files {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writes all of bytes to fd, retrying short writes and EINTR.
bool write_fully(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempHexDigits = 16;

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The first 16 hexadecimal digits of the kernel's id of this boot, read once; none where
// the system does not give one.
std::optional<std::string> read_boot_tag() {
  auto text = read_all("/proc/sys/kernel/random/boot_id");
  if (!text || text->empty()) return std::nullopt;
  const std::string id = text->substr(0, text->find('\n'));
  std::string tag;
  for (char c : id) {
    if (c == '-') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    tag += c;
    if (tag.size() == kTempHexDigits) break;
  }
  if (tag.size() != kTempHexDigits || !is_lower_hex(tag)) return std::nullopt;
  return tag;
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  if (const auto& boot = boot_tag())
    return fmt::format("{}{}-{}-{:016x}", kTempMark, ::getpid(), *boot, rng());
  return fmt::format("{}{}-{:016x}", kTempMark, ::getpid(), rng());
}

// Who wrote a file named as temp_suffix names them: "<pid>-<boot>-<random>", or
// "<pid>-<random>" where the boot is unknown (and in names from before the boot was kept).
struct TempWriter {
  pid_t pid = 0;
  std::optional<std::string> boot;
};

std::optional<TempWriter> temp_file_writer(std::string_view name) {
  const auto mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTempMark.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return std::nullopt;
  TempWriter writer;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    writer.pid = writer.pid * 10 + (c - '0');
  }
  if (writer.pid <= 0) return std::nullopt;
  rest.remove_prefix(dash + 1);
  if (rest.size() == 2 * kTempHexDigits + 1 && rest[kTempHexDigits] == '-') {
    writer.boot = std::string(rest.substr(0, kTempHexDigits));
    if (!is_lower_hex(*writer.boot)) return std::nullopt;
    rest.remove_prefix(kTempHexDigits + 1);
  }
  if (rest.size() != kTempHexDigits || !is_lower_hex(rest)) return std::nullopt;
  return writer;
}

bool process_runs(pid_t pid) {
  // EPERM: it runs, as another user.
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

// True when the file was last changed before this boot began (with a minute's margin for
// a clock set at start-up).
bool modified_before_this_boot(const struct stat& st) {
  timespec up {};
  if (::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return false;
  const std::time_t boot_started = std::time(nullptr) - up.tv_sec;
  return st.st_mtim.tv_sec < boot_started - 60;
}

// A file of a writer that may still rename it: one of this boot whose process runs. The
// process id of a writer of another boot says nothing, since after a restart any process
// may hold that number.
bool writer_may_run(const TempWriter& writer, const struct stat& st) {
  if (writer.boot) {
    if (boot_tag() && *writer.boot != *boot_tag()) return false;
  } else if (modified_before_this_boot(st)) {
    return false;  // a name without a boot tag, last written before this boot began
  }
  return process_runs(writer.pid);
}

}  // namespace

Status ensure_dir(const fs::path& dir, Mode mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // Create parents one by one so each new folder gets the intended permission bits
    // from the start, with no window where a secret folder is world-readable.
    fs::path partial;
    for (const auto& part : dir) {
      partial /= part;
      if (fs::exists(partial, ec)) continue;
      const mode_t bits = mode == Mode::secret ? 0700 : 0755;
      if (::mkdir(partial.c_str(), bits) != 0 && errno != EEXIST)
        return fail(fmt::format("Failed to create folder {}: {}", partial.string(),
                                errno_text(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt::format("Failed to create folder {}: not a folder", dir.string()));
  // Secret folders are read on every key use: the bits are put right only when they are
  // wrong, so a read costs no inode change.
  if (mode == Mode::secret && (st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("Failed to protect folder {}: {}", dir.string(), errno_text(errno)));
  return {};
}

namespace {

// Writes under way, and whether the process is closing: counted so that the end of the
// process waits for them instead of cutting one off between its write and its rename.
struct WriteGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  bool closed = false;
};

WriteGate& write_gate() {
  static WriteGate* gate = new WriteGate();  // never destroyed: writers may run until _Exit
  return *gate;
}

// Holds one place in the gate for the length of a write. Once the gate is closed a new
// writer waits here for the end of the process: what it would write is not started at all.
class WriteTicket {
 public:
  WriteTicket() {
    WriteGate& gate = write_gate();
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return !gate.closed; });
    ++gate.in_flight;
  }
  ~WriteTicket() {
    WriteGate& gate = write_gate();
    std::lock_guard lock(gate.mutex);
    --gate.in_flight;
    gate.changed.notify_all();
  }
  WriteTicket(const WriteTicket&) = delete;
  WriteTicket& operator=(const WriteTicket&) = delete;
};

}  // namespace

bool close_writes_and_wait(std::chrono::milliseconds limit) {
  WriteGate& gate = write_gate();
  std::unique_lock lock(gate.mutex);
  gate.closed = true;
  return gate.changed.wait_for(lock, limit, [&] { return gate.in_flight == 0; });
}

Status write_atomic(const fs::path& path, std::string_view bytes, Mode mode) {
  const WriteTicket ticket;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto s = ensure_dir(dir, mode == Mode::secret ? Mode::secret : Mode::normal); !s) return s;

  const fs::path tmp = temp_path_for(path);
  const mode_t bits = mode == Mode::normal ? 0644 : 0600;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  if (fd < 0)
    return fail(fmt::format("Failed to write {}: {}", path.string(), errno_text(errno)));
  // The umask may have narrowed the bits; secrets must be exactly 0600 either way.
  ::fchmod(fd, bits);
  bool ok = write_fully(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("Failed to write {}: {}", path.string(), errno_text(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("Failed to write {}: {}", path.string(), errno_text(err)));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status append_durable(const fs::path& path, std::string_view bytes, Mode mode) {
  const WriteTicket ticket;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto s = ensure_dir(dir, mode == Mode::secret ? Mode::secret : Mode::normal); !s) return s;
  const mode_t bits = mode == Mode::normal ? 0644 : 0600;
  // O_NONBLOCK: a FIFO planted at the path must fail here, not hang the writer.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, bits);
  if (fd < 0) return fail(fmt::format("Failed to append to {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("Failed to append to {}: not a regular file", path.string()));
  }
  if (mode != Mode::normal) ::fchmod(fd, bits);
  bool ok = true;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') ok = write_fully(fd, "\n");
  }
  ok = ok && write_fully(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return fail(fmt::format("Failed to append to {}: {}", path.string(), errno_text(err)));
  if (st.st_size == 0) {
    // A new file: make its name durable too.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Result<std::string> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to read {}: {}", path.string(), errno_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(fmt::format("Failed to read {}: {}", path.string(), errno_text(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

const std::optional<std::string>& boot_tag() {
  static const std::optional<std::string> tag = read_boot_tag();
  return tag;
}

fs::path temp_path_for(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return dir / (target.filename().string() + temp_suffix());
}

std::vector<fs::path> remove_stale_temp_files(const fs::path& dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const auto writer = temp_file_writer(path.filename().string());
    if (!writer) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (writer_may_run(*writer, st)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

std::string utc_stamp_for_filename() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<fs::path> move_aside_corrupt(const fs::path& path) {
  fs::path target = path;
  target += ".corrupt-" + utc_stamp_for_filename();
  // Two failures within one second must not overwrite the first copy.
  for (int i = 1; fs::exists(target); ++i) {
    target = path;
    target += fmt::format(".corrupt-{}-{}", utc_stamp_for_filename(), i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0)
    return fail(fmt::format("Failed to move {} aside: {}", path.string(), errno_text(errno)));
  return target;
}

LockFile::LockFile(const std::filesystem::path& lock_path, bool follow_links) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  fd_ = ::open(lock_path.c_str(), flags, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace quorvel::files
