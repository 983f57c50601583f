// quorvel-askpass run as the SSH client runs it: a real child process, its environment
// and files, its standard output, standard error and exit code.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace askpass_test {

struct Case {
  const char* name;
  std::optional<std::string> pass;     // QUORVEL_ASKPASS_PASS
  std::optional<std::string> file;     // content of a file named by QUORVEL_ASKPASS_FILE
  std::optional<std::string> file_var; // QUORVEL_ASKPASS_FILE as given (overrides file)
  std::vector<std::string> args;
  std::string expected_out;
};

class AskpassTest : public ::testing::TestWithParam<Case> {};

TEST_P(AskpassTest, AnswersExactlyAndAlwaysExitsZero) {
  const Case& c = GetParam();
  TempDir dir;
  ProcessOptions o;
  o.args = c.args;
  o.env["PATH"] = "/usr/bin:/bin";
  if (c.pass) o.env["QUORVEL_ASKPASS_PASS"] = *c.pass;
  if (c.file) {
    std::ofstream(dir / "pw", std::ios::binary) << *c.file;
    o.env["QUORVEL_ASKPASS_FILE"] = (dir / "pw").string();
  }
  if (c.file_var) {
    std::string value = *c.file_var;
    if (value == "<dir>") value = dir.path().string();
    if (value == "<missing>") value = (dir / "missing").string();
    if (value == "<fifo>") {
      value = (dir / "pipe").string();
      ASSERT_EQ(::mkfifo(value.c_str(), 0600), 0);
    }
    o.env["QUORVEL_ASKPASS_FILE"] = value;
  }
  auto r = run_process(built_program("askpass/quorvel-askpass"), o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, c.expected_out);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AskpassTest,
    ::testing::Values(
        Case{"plain", "s3cret", {}, {}, {}, "s3cret"},
        Case{"trailing_spaces_kept_no_line_end", "pa ss  ", {}, {}, {}, "pa ss  "},
        Case{"unicode_password", "şifre-Ğ✓", {}, {}, {}, "şifre-Ğ✓"},
        Case{"empty_pass_wins_over_file", "", "from-file", {}, {}, ""},
        Case{"pass_wins_over_file", "env", "from-file", {}, {}, "env"},
        Case{"file_line_end_kept", {}, "filepw\n", {}, {}, "filepw\n"},
        Case{"file_without_line_end", {}, "filepw", {}, {}, "filepw"},
        Case{"invalid_utf8_pass_falls_back_to_file", std::string("\xff\xfe"), "fb", {}, {}, "fb"},
        Case{"file_not_utf8", {}, std::string("ab\xc3\x28"), {}, {}, ""},
        Case{"file_overlong_utf8", {}, std::string("\xc0\xaf"), {}, {}, ""},
        Case{"missing_file", {}, {}, "<missing>", {}, ""},
        Case{"file_is_folder", {}, {}, "<dir>", {}, ""},
        // Not regular files: a pipe that no one writes to, a device that never ends.
        Case{"file_is_named_pipe", {}, {}, "<fifo>", {}, ""},
        Case{"file_is_endless_device", {}, {}, "/dev/zero", {}, ""},
        // No password is longer than 64 KiB: a larger file is refused unread.
        Case{"file_of_64_kib_printed", {}, std::string(64 * 1024, 'p'), {}, {}, std::string(64 * 1024, 'p')},
        Case{"file_over_64_kib_refused", {}, std::string(64 * 1024 + 1, 'p'), {}, {}, ""},
        Case{"both_absent", {}, {}, {}, {}, ""},
        Case{"prompt_arguments_ignored", "pw",
             {}, {}, {"root@203.0.113.5's password: ", "--help"}, "pw"},
        Case{"arguments_ignored_without_answer", {}, {}, {}, {"Password:"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Askpass, UnreadableFilePrintsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  std::ofstream(dir / "pw") << "secret";
  ::chmod((dir / "pw").c_str(), 0);
  ProcessOptions o;
  o.env["QUORVEL_ASKPASS_FILE"] = (dir / "pw").string();
  auto r = run_process(built_program("askpass/quorvel-askpass"), o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Askpass, AGibibyteFileIsRefusedWithoutReadingIt) {
  // Sparse: a whole gibibyte of NUL bytes, which are valid UTF-8, on no disk space.
  TempDir dir;
  const auto path = dir / "huge";
  std::ofstream(path).close();
  std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
  ProcessOptions o;
  o.env["QUORVEL_ASKPASS_FILE"] = path.string();
  auto r = run_process(built_program("askpass/quorvel-askpass"), o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Askpass, ClosedStandardDescriptorsAreNoFilesOfItsOwn) {
  // Started with standard input and error closed: the answer still goes out as usual.
  TempDir dir;
  std::ofstream(dir / "pw") << "filepw";
  ProcessOptions o;
  o.env["QUORVEL_ASKPASS_FILE"] = (dir / "pw").string();
  o.closed_fds = {0, 2};
  auto r = run_process(built_program("askpass/quorvel-askpass"), o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "filepw");

  // With standard output closed the password file must not become standard output.
  o.closed_fds = {0, 1, 2};
  r = run_process(built_program("askpass/quorvel-askpass"), o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.term_signal, 0);
  std::ifstream in(dir / "pw");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "filepw");
}

TEST(Askpass, ClosedStdoutStillExitsZeroAndSilent) {
  // The SSH client may close its end first: no retry, nothing on stderr, exit code 0.
  ProcessOptions o;
  o.env["QUORVEL_ASKPASS_PASS"] = std::string(100000, 'x');
  o.close_stdout_early = true;
  auto r = run_process(built_program("askpass/quorvel-askpass"), o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace askpass_test
}  // namespace quorvel::testing
