// The balance history: the append rule, its file (atomic writes, points of the last day, a
// torn or unreadable file moved aside), and the drawdown and profit wave detectors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/files.hpp"
#include "base/log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "trading_engine/balance_history.hpp"

namespace quorvel::trading_engine {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(BalanceHistory, AppendRule) {
  struct Case {
    const char* name;
    BalanceHistory before;
    std::int64_t at;
    double balance;
    bool added;
  } cases[] = {
      {"first point", {}, kNow, 100, true},
      {"balance of exactly 1", {}, kNow, 1.0, false},
      {"24,999 ms after the newest", {{kNow, 100, 0}}, kNow + 24'999, 100, false},
      {"25,000 ms after the newest", {{kNow, 100, 0}}, kNow + 25'000, 100, true},
      {"a fall to 34.9 % of 100", {{kNow, 100, 0}}, kNow + 30'000, 34.9, false},
      {"a fall to 35 % of 100", {{kNow, 100, 0}}, kNow + 30'000, 35.0, true},
      {"any fall from below 50", {{kNow, 40, 0}}, kNow + 30'000, 1.5, true},
      {"not a number", {}, kNow, std::nan(""), false},
  };
  for (auto& c : cases) {
    BalanceHistory h = c.before;
    EXPECT_EQ(append_balance_point(h, c.at, c.balance, 7), c.added) << c.name;
    EXPECT_EQ(h.size(), c.before.size() + (c.added ? 1 : 0)) << c.name;
    if (c.added) {
      EXPECT_EQ(h.back(), (BalancePoint{c.at, c.balance, 7})) << c.name;
    }
  }

  BalanceHistory full;
  for (std::int64_t i = 0; i < 2880; ++i) full.push_back(BalancePoint{kNow + i * 25'000, 100, 0});
  ASSERT_TRUE(append_balance_point(full, kNow + 2880 * 25'000, 100, 0));
  EXPECT_EQ(full.size(), 2880u);
  EXPECT_EQ(full.front().time_ms, kNow + 25'000);  // the oldest went
}

class BalanceHistoryFile : public ::testing::Test {
 protected:
  BalanceHistoryFile() { env_.set("XDG_DATA_HOME", (dir_ / "share").string()).set("HOME", (dir_ / "home").string()); }
  fs::path path(bool paper = false) const {
    return dir_.path() / "share" / "QUORVEL" / balance_history_file_name("U1", paper);
  }
  void write(const std::string& text, bool paper = false) {
    fs::create_directories(path(paper).parent_path());
    ASSERT_TRUE(files::write_atomic(path(paper), text));
  }
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    if (!fs::exists(path().parent_path())) return out;
    for (const auto& e : fs::directory_iterator(path().parent_path()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(BalanceHistoryFile, SavedAndLoadedPerUserAndMode) {
  BalanceHistory h{{kNow - 60'000, 1000.5, -12.25}, {kNow - 30'000, 999.75, 0}};
  ASSERT_TRUE(save_balance_history("U1", h, false));
  ASSERT_TRUE(save_balance_history("U1", BalanceHistory{{kNow, 50, 1}}, true));
  EXPECT_EQ(*files::read_all(path()), "[[1699999940000,1000.5,-12.25],[1699999970000,999.75,0.0]]");
  EXPECT_EQ(load_balance_history("U1", false, kNow), h);
  EXPECT_EQ(load_balance_history("U1", true, kNow), (BalanceHistory{{kNow, 50, 1}}));
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // An empty user id writes and reads nothing; the user text never leaves the folder.
  EXPECT_TRUE(save_balance_history("", h, false));
  EXPECT_TRUE(load_balance_history("", false, kNow).empty());
  EXPECT_EQ(balance_history_file_name("../x/U1", true), "balance_history_paper_xU1.json");
}

TEST_F(BalanceHistoryFile, LoadKeepsTheLastDayAndDropsBadPoints) {
  write("[[" + std::to_string(kNow - 86'400'001) + ",500,1],"  // older than 24 h
        "[" + std::to_string(kNow - 86'400'000) + ",500,1],"   // exactly 24 h
        "[" + std::to_string(kNow - 1000) + ",1.0,1],"          // balance of 1
        "[" + std::to_string(kNow - 900) + ",700],"             // old two-element point
        "[" + std::to_string(kNow - 800) + ",null,5],"          // no balance
        "[" + std::to_string(kNow - 700) + ",600,null],"        // no net position
        "[1.7e12,600,1],"                                       // not an integer time
        "\"x\",[5],"
        "[" + std::to_string(kNow - 600) + ",650,-3.5]]");
  ::testing::internal::CaptureStdout();
  const BalanceHistory h = load_balance_history("U1", false, kNow);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(h, (BalanceHistory{{kNow - 86'400'000, 500, 1}, {kNow - 900, 700, 0}, {kNow - 700, 600, 0},
                               {kNow - 600, 650, -3.5}}));
  EXPECT_EQ(printed, "💾 [BalanceHistory] Loaded 4 points (paper=false, with TNP) from local disk cache (" +
                         path().string() + ")\n");
}

TEST_F(BalanceHistoryFile, NonFiniteNumbersAreWrittenAsNull) {
  const BalanceHistory h{{kNow, std::numeric_limits<double>::infinity(), std::nan("")}, {kNow + 25'000, 800, 2}};
  ASSERT_TRUE(save_balance_history("U1", h, false));
  EXPECT_EQ(*files::read_all(path()), "[[1700000000000,null,null],[1700000025000,800.0,2.0]]");
  EXPECT_EQ(load_balance_history("U1", false, kNow), (BalanceHistory{{kNow + 25'000, 800, 2}}));
}

TEST_F(BalanceHistoryFile, ATornOrForeignFileIsMovedAsideNotTakenForAnEmptyHistory) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"torn", "[[1700000000000,500,1],[1700000"},
      {"object root", "{\"points\":[]}"},
      {"not JSON", "balance"},
      {"nested too deeply", std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& c : cases) {
    for (const auto& p : set_aside()) fs::remove(p);
    write(c.text);
    log::Capture capture;
    EXPECT_TRUE(load_balance_history("U1", false, kNow).empty()) << c.name;
    EXPECT_FALSE(fs::exists(path())) << c.name;
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(*files::read_all(aside[0]), c.text) << c.name;
    bool warned = false;
    for (const auto& r : capture.records()) warned = warned || r.level == log::Level::warn;
    EXPECT_TRUE(warned) << c.name;
  }
}

// Sets or clears the immutable attribute of a folder: nothing in it can be renamed then, not
// even by root. False where the file system or the process cannot do it.
bool set_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(BalanceHistoryFile, AFileThatCannotBeMovedAsideIsNeverWrittenOver) {
  write("[[1700000000000,500,1],[17");
  const fs::path folder = path().parent_path();
  if (!set_immutable(folder, true)) GTEST_SKIP() << "the file system cannot make a folder immutable here";
  const BalanceHistory loaded = load_balance_history("U1", false, kNow);
  ASSERT_TRUE(set_immutable(folder, false));
  EXPECT_TRUE(loaded.empty());
  Status saved = save_balance_history("U1", BalanceHistory{{kNow, 800, 0}}, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Balance history not saved: an unreadable file is kept at " + path().string());
  EXPECT_EQ(*files::read_all(path()), "[[1700000000000,500,1],[17");
}

// A history of points 25 s apart ending at kNow: balances from `balances`, the net position 0
// unless given.
BalanceHistory spaced(const std::vector<double>& balances, const std::vector<double>& tnps = {}) {
  BalanceHistory h;
  const auto n = static_cast<std::int64_t>(balances.size());
  for (std::int64_t i = 0; i < n; ++i)
    h.push_back(BalancePoint{kNow - (n - 1 - i) * 25'000, balances[static_cast<std::size_t>(i)],
                             tnps.empty() ? 0.0 : tnps[static_cast<std::size_t>(i)]});
  return h;
}

TEST(WaveDetectors, DrawdownWindowZeroAtNeutralScales) {
  struct Case {
    const char* name;
    BalanceHistory h;
    double balance, tnp;
    std::int64_t now;
    bool found;
  } cases[] = {
      {"two points", spaced({1000, 1000}), 980, 0, kNow, false},
      {"newest point 60,001 ms old", spaced({1000, 1000, 1000}), 980, 2500, kNow + 60'001, false},
      {"drop at the threshold, exposure 1", spaced({1000, 1000, 1000}, {992.5, 992.5, 992.5}), 992.5, 992.5, kNow,
       false},
      {"drop at the threshold, exposure 2", spaced({1000, 1000, 1000}, {1985, 1985, 1985}), 992.5, 1985, kNow, true},
      {"drop below the threshold", spaced({1000, 1000, 1000}), 992.6, 5000, kNow, false},
      {"drop beyond 1.85 x the threshold", spaced({1000, 1000, 1000}), 986.0, 0, kNow, true},
      {"drop just short of 1.85 x the threshold", spaced({1000, 1000, 1000}), 986.2, 0, kNow, false},
      {"net position surge of 18 %", spaced({1000, 1000, 1000}, {0, 0, 0}), 992.5, 180, kNow, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_drawdown_wave(c.balance, c.tnp, c.h, c.now, 5, 5).has_value(), c.found) << c.name;

  const auto wave = detect_drawdown_wave(992.5, 1985, spaced({1000, 1000, 1000}, {1985, 1985, 1985}), kNow, 5, 5);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->window, 0u);
  EXPECT_DOUBLE_EQ(wave->severity, 0.93);
  EXPECT_DOUBLE_EQ(wave->trim_fraction, 0.0744);
  EXPECT_DOUBLE_EQ(wave->extra_margin, 0.00744);
  EXPECT_EQ(wave->cooldown_secs, 150);
  EXPECT_EQ(wave->total_net_position, 1985);
}

TEST(WaveDetectors, ScalesMoveTheDrawdownThresholdAndTheShieldsStrength) {
  // A later shield (timing 9) sees a 0.4 % drop that the neutral one ignores, waits less and,
  // stronger (power 9), trims more.
  const BalanceHistory h = spaced({1000, 1000, 1000});
  EXPECT_FALSE(detect_drawdown_wave(995.5, 1991, h, kNow, 5, 5));
  const auto early = detect_drawdown_wave(995.5, 1991, h, kNow, 9, 9);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->cooldown_secs, 75);
  const auto neutral = detect_drawdown_wave(980, 0, h, kNow, 5, 5);
  const auto strong = detect_drawdown_wave(980, 0, h, kNow, 5, 9);
  ASSERT_TRUE(neutral && strong);
  EXPECT_GT(strong->trim_fraction, neutral->trim_fraction);
  EXPECT_GT(strong->extra_margin, neutral->extra_margin);
}

TEST(WaveDetectors, AGapDisqualifiesTheWindowsThatSpanIt) {
  // The newest three points lie 5 s apart, too close for window 0; window 1 (four points
  // back) looks 60 s back unless a gap of more than 75 s lies inside it.
  auto history = [](std::int64_t gap_ms) {
    BalanceHistory h;
    const std::int64_t t3 = kNow - 10'000 - gap_ms;
    h.push_back(BalancePoint{t3 - 25'000, 1000, 0});  // window 1 starts here
    h.push_back(BalancePoint{t3, 1000, 0});
    h.push_back(BalancePoint{kNow - 10'000, 1000, 0});
    h.push_back(BalancePoint{kNow - 5'000, 1000, 0});
    h.push_back(BalancePoint{kNow, 1000, 0});
    return h;
  };
  const auto wave = detect_drawdown_wave(970, 0, history(25'000), kNow, 5, 5);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->window, 1u);
  EXPECT_FALSE(detect_drawdown_wave(970, 0, history(75'001), kNow, 5, 5));
  EXPECT_TRUE(detect_drawdown_wave(970, 0, history(75'000), kNow, 5, 5));
}

TEST(WaveDetectors, ProfitWaveByTimingScaleAndBaseline) {
  const BalanceHistory h = spaced({1000, 1000, 1000});
  struct Case {
    double balance;
    double tp_timing;
    std::optional<double> baseline;
    bool found;
  } cases[] = {
      {1004.51, 5, std::nullopt, true},  {1004.49, 5, std::nullopt, false}, {1002.48, 9, std::nullopt, true},
      {1002.47, 9, std::nullopt, false}, {1006.53, 1, std::nullopt, true},  {1006.52, 1, std::nullopt, false},
      {1004.51, 5, 1003.0, false},       // a baseline above the start hides the gain
      {1004.51, 5, 900.0, true},         // a lower one does not lower the reference
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_profit_wave(c.balance, h, c.baseline, kNow, c.tp_timing).has_value(), c.found)
        << c.balance << " " << c.tp_timing;
  const auto wave = detect_profit_wave(1010, h, std::nullopt, kNow, 5);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->start_balance, 1000);
  EXPECT_DOUBLE_EQ(wave->gain, 0.01);
  EXPECT_EQ(wave->points_back, 2u);
  EXPECT_EQ(wave->span_secs, 50);
  EXPECT_EQ(wave->window, 0u);
}

}  // namespace
}  // namespace quorvel::trading_engine
