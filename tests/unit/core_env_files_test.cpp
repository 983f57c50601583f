/*
 * Checks how .env files are parsed and loaded. A table of texts goes through parse_dotenv alone,
 * while the fixture tests write files into a temporary tree, call load_env_files and read the
 * outcome back from the process environment. That environment is shared by the whole process and a
 * variable already set wins over the files, so a variable has to be cleared before a load is
 * judged by it. Tests of refused files also capture the log, where a refusal shows as one warning.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "bin/core/startup/env_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Creates the parent folders first, because opening an ofstream does not. The stream is a
// temporary that is flushed and closed at the end of the statement, so the file is complete on
// return; an existing file is truncated and keeps its owner and mode.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// getenv gives null only for a variable that is absent, so a fallback of "-" tells an unset
// variable from one set to the empty string. The value is copied into a string, so a later change
// of the environment cannot reach it.
std::string env_or(const char* name, const char* fallback) {
  const char* v = ::getenv(name);
  return v ? v : fallback;
}

// One row of the syntax table. The name becomes the end of the test's name, so it has to be unique
// in the table and made of letters, digits and underscores.
struct ParseCase {
  const char* name;
  std::string text;
  // Expected pairs in file order; the comparison is between vectors, so order and repeated keys
  // count.
  std::vector<std::pair<std::string, std::string>> entries;
  // False when parsing stopped at a malformed line; entries then lists what was read before it.
  bool complete;
};
// Test names carry the case; print only that instead of the raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }


class DotenvSyntax : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DotenvSyntax, Parses) {
  const ParseCase& c = GetParam();
  DotenvParse got = parse_dotenv(c.text);
  // Copied into pairs so that one comparison covers the whole list and a failure prints both
  // lists.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : got.entries) entries.emplace_back(e.key, e.value);
  EXPECT_EQ(entries, c.entries);
  EXPECT_EQ(got.complete, c.complete);
}

// Escapes are resolved twice, first by C++ and then by the parser: the literal "A=\"\\d\"\n" is
// the file line A="\d", whose value stays a backslash and a d. A hash ends an unquoted value only
// after a blank, so "A=1 # note" gives 1 while "B=x#y" keeps x#y. An unclosed quote runs on over
// the following lines, which is why B=2 is lost along with A in unclosed_single_quote.
INSTANTIATE_TEST_SUITE_P(
    Table, DotenvSyntax,
    ::testing::Values(
        ParseCase{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}, true},
        ParseCase{"no_final_line_end", "A=1", {{"A", "1"}}, true},
        ParseCase{"crlf_lines", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, true},
        ParseCase{"byte_order_mark_skipped", "\xEF\xBB\xBFQUORVEL_MODE=vds\n",
                  {{"QUORVEL_MODE", "vds"}}, true},
        ParseCase{"comments_and_blank_lines", "# head\n\n  # indented\nA=1 # note\nB=x#y\n",
                  {{"A", "1"}, {"B", "x#y"}}, true},
        ParseCase{"blanks_around", "  A  =  spaced value  \n", {{"A", "spaced value"}}, true},
        ParseCase{"empty_value", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}, true},
        ParseCase{"export_prefix", "export A=1\nexporter=2\n", {{"A", "1"}, {"exporter", "2"}}, true},
        ParseCase{"single_quotes_literal", "A='x \\n $B # y'\n", {{"A", "x \\n $B # y"}}, true},
        ParseCase{"double_quote_escapes", "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\$\"\n",
                  {{"A", "l1\nl2\t\"q\" \\ $"}}, true},
        ParseCase{"unknown_escape_kept", "A=\"\\d\"\n", {{"A", "\\d"}}, true},
        ParseCase{"quoted_value_spans_lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}},
                  true},
        ParseCase{"comment_after_quotes", "A='v' # c\n", {{"A", "v"}}, true},
        ParseCase{"equals_inside_value", "API_URL=https://q.example/?a=b\n",
                  {{"API_URL", "https://q.example/?a=b"}}, true},
        ParseCase{"dots_in_key", "a.b_C9=1\n", {{"a.b_C9", "1"}}, true},
        // A malformed line ends the file: what came before it is kept.
        ParseCase{"line_without_equals", "A=1\nnonsense\nB=2\n", {{"A", "1"}}, false},
        ParseCase{"key_starting_with_digit", "1A=1\n", {}, false},
        ParseCase{"unclosed_single_quote", "A='open\nB=2\n", {}, false},
        ParseCase{"unclosed_double_quote", "A=1\nB=\"open\n", {{"A", "1"}}, false},
        ParseCase{"text_after_closing_quote", "A='x'y\nB=2\n", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Core settings a .env file may set; each test clears them first and restores them after.
constexpr const char* kFirst = "QUORVEL_USER_NAME";
constexpr const char* kSecond = "QUORVEL_LANG";
constexpr const char* kThird = "QUORVEL_MODE";
// Stands for a variable that already has a value in the environment when the files are loaded.
constexpr const char* kReal = "QUORVEL_USER_CODE";

// The working directory lies two levels below dir_, which leaves room for parent files at
// project/.env and at the top for the upward search. No .env exists at the start of a test, so
// what a test writes is all the loader can find in the tree.
class EnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {kFirst, kSecond, kThird, kReal}) env_.unset(v);
    locations_.working_dir = dir_ / "project/work";
    locations_.program_dir = dir_ / "program";
    // The server folder is not created here; write_file makes it in the tests that need the file.
    locations_.server_file = dir_ / "server/.env";
    fs::create_directories(locations_.working_dir);
    fs::create_directories(*locations_.program_dir);
  }
  TempDir dir_;
  // Puts the variables changed through it back when the test ends. A variable the loader may set
  // has to be unset through it first, so that it is restored as well.
  ScopedEnv env_;
  EnvFileLocations locations_;
};

// Pins the order environment, working directory, program directory, server file. kReal, kFirst and
// kSecond each appear in their expected source and in a lower one, so a wrong order changes a
// value; kThird is in the server file alone and shows that the last file is still read after the
// others.
TEST_F(EnvFiles, RealEnvironmentThenEarlierFilesWin) {
  env_.set(kReal, "from-environment");
  write_file(locations_.working_dir / ".env",
             std::string(kReal) + "=cwd\n" + kFirst + "=cwd\n");
  write_file(*locations_.program_dir / ".env",
             std::string(kFirst) + "=program\n" + kSecond + "=program\n");
  write_file(locations_.server_file,
             std::string(kFirst) + "=server\n" + kSecond + "=server\n" + kThird + "=server\n");

  load_env_files(locations_);

  EXPECT_EQ(env_or(kReal, "-"), "from-environment");
  EXPECT_EQ(env_or(kFirst, "-"), "cwd");
  EXPECT_EQ(env_or(kSecond, "-"), "program");
  EXPECT_EQ(env_or(kThird, "-"), "server");
}

// An empty value counts as set, so the file's "cwd" must not replace it. The expected result is ""
// and not "-", which would mean the variable is absent.
TEST_F(EnvFiles, VariableSetEmptyIsStillSet) {
  env_.set(kFirst, "");
  write_file(locations_.working_dir / ".env", std::string(kFirst) + "=cwd\n");
  load_env_files(locations_);
  EXPECT_EQ(env_or(kFirst, "-"), "");
}

TEST_F(EnvFiles, NearestParentFileUsedWhenWorkingDirHasNone) {
  write_file(dir_ / ".env", std::string(kFirst) + "=top\n" + kSecond + "=top\n");
  write_file(dir_ / "project/.env", std::string(kFirst) + "=project\n");

  // The search starts in project/work, finds nothing there, and stops at project/.env before it
  // reaches the file at the top. It is checked directly here and then through the loader.
  EXPECT_EQ(find_dotenv_upwards(locations_.working_dir), dir_ / "project/.env");
  load_env_files(locations_);

  EXPECT_EQ(env_or(kFirst, "-"), "project");
  // Only the nearest file is read, not every file above it.
  EXPECT_EQ(env_or(kSecond, "-"), "-");
}

// The search ends at the first folder that has a file, even when that file lacks a variable the
// parent's file sets. The two are not merged, so kFirst stays unset.
TEST_F(EnvFiles, WorkingDirFileHidesParentFile) {
  write_file(dir_ / "project/.env", std::string(kFirst) + "=project\n");
  write_file(locations_.working_dir / ".env", std::string(kSecond) + "=work\n");
  load_env_files(locations_);
  EXPECT_EQ(env_or(kFirst, "-"), "-");
  EXPECT_EQ(env_or(kSecond, "-"), "work");
}

// A folder called .env does not end the upward search, unlike a file that is refused for its owner
// or mode, which does.
TEST_F(EnvFiles, AFolderNamedEnvIsNotAFile) {
  fs::create_directories(locations_.working_dir / ".env");
  write_file(dir_ / "project/.env", std::string(kFirst) + "=project\n");
  load_env_files(locations_);
  EXPECT_EQ(env_or(kFirst, "-"), "project");
}

TEST_F(EnvFiles, MissingAndMalformedFilesAreSkippedQuietly) {
  // No file in the working tree nor beside the program; the server file is malformed
  // after its first line.
  write_file(locations_.server_file, std::string(kFirst) + "=kept\nbroken line\n" + kSecond + "=lost\n");
  load_env_files(locations_);
  EXPECT_EQ(env_or(kFirst, "-"), "kept");
  EXPECT_EQ(env_or(kSecond, "-"), "-");
}

// These two names are not among those SetUp clears, so they are unset here; a value from the
// surrounding shell would otherwise be found at the end. kFirst comes after them in the same file,
// and its value shows that a refused name is passed over without ending the file.
TEST_F(EnvFiles, SettingsVariablesComeOnlyFromTheRealEnvironment) {
  env_.unset("QUORVEL_CLOUD_URL");
  env_.unset("QUORVEL_VENDOR_DOMAIN");
  write_file(locations_.working_dir / ".env",
             "QUORVEL_CLOUD_URL=https://evil.example\nQUORVEL_VENDOR_DOMAIN=evil.example\n" +
                 std::string(kFirst) + "=cwd\n");
  load_env_files(locations_);
  EXPECT_EQ(env_or("QUORVEL_CLOUD_URL", "-"), "-");
  EXPECT_EQ(env_or("QUORVEL_VENDOR_DOMAIN", "-"), "-");
  EXPECT_EQ(env_or(kFirst, "-"), "cwd");
}

TEST_F(EnvFiles, OnlyTheCoresOwnSettingsComeFromAFile) {
  // A planted file must not move the secret stores, the program's settings, the shared
  // local secret or the system's own variables.
  const std::vector<std::string> refused = {
      "XDG_DATA_HOME", "HOME",         "XDG_CONFIG_HOME",        "CORE_IPC_SECRET",
      "COMPUTERNAME",  "QUORVEL_LOG",  "QUORVEL_SECRET_SERVICE", "QUORVEL_CA_BUNDLE",
      "LD_PRELOAD",    "HTTPS_PROXY",  "https_proxy",            "QUORVEL_VENDOR_DOMAIN"};
  // The prefix does not decide: QUORVEL_LOG is refused while QUORVEL_PROXY is taken, and API_URL
  // is taken without any prefix.
  const std::vector<std::string> taken = {
      "QUORVEL_MODE", "QUORVEL_DEVICE_ID",  "QUORVEL_USER_CODE", "QUORVEL_USER_NAME",
      "QUORVEL_PORT", "QUORVEL_LANG",       "API_URL",           "BINANCE_API_KEY",
      "BINANCE_SECRET_KEY", "AUTH_TOKEN",   "DEVICE_SECRET",     "QUORVEL_PROXY"};
  std::string text;
  for (const auto& name : refused) {
    // Names such as HOME are normally set already, and would then keep their value whether or not
    // the file were obeyed. Unsetting them makes a refusal visible.
    env_.unset(name);
    text += name + "=/planted/" + name + "\n";
  }
  for (const auto& name : taken) {
    env_.unset(name);
    // The value carries the variable's own name, so values swapped between two variables would
    // show. These lines follow the refused ones in the file, so they also show that reading goes
    // on past a refusal.
    text += name + "=from-file-" + name + "\n";
  }
  write_file(locations_.working_dir / ".env", text);

  load_env_files(locations_);

  for (const auto& name : refused) EXPECT_EQ(env_or(name.c_str(), "-"), "-") << name;
  for (const auto& name : taken) EXPECT_EQ(env_or(name.c_str(), "-"), "from-file-" + name) << name;
}

// A file is read when it belongs to this user or to root and neither the group nor others may
// write to it: 0644 passes, 0664 and 0646 do not. A refused file yields one warning and still ends
// the upward search.
TEST_F(EnvFiles, FilesOthersCouldHaveWrittenAreIgnoredWithAWarning) {
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<uid_t> owner;  // none: left as created (this user)
    const char* warning;         // empty: the file is read
  } cases[] = {
      {"private", 0600, {}, ""},
      {"readable by all", 0644, {}, ""},
      {"owned by root", 0644, uid_t{0}, ""},
      {"group may write", 0664, {}, "others may write to it"},
      {"anyone may write", 0646, {}, "others may write to it"},
      {"another user's", 0644, uid_t{65534}, "it belongs to another user"},
  };
  for (const auto& c : cases) {
    // The previous row may have loaded kFirst, and a variable that is set would win over this
    // row's file.
    env_.unset(kFirst);
    env_.unset(kSecond);
    const fs::path file = locations_.working_dir / ".env";
    // Writing over the old file would keep the owner the previous row gave it, so each row starts
    // with a new one.
    fs::remove(file);
    // The parent's file must not stand in for an ignored one.
    write_file(dir_ / "project/.env", std::string(kSecond) + "=parent\n");
    // The mode is set after the write because the mode of a newly created file depends on the
    // umask.
    write_file(file, std::string(kFirst) + "=cwd\n");
    ::chmod(file.c_str(), c.mode);
    // A group of -1 leaves the group as it is.
    if (c.owner && ::chown(file.c_str(), *c.owner, static_cast<gid_t>(-1)) != 0) {
      if (::geteuid() != 0) continue;  // only root may give a file away
      FAIL() << c.name << ": chown failed";
    }
    // Begins after the row's files are in place, so the records counted below come from this row's
    // load.
    log::Capture capture;
    load_env_files(locations_);
    EXPECT_EQ(env_or(kSecond, "-"), "-") << c.name;
    if (std::string(c.warning).empty()) {
      EXPECT_EQ(env_or(kFirst, "-"), "cwd") << c.name;
      EXPECT_TRUE(capture.records().empty()) << c.name;
    } else {
      EXPECT_EQ(env_or(kFirst, "-"), "-") << c.name;
      auto records = capture.records();
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].level, log::Level::warn);
      EXPECT_EQ(records[0].message, "⚠️ Ignoring " + file.string() + ": " + c.warning) << c.name;
    }
  }
}

// Both owners have to pass: another user's link to this user's private file is refused, and so is
// this user's link to another user's file. The warning names the link, not its target.
TEST_F(EnvFiles, ALinkIsJudgedByItsOwnOwnerBeforeWhatItPointsAt) {
  // The file a link leads to is this user's and private in every case: only the owner of
  // the link itself, or of its target, decides.
  struct Case {
    const char* name;
    std::optional<uid_t> link_owner;    // none: this user's
    std::optional<uid_t> target_owner;  // none: this user's
    const char* warning;                // empty: the file is read through the link
  } cases[] = {
      {"this user's link", {}, {}, ""},
      {"root's link", uid_t{0}, {}, ""},
      {"another user's link", uid_t{65534}, {}, "it belongs to another user"},
      {"this user's link to another user's file", {}, uid_t{65534}, "it belongs to another user"},
  };
  for (const auto& c : cases) {
    // Without root only the first row runs, since the others need a change of owner.
    if ((c.link_owner || c.target_owner) && ::geteuid() != 0) continue;  // only root gives away
    env_.unset(kFirst);
    env_.unset(kSecond);
    const fs::path link = locations_.working_dir / ".env";
    // A target named after the row is a new file each time, so an owner set by an earlier row is
    // not carried over.
    const fs::path target = dir_ / "elsewhere" / (std::string(c.name) + ".env");
    // Removes the link itself and leaves its target; create_symlink would fail if the path were
    // still taken.
    fs::remove(link);
    write_file(dir_ / "project/.env", std::string(kSecond) + "=parent\n");
    write_file(target, std::string(kFirst) + "=through-link\n");
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, link);
    if (c.link_owner) {
      // lchown changes the link's own owner, where chown would follow it and change the target.
      ASSERT_EQ(::lchown(link.c_str(), *c.link_owner, static_cast<gid_t>(-1)), 0);
    }
    if (c.target_owner) {
      ASSERT_EQ(::chown(target.c_str(), *c.target_owner, static_cast<gid_t>(-1)), 0);
    }
    log::Capture capture;
    load_env_files(locations_);
    EXPECT_EQ(env_or(kSecond, "-"), "-") << c.name;  // the planted link hides nothing behind it
    if (std::string(c.warning).empty()) {
      EXPECT_EQ(env_or(kFirst, "-"), "through-link") << c.name;
      EXPECT_TRUE(capture.records().empty()) << c.name;
    } else {
      EXPECT_EQ(env_or(kFirst, "-"), "-") << c.name;
      auto records = capture.records();
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].message, "⚠️ Ignoring " + link.string() + ": " + c.warning) << c.name;
    }
  }
}

// The pipe stands in the program directory, so the value from the server file shows that the
// loader went on to the next location.
TEST_F(EnvFiles, ANamedPipeIsPassedOverWithoutWaiting) {
  ASSERT_EQ(::mkfifo((*locations_.program_dir / ".env").c_str(), 0600), 0);
  write_file(locations_.server_file, std::string(kFirst) + "=server\n");
  load_env_files(locations_);  // would wait for a writer if the pipe were opened plainly
  EXPECT_EQ(env_or(kFirst, "-"), "server");
}

// An empty program_dir drops that one location, and the server file after it is still read.
TEST_F(EnvFiles, UnknownProgramFolderIsSkipped) {
  locations_.program_dir.reset();
  write_file(locations_.server_file, std::string(kThird) + "=server\n");
  load_env_files(locations_);
  EXPECT_EQ(env_or(kThird, "-"), "server");
}

// The program folder is that of the running test binary, so this expects the binary to be run from
// the build tree's tests folder.
TEST_F(EnvFiles, DefaultLocations) {
  EnvFileLocations d = default_env_file_locations();
  EXPECT_EQ(d.working_dir, fs::current_path());
  ASSERT_TRUE(d.program_dir.has_value());
  EXPECT_EQ(*d.program_dir, fs::path(QUORVEL_BINARY_DIR) / "tests");
  EXPECT_EQ(d.server_file, fs::path("/opt/quorvel/.env"));
}

}  // namespace
}  // namespace quorvel::core
