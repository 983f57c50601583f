/*
 * Checks where the program keeps its local files and with which permissions. config_dir and
 * storage_dir_at create their folders on demand, and the latter also brings over files from a
 * quorvel_data folder beside the program, but only when it first makes the new folder.
 * write_secret_file puts a secret in place with its parent folder. Real files under the fixture's
 * temporary tree are used, and modes are read back with stat.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.hpp"
#include "ipc_auth/folders.hpp"
#include "support/secret_home.hpp"

namespace quorvel::ipc_auth {
namespace ipc_auth_folders_test {
namespace fs = std::filesystem;

// Starting from a zeroed struct, a failed stat gives mode 0, which matches none of the expected
// modes. The mask drops the file type bits.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class LocalFolders : public quorvel::testing::SecretHome {};

TEST_F(LocalFolders, ConfigDirCreatesBothLevelsPrivate) {
  ASSERT_FALSE(fs::exists(quorvel_dir()));
  auto dir = config_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, config());
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_EQ(mode_of(config()), 0700u);
  EXPECT_EQ(mode_of(quorvel_dir()), 0700u);
  // An existing folder with looser bits is tightened.
  ::chmod(config().c_str(), 0755);
  ASSERT_TRUE(config_dir());
  EXPECT_EQ(mode_of(config()), 0700u);
}

TEST_F(LocalFolders, ConfigDirFailsWhenTheFolderCannotBeMade) {
  // A regular file on the path blocks the creation of the folder, even for root.
  write_file(quorvel_dir(), "a file where the folder should be");
  auto dir = config_dir();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("Failed to create config dir: ")) << dir.error();
}

TEST_F(LocalFolders, StorageDirCopiesLegacyFilesOnceAndOnlyFiles) {
  const fs::path program = dir_ / "program";
  write_file(program / "quorvel_data" / "credentials.enc", "general");
  write_file(program / "quorvel_data" / "USR1_credentials.enc", "per-user");
  // Lies one level down, to show that the copy does not descend into subfolders.
  write_file(program / "quorvel_data" / "sub" / "nested.enc", "nested");

  auto dir = storage_dir_at(dir_ / "share", program);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, storage());
  EXPECT_EQ(*files::read_all(storage() / "credentials.enc"), "general");
  EXPECT_EQ(*files::read_all(storage() / "USR1_credentials.enc"), "per-user");
  EXPECT_FALSE(fs::exists(storage() / "sub"));
  EXPECT_EQ(mode_of(storage()), 0700u);
  // The source was written with default permissions, so the private mode must be set by the copy
  // and not carried over.
  EXPECT_EQ(mode_of(storage() / "credentials.enc"), 0600u);
  EXPECT_TRUE(fs::exists(program / "quorvel_data" / "credentials.enc"));  // left in place

  // Once the new folder exists, later legacy files are not copied.
  write_file(program / "quorvel_data" / "late.enc", "late");
  // The existence of the storage folder is what marks the copy as done; there is no comparison
  // file by file.
  ASSERT_TRUE(storage_dir_at(dir_ / "share", program));
  EXPECT_FALSE(fs::exists(storage() / "late.enc"));
}

TEST_F(LocalFolders, StorageDirWithoutALegacyFolder) {
  struct Case {
    const char* name;
    bool file_named_like_folder;
    bool program_known;
  } cases[] = {{"nothing beside the program", false, true},
               {"a regular file named quorvel_data", true, true},
               {"program folder unknown", false, false}};
  for (const auto& c : cases) {
    // A storage folder left from the previous case would count as already set up and hide the path
    // under test.
    fs::remove_all(quorvel_dir());
    const fs::path program = dir_ / "prog";
    fs::remove_all(program);
    fs::create_directories(program);
    if (c.file_named_like_folder) write_file(program / "quorvel_data", "not a folder");
    auto dir = storage_dir_at(dir_ / "share", c.program_known ? std::optional(program) : std::nullopt);
    ASSERT_TRUE(dir) << c.name;
    EXPECT_TRUE(fs::is_directory(storage())) << c.name;
    EXPECT_TRUE(fs::is_empty(storage())) << c.name;
  }
}

TEST_F(LocalFolders, StorageFilePathAndEnvironmentRoot) {
  // No root is passed here, so the path has to come from the surroundings that the fixture sets
  // up.
  auto path = storage_file_path("credentials.enc");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, storage() / "credentials.enc");
  EXPECT_TRUE(fs::is_directory(storage()));
}

TEST_F(LocalFolders, WriteSecretFileReplacesWholeContentPrivately) {
  const fs::path p = config() / "core_ipc.key";
  ASSERT_TRUE(write_secret_file(p, "a much longer first content"));
  // The second text is shorter on purpose: writing over the first without truncating would leave
  // "shorth longer first content".
  ASSERT_TRUE(write_secret_file(p, "short"));
  EXPECT_EQ(*files::read_all(p), "short");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(config()), 0700u);

  // An empty regular file used as a parent folder makes the write fail without relying on
  // permissions.
  write_file(dir_ / "blocker", "");
  auto blocked = write_secret_file(dir_ / "blocker" / "x", "y");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to write " + (dir_ / "blocker" / "x").string() + ": "))
      << blocked.error();
}

}  // namespace ipc_auth_folders_test
}  // namespace quorvel::ipc_auth
