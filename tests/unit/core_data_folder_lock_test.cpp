// The core's lock on its data folder, on real files in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bin/core/startup/data_folder_lock.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(DataFolderLock, OneHolderAtATimeAndTheFolderIsMadePrivate) {
  TempDir dir;
  const fs::path folder = dir / "data/QUORVEL";

  const DataFolderLock first = lock_data_folder(folder);
  ASSERT_EQ(first.state, DataFolderLock::held) << first.error;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / kDataFolderLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process finds it taken; so does another attempt of this one.
  pid_t child = ::fork();
  if (child == 0) ::_exit(lock_data_folder(folder).state == DataFolderLock::busy ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lock_data_folder(folder).state, DataFolderLock::busy);

  // Another folder is another user's: its own lock.
  EXPECT_EQ(lock_data_folder(dir / "other/QUORVEL").state, DataFolderLock::held);
}

TEST(DataFolderLock, WhatStandsInPlaceOfTheLockFileIsNeitherFollowedNorLocked) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& victim)> plant;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim, lock); },
       "it is a symbolic link"},
      {"a link to nothing",
       [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim.string() + ".new", lock); },
       "it is a symbolic link"},
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, "Is a directory"},
      {"a pipe", [](const fs::path& lock, const fs::path&) { ::mkfifo(lock.c_str(), 0600); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "QUORVEL";
    fs::create_directories(folder);
    std::ofstream(dir / "victim") << "kept";
    const fs::path file = folder / kDataFolderLockFile;
    c.plant(file, dir / "victim");

    const DataFolderLock lock = lock_data_folder(folder);

    EXPECT_EQ(lock.state, DataFolderLock::unavailable);
    EXPECT_EQ(lock.error, "Failed to open " + file.string() + ": " + c.cause);
    EXPECT_FALSE(fs::exists(dir / "victim.new"));
    std::ifstream victim(dir / "victim");
    std::string kept;
    victim >> kept;
    EXPECT_EQ(kept, "kept");
  }
}

}  // namespace
}  // namespace quorvel::core
