#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process_limits.hpp"
#include "base/result.hpp"
#include "base/text_cut.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {
using testing::TempDir;

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("Invalid value: must be positive");
  return v;
}

TEST(Result, ValueAndError) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid value: must be positive");
  Result<std::string> passed = bad.take_error();
  EXPECT_EQ(passed.error(), "Invalid value: must be positive");
  Status s = fail("x: y");
  EXPECT_EQ(s.error(), "x: y");
  EXPECT_TRUE(Status{});
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, WriteAtomicReplacesWholeAndLeavesNoTemp) {
  TempDir dir;
  auto target = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(files::write_atomic(target, "first"));
  ASSERT_TRUE(files::write_atomic(target, "second, longer"));
  EXPECT_EQ(*files::read_all(target), "second, longer");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(Files, SecretModeIs0600In0700Folder) {
  TempDir dir;
  auto folder = dir / "quorvel_config";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ::chmod(folder.c_str(), 0755);
  auto target = folder / "core_ipc.key";
  ASSERT_TRUE(files::write_atomic(target, "k", files::Mode::secret));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  auto nested = dir / "x" / "y" / "secret";
  ASSERT_TRUE(files::write_atomic(nested, "k", files::Mode::secret));
  EXPECT_EQ(mode_of(dir / "x"), 0700u);
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0700u);
}

// Secret folders are looked at on every key read: wrong bits are put right, a folder that is
// already private is not touched (its inode change time stays), and a file in the folder's
// place is refused.
TEST(Files, EnsureSecretDirFixesWrongBitsAndLeavesAPrivateFolderUntouched) {
  TempDir dir;
  struct Case {
    mode_t start;
    bool touched;
  };
  for (const Case& c : {Case{0755, true}, Case{0711, true}, Case{0700, false}}) {
    SCOPED_TRACE(c.start);
    const auto folder = dir / ("folder_" + std::to_string(c.start));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), c.start), 0);
    struct stat before{};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    // Enough for a change to show in the change time on any file system clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(files::ensure_dir(folder, files::Mode::secret));
    struct stat after{};
    ASSERT_EQ(::stat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0700u);
    const bool changed = after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
    EXPECT_EQ(changed, c.touched);
  }
  std::ofstream(dir / "plain") << "x";
  auto refused = files::ensure_dir(dir / "plain", files::Mode::secret);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a folder"), std::string::npos) << refused.error();
}

// The malloc arena cap goes to the programs a program starts (the desktop program's web
// processes) through the environment; a count the environment already names is kept. Run in
// child processes: the cap is the whole process's.
TEST(ProcessLimits, MallocArenaCapReachesChildrenAndAGivenCountIsKept) {
  struct Case {
    const char* given;  // MALLOC_ARENA_MAX before the call; nullptr: unset
    int cap;
    const char* seen_by_children;
  };
  const std::string expected_default = std::to_string(base::kMallocArenas);
  const Case cases[] = {
      {nullptr, base::kMallocArenas, expected_default.c_str()},
      {"", base::kMallocArenas, expected_default.c_str()},
      {"7", 7, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(unset)");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (c.given) ::setenv("MALLOC_ARENA_MAX", c.given, 1);
      else ::unsetenv("MALLOC_ARENA_MAX");
      const int cap = base::limit_malloc_arenas();
      const char* now = std::getenv("MALLOC_ARENA_MAX");
      const bool ok = cap == c.cap && now && std::string(now) == c.seen_by_children;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(Files, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  auto target = dir / "f";
  const std::string a(100000, 'a'), b(150000, 'b');
  std::atomic<bool> stop{false};
  std::thread wa([&] { while (!stop) (void)files::write_atomic(target, a); });
  std::thread wb([&] { while (!stop) (void)files::write_atomic(target, b); });
  for (int i = 0; i < 200; ++i) {
    auto r = files::read_all(target);
    if (r) {
      EXPECT_TRUE(*r == a || *r == b);
    }
  }
  stop = true;
  wa.join();
  wb.join();
}

TEST(Files, ErrorsNameThePath) {
  TempDir dir;
  auto r = files::read_all(dir / "missing.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing.json"), std::string::npos);
  std::ofstream(dir / "plainfile") << "x";
  auto w = files::write_atomic(dir / "plainfile" / "child", "x");
  ASSERT_FALSE(w);
}

TEST(Files, MoveAsideCorruptKeepsEveryCopy) {
  TempDir dir;
  auto target = dir / "paper_trading_state_u1.json";
  std::ofstream(target) << "{broken";
  auto first = files::move_aside_corrupt(target);
  ASSERT_TRUE(first);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_NE(first->filename().string().find("paper_trading_state_u1.json.corrupt-"), std::string::npos);
  std::ofstream(target) << "{broken again";
  auto second = files::move_aside_corrupt(target);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*files::read_all(*first), "{broken");
}

// A process id that no longer runs: a child that has ended and been reaped.
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(Files, StaleTempFilesOfEndedWritersAreRemovedAndNothingElse) {
  TempDir dir;
  namespace fs = std::filesystem;
  // A real leftover: an ended process named it as the atomic writer does and died before
  // the rename.
  std::string crashed;
  {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      const std::string name = files::temp_path_for(dir / "auth_token.enc").filename().string();
      std::ofstream(dir / name) << "MK_V2:key material";
      ssize_t n = ::write(pipe_fds[1], name.data(), name.size());
      ::_exit(n > 0 ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    char buf[256];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    crashed.assign(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(crashed.starts_with("auth_token.enc.tmp-")) << crashed;

  const std::string dead = std::to_string(ended_process());
  const std::string self = std::to_string(::getpid());
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {crashed, true},
      {".master_key.tmp-" + dead + "-" + hex, true},
      {"user_active_assets_USR1.json.tmp-" + dead + "-" + hex, true},
      {"state.json.tmp-" + self + "-" + hex, false},  // this process may still rename it
      {"state.json.tmp-1-" + hex, false},             // a running process
      {"state.json.tmp-" + dead + "-0123456789ABCDEF", false},
      {"state.json.tmp-" + dead + "-0123", false},
      {"state.json.tmp-" + dead + "-" + hex + ".bak", false},
      {"state.json.tmp--" + hex, false},
      {"state.json.tmp-0-" + hex, false},
      {"state.json.tmp-1234567890-" + hex, false},
      {".tmp-" + dead + "-" + hex, false},
      {"state.json", false},
      {"notes.tmp", false},
  };
  for (const auto& c : cases) std::ofstream(dir / c.name) << "x";
  // Only regular files: not a folder or a link of the same form.
  fs::create_directory(dir / ("folder.tmp-" + dead + "-" + hex));
  fs::create_symlink(dir / "state.json", dir / ("link.tmp-" + dead + "-" + hex));
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / ("deep.tmp-" + dead + "-" + hex)) << "x";

  auto removed = files::remove_stale_temp_files(dir.path());

  std::vector<fs::path> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    if (c.removed) expected.push_back(dir / c.name);
  }
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::is_directory(dir / ("folder.tmp-" + dead + "-" + hex)));
  EXPECT_TRUE(fs::is_symlink(dir / ("link.tmp-" + dead + "-" + hex)));
  EXPECT_TRUE(fs::exists(dir / "sub" / ("deep.tmp-" + dead + "-" + hex)));
  EXPECT_TRUE(files::remove_stale_temp_files(dir / "missing").empty());
}

TEST(Files, TempNamesCarryTheBootAndLeftoversOfAnotherBootAreRemoved) {
  // After a restart any process may hold a crashed writer's number: the boot decides first.
  TempDir dir;
  namespace fs = std::filesystem;
  const auto& boot = files::boot_tag();
  if (!boot) GTEST_SKIP() << "this system gives no boot id";
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(ended_process());
  const std::string hex = "0123456789abcdef";
  std::string other = *boot;
  other[0] = other[0] == '0' ? '1' : '0';

  const std::string named = files::temp_path_for(dir / "state.json").filename().string();
  EXPECT_TRUE(named.starts_with("state.json.tmp-" + self + "-" + *boot + "-")) << named;

  struct Case {
    std::string name;
    bool written_before_boot;
    bool removed;
  } cases[] = {
      {"a.json.tmp-" + self + "-" + *boot + "-" + hex, false, false},  // this process, this boot
      {"b.json.tmp-1-" + *boot + "-" + hex, false, false},             // running, this boot
      {"c.json.tmp-" + dead + "-" + *boot + "-" + hex, false, true},   // ended, this boot
      {"d.json.tmp-1-" + other + "-" + hex, false, true},              // number in use, other boot
      {"e.json.tmp-" + self + "-" + other + "-" + hex, false, true},   // even this process's number
      {"f.json.tmp-1-" + hex, false, false},  // no boot tag, number in use, written this boot
      {"g.json.tmp-1-" + hex, true, true},    // no boot tag, written before this boot began
      {"h.json.tmp-1-" + boot->substr(0, 15) + "-" + hex, false, false},  // not our form
      {"i.json.tmp-1-" + std::string(16, 'F') + "-" + hex, false, false},               // not our form
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "x";
    if (c.written_before_boot)
      fs::last_write_time(dir / c.name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
  }

  auto removed = files::remove_stale_temp_files(dir.path());

  std::vector<fs::path> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    if (c.removed) expected.push_back(dir / c.name);
  }
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
}

TEST(Log, CaptureSeesTargetAndLevel) {
  log::Capture cap;
  log::warn("quorvel_lib::binance", "[Binance] weight {} of {}", 2300, 2400);
  log::set_max_level(log::Level::info);
  log::debug("quorvel_core", "hidden");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::warn);
  EXPECT_EQ(recs[0].target, "quorvel_lib::binance");
  EXPECT_EQ(recs[0].message, "[Binance] weight 2300 of 2400");
}

TEST(Log, OutsideTextIsEscapedForOneLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain symbol", "BTCUSDT", "BTCUSDT"},
      {"line break", "BTC\nUSDT", "BTC\\nUSDT"},
      {"forged log line", "X\r\n2026-12-17T10:00:00.000Z INFO  quorvel_core: ok",
       "X\\r\\n2026-12-17T10:00:00.000Z INFO  quorvel_core: ok"},
      {"tab", "a\tb", "a\\tb"},
      {"the escape character itself", "C:\\x41\\n", "C:\\\\x41\\\\n"},
      {"terminal escape code", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"unicode and emoji kept", "şifre ✓ 🤖 Ğ", "şifre ✓ 🤖 Ğ"},
      {"bytes that are not utf-8", "a\xff\xc3(", "a\\xff\\xc3("},
      {"truncated sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"c1 control", "a\xc2\x9b" "31m", "a\\u009b31m"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"right-to-left override", "a\xe2\x80\xae" "b", "a\\u202eb"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape_for_log(c.text), c.escaped) << c.name;
}

TEST(Log, ALineStillCarryingAControlCharacterIsEscapedWhole) {
  // The last guard for outside text that reached a line without escape_for_log.
  log::Capture cap;
  log::warn("quorvel_core", "order {} at C:\\data", "A\nB");
  log::warn("quorvel_core", "kept as written: {}", log::escape_for_log("C:\\data\n"));
  log::info("quorvel_core", "no control here: C:\\data");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "order A\\nB at C:\\\\data");
  EXPECT_EQ(recs[1].message, "kept as written: C:\\\\data\\n");
  EXPECT_EQ(recs[2].message, "no control here: C:\\data");
}

TEST(TextCut, ALongTextKeepsItsEndsAndSaysHowMuchWentMissing) {
  const std::string mark_start = " …[";
  struct Case {
    const char* name;
    std::string text;
    std::size_t ends;
    std::string cut;
  } cases[] = {
      {"short", "abc", 4, "abc"},
      {"within the ends and the marker's room", std::string(56, 'x'), 4, std::string(56, 'x')},
      {"long", std::string(10, 'a') + std::string(100, 'm') + std::string(10, 'z'), 10,
       std::string(10, 'a') + " …[100 bytes left out]… " + std::string(10, 'z')},
      // Never inside a character: "ş" is two bytes, "🤖" four.
      {"characters kept whole", "aaş" + std::string(100, 'm') + "🤖zz", 3, "aa …[106 bytes left out]… zz"},
      {"default ends: 4 KiB", std::string(4096, 'h') + std::string(2'000'000, 'm') + std::string(4096, 't'), 4096,
       std::string(4096, 'h') + " …[2000000 bytes left out]… " + std::string(4096, 't')},
  };
  for (const Case& c : cases) EXPECT_EQ(text_cut::cut_middle(c.text, c.ends), c.cut) << c.name;
  EXPECT_EQ(text_cut::cut_middle(std::string(9000, 'q')), std::string(4096, 'q') + " …[808 bytes left out]… " +
                                                               std::string(4096, 'q'));
}

TEST(Log, OutsideTextAndWholeLinesKeepOnlyTheirEnds) {
  // An echo of 2 MB: its first and last 4 KiB, escaped.
  const std::string huge = "\n" + std::string(2'000'000, 'S') + "\n";
  const std::string echo = log::escape_for_log(huge);
  EXPECT_LT(echo.size(), 8'300u);
  EXPECT_EQ(echo.rfind("\\n" + std::string(100, 'S'), 0), 0u);
  EXPECT_TRUE(echo.ends_with(std::string(100, 'S') + "\\n"));
  EXPECT_NE(echo.find(" bytes left out]… "), std::string::npos);
  // A whole line over 32 KiB that reached the log unescaped: its first and last 16 KiB.
  log::Capture cap;
  log::warn("quorvel_core", "order {} refused", std::string(100'000, 'A'));
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_LT(recs[0].message.size(), 33'000u);
  EXPECT_EQ(recs[0].message.rfind("order AAAA", 0), 0u);
  EXPECT_TRUE(recs[0].message.ends_with("AAAA refused"));
}

}  // namespace
}  // namespace quorvel
