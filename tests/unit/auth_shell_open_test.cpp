// Opening an address in the user's browser through a real xdg-open stand-in on PATH: the
// address arrives as one argument of its own whatever it holds, and only web addresses go.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "auth/shell_open.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::auth {
namespace {

class ShellOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = dir_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$#\" > \"$OPEN_LOG\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$OPEN_LOG\"; done\n"
                             "exit \"${OPEN_EXIT:-0}\"\n";
    ::chmod(script.c_str(), 0700);
    env_.set("PATH", dir_.path().string() + ":/usr/bin:/bin").set("OPEN_LOG", log_.string()).unset("OPEN_EXIT");
  }
  std::string logged() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  quorvel::testing::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "open.log";
  quorvel::testing::ScopedEnv env_;
};

TEST_F(ShellOpen, TheAddressIsOneArgument) {
  for (std::string target : {std::string("https://www.quorvel.com/help?view=wide"),
                             std::string("https://x.test/a;touch${IFS}/tmp/pwned&b=$(id)|c`id`"),
                             std::string("http://127.0.0.1:8080/'quoted'\"")}) {
    ASSERT_TRUE(open_with_shell(target, true).ok()) << target;
    EXPECT_EQ(logged(), "1\n" + target + "\n");
  }
}

TEST_F(ShellOpen, RefusalsAndFailures) {
  for (const char* target : {"file:///etc/passwd", "--help", "javascript:alert(1)", ""}) {
    std::filesystem::remove(log_);
    auto r = open_with_shell(target, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Only http and https addresses can be opened");
    EXPECT_FALSE(std::filesystem::exists(log_)) << target;  // nothing was started
  }
  env_.set("OPEN_EXIT", "3");
  auto refused = open_with_shell("https://www.quorvel.com", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "xdg-open failed with code 3");
  env_.set("PATH", (dir_.path() / "empty").string());
  auto missing = open_with_shell("https://www.quorvel.com", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to start xdg-open: No such file or directory");
}

}  // namespace
}  // namespace quorvel::auth
