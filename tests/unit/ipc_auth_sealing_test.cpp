/*
 * Checks the two sealed text forms and the master key behind one of them. dpapi_protect gives a
 * DPAPI_V2 text when a user seal is available and otherwise an MK_V2 text under the key in
 * .master_key; dpapi_unprotect picks the way back from the prefix. The later tests cover the life
 * of the key file: creation, damage, unreadable states, and races between threads and processes.
 * They hold to one rule throughout: a key that might still be good is not replaced, because texts
 * sealed under it would be lost.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/sealing.hpp"
#include "security/encoding.hpp"
#include "support/secret_home.hpp"

namespace quorvel::ipc_auth {
namespace ipc_auth_sealing_test {
namespace fs = std::filesystem;

// 64 hex digits, the text form of a 32-byte key.
constexpr const char* kFixedKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Finds the copies by prefix, since the rest of their names is not fixed here.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".master_key.corrupt-")) out.push_back(e.path());
  return out;
}

class Sealing : public quorvel::testing::SecretHome {};

TEST_F(Sealing, ProtectedSecretDetection) {
  // Only the prefix counts, after trimming and with case respected: "MK_V2:" with nothing behind
  // it is still taken as sealed, and its emptiness shows up only on opening.
  struct Case {
    const char* text;
    bool sealed;
  } cases[] = {{"DPAPI_V2:abcd", true}, {"  MK_V2:abcd\n", true}, {"MK_V2:", true},
               {"mk_v2:abcd", false},   {"DPAPI_V1:abcd", false}, {"{\"a\":\"b\"}", false},
               {"", false},             {"0011aabb", false}};
  for (const auto& c : cases) EXPECT_EQ(is_protected_secret(c.text), c.sealed) << c.text;
}

// Opening has three outcomes: an error, a secret, or success with an empty optional for text that
// was never sealed. Callers need the last one to recognise plain files from before sealing. A
// prefix without its colon does not count.
TEST_F(Sealing, TextsInNeitherFormAreNotSealed) {
  for (const char* text : {"", "  ", "abc", "MK_V", " MK_V2", "{\"_latest\":\"x\"}",
                           "00112233445566778899aabbccddeeff", "DPAPI_V2", "mk_v2:AAAA"}) {
    auto r = dpapi_unprotect(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << text;
  }
}

TEST_F(Sealing, BrokenSealedTextsGiveTheirErrors) {
  // An MK_V2 payload is a 12-byte nonce, the ciphertext and a 16-byte tag, so at least 28 bytes. 5
  // bytes cannot hold the nonce and fail on length; 12 hold only a nonce, and 27 = 12 + 15 miss
  // one byte of the tag, so both fail on authentication.
  const std::string b64_5 = security::base64_encode("12345");
  const std::string b64_12 = security::base64_encode(std::string(12, 'n'));
  const std::string b64_27 = security::base64_encode(std::string(27, 'n'));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"DPAPI_V2:", "Windows DPAPI CryptUnprotectData failed"},
      {"DPAPI_V2:QUJD", "Windows DPAPI CryptUnprotectData failed"},
      {"DPAPI_V2:***", "Invalid DPAPI_V2 base64: Invalid symbol 42, offset 0."},
      {"MK_V2:", "Invalid MK_V2 payload length"},
      {"MK_V2:" + b64_5, "Invalid MK_V2 payload length"},
      {"MK_V2:" + b64_12, "Failed to decrypt MK_V2 payload: authentication failed"},
      {"MK_V2:" + b64_27, "Failed to decrypt MK_V2 payload: authentication failed"},
      {"MK_V2:QUJ", "Invalid MK_V2 base64: Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = dpapi_unprotect(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST_F(Sealing, RoundTripsInBothForms) {
  struct Case {
    const char* name;
    bool user_seal;
    const char* prefix;
  } cases[] = {{"user seal available", true, "DPAPI_V2:"}, {"server without one", false, "MK_V2:"}};
  for (const auto& c : cases) {
    if (c.user_seal) use_user_seal();
    else use_master_key_only();
    // The length is given for the last secret because the string starts with a zero byte; without
    // it the constructor would stop there and test an empty string.
    for (std::string secret : {std::string("s"), std::string("{\"apiKey\":\"k\"}"),
                               std::string(1000, 'x'), std::string("\0\xff\x01", 3)}) {
      auto sealed = dpapi_protect(secret);
      ASSERT_TRUE(sealed) << c.name << ": " << sealed.error();
      EXPECT_TRUE(sealed->starts_with(c.prefix)) << c.name;
      EXPECT_TRUE(is_protected_secret(*sealed));
      // The second text imitates a file saved with stray whitespace and a Windows line end.
      for (const std::string& text : {*sealed, "  " + *sealed + "\r\n"}) {
        auto opened = dpapi_unprotect(text);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error();
        ASSERT_TRUE(opened->has_value());
        EXPECT_EQ(**opened, secret) << c.name;
      }
    }
  }
  // Only the MK_V2 form needs a master key.
  EXPECT_TRUE(fs::exists(config() / ".master_key"));
}

TEST_F(Sealing, KnownAnswerUnderAFixedMasterKey) {
  // Made once with Python's cryptography: AESGCM(key).encrypt(0f0e..04, b"device-secret-xyz").
  write_file(config() / ".master_key", kFixedKeyHex);
  auto opened = dpapi_unprotect("MK_V2:Dw4NDAsKCQgHBgUEz2ff6+1K7NJXhiaI7HMgY2tqMS9ZrbgPr7cj8pnv2sG/");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->value(), "device-secret-xyz");
}

TEST_F(Sealing, SealedTextsOfAnotherUserOrAReplacedKeyFail) {
  auto by_other_user = dpapi_protect("secret");
  ASSERT_TRUE(by_other_user);
  use_user_seal();  // a fresh key: another Windows user, or a reinstalled keyring
  EXPECT_EQ(dpapi_unprotect(*by_other_user).error(), "Windows DPAPI CryptUnprotectData failed");

  use_master_key_only();
  auto under_old_key = dpapi_protect("secret");
  ASSERT_TRUE(under_old_key);
  // With the file gone, opening makes a new key and then fails on the tag; a missing key is not
  // itself reported as an error.
  fs::remove(config() / ".master_key");
  EXPECT_EQ(dpapi_unprotect(*under_old_key).error(),
            "Failed to decrypt MK_V2 payload: authentication failed");
}

TEST_F(Sealing, MasterKeyFileAcceptsEitherCaseAndIsPrivate) {
  std::string upper = kFixedKeyHex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  write_file(config() / ".master_key", " " + upper + "\n");
  auto key = load_or_create_master_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(security::hex_encode(*key), kFixedKeyHex);
  // Reading accepts the surrounding space and upper case, but does not rewrite the file in the
  // usual form.
  EXPECT_EQ(*files::read_all(config() / ".master_key"), " " + upper + "\n");  // unchanged

  fs::remove(config() / ".master_key");
  auto fresh = load_or_create_master_key();
  ASSERT_TRUE(fresh);
  const std::string text = *files::read_all(config() / ".master_key");
  // A new key is stored as exactly 64 digits, without a newline.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text, security::hex_encode(*fresh));
  EXPECT_EQ(mode_of(config() / ".master_key"), 0600u);
  EXPECT_EQ(mode_of(config()), 0700u);
  EXPECT_EQ(*load_or_create_master_key(), *fresh);  // read anew, same key
}

TEST_F(Sealing, InvalidMasterKeyIsMovedAsideNotOverwritten) {
  // The second content has the right length, 64, and fails only on its last digit. The empty file
  // needs an age: at 11 s it is past the 10 s during which an empty file may still be waiting for
  // its creator.
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds age{0};  // how long ago the file was last written
  } cases[] = {{"62 characters", std::string(kFixedKeyHex).substr(0, 62)},
               {"not hexadecimal", std::string(63, 'a') + "g"},
               {"empty and 11 s old", "", std::chrono::seconds(11)},
               {"66 characters", std::string(kFixedKeyHex) + "00"}};
  for (const auto& c : cases) {
    fs::remove_all(config());
    write_file(config() / ".master_key", c.content);
    // Set after writing, because the write itself stamps the file with the current time.
    fs::last_write_time(config() / ".master_key", fs::file_time_type::clock::now() - c.age);
    auto key = load_or_create_master_key();
    ASSERT_TRUE(key) << c.name << ": " << key.error();
    EXPECT_EQ(*files::read_all(config() / ".master_key"), security::hex_encode(*key)) << c.name;
    auto copies = corrupt_copies(config());
    ASSERT_EQ(copies.size(), 1u) << c.name;
    EXPECT_EQ(*files::read_all(copies[0]), c.content) << c.name;
  }
}

TEST_F(Sealing, AYoungEmptyKeyFileIsWaitedForNotMovedAside) {
  // A creator without hard links makes the file first and writes its key after: another
  // caller that finds it empty in between waits for that key.
  fs::create_directories(config());
  const fs::path path = config() / ".master_key";
  write_file(path, "");
  // Plays the slow creator: the 300 ms delay gives the main thread time to find the file empty.
  std::thread creator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Opening with in and out needs an existing file and does not truncate it. Had the empty file
    // been moved aside, this would write nothing and the key checks below would fail.
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << kFixedKeyHex;
  });
  auto key = load_or_create_master_key();
  // Joined before the first ASSERT, since a failed ASSERT returns at once and destroying a thread
  // still joinable ends the process.
  creator.join();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(security::hex_encode(*key), kFixedKeyHex);
  EXPECT_EQ(*files::read_all(path), kFixedKeyHex);
  EXPECT_TRUE(corrupt_copies(config()).empty());

  // One that stays empty until it is 10 s old was left by a creator that died: it is moved
  // aside then, and a new key made.
  write_file(path, "");
  // At 9.6 s the file is still too young, so the call has to wait about 0.4 s for it to pass 10 s.
  // This covers the move from waiting to replacing without a ten-second test.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::milliseconds(9600));
  auto fresh = load_or_create_master_key();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(security::hex_encode(*fresh), kFixedKeyHex);
  EXPECT_EQ(*files::read_all(path), security::hex_encode(*fresh));
  auto copies = corrupt_copies(config());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(*files::read_all(copies[0]), "");
}

// Returns a set because directory iteration has no fixed order, and two listings are to be
// compared.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(Sealing, UnreadableMasterKeyStopsWithAnErrorAndTouchesNothing) {
  // Each way makes reading the key fail for real, also as root.
  struct Case {
    const char* name;
    void (*make)(const fs::path& key);
    const char* cause;
    bool needs_non_root;
  } cases[] = {
      {"a folder in its place", [](const fs::path& k) { fs::create_directory(k); },
       "Is a directory", false},
      {"a named pipe in its place", [](const fs::path& k) { ::mkfifo(k.c_str(), 0600); },
       "not a regular file", false},
      {"a link to itself", [](const fs::path& k) { fs::create_symlink(k, k); },
       "Too many levels of symbolic links", false},
      {"a dangling link", [](const fs::path& k) { fs::create_symlink(k.string() + ".gone", k); },
       "No such file or directory", false},
      // Reading this process's memory at address 0 fails with EIO.
      {"an I/O error", [](const fs::path& k) { fs::create_symlink("/proc/self/mem", k); },
       "Input/output error", false},
      {"no permission", [](const fs::path& k) {
         write_file(k, kFixedKeyHex);
         ::chmod(k.c_str(), 0);
       }, "Permission denied", true},
  };
  use_master_key_only();
  for (const auto& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root reads any file
    fs::remove_all(config());
    const fs::path key = config() / ".master_key";
    write_file(key, kFixedKeyHex);
    // Sealed while the key is still good, so the end of the loop can prove that nothing was lost.
    auto sealed = dpapi_protect("secret");
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error();
    // The real key waits under another name, and the listing is taken after this step, so "saved"
    // belongs to the expected names.
    fs::rename(key, config() / "saved");
    c.make(key);
    const auto before = names_in(config());

    const std::string error = "Failed to read " + key.string() + ": " + c.cause;
    auto loaded = load_or_create_master_key();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), error) << c.name;
    // Sealing has to fail as well: going on with a new key would leave two sets of texts that no
    // single key opens.
    EXPECT_EQ(dpapi_protect("more").error(), error) << c.name;
    EXPECT_EQ(dpapi_unprotect(*sealed).error(), error) << c.name;
    EXPECT_EQ(names_in(config()), before) << c.name;  // nothing moved aside, no new key

    // Once the key can be read again, what was sealed under it opens.
    ::chmod(key.c_str(), 0600);
    // Removes what make put there, be it an empty folder, a pipe or a link; for a link only the
    // link goes, not its target.
    fs::remove(key);
    fs::rename(config() / "saved", key);
    auto opened = dpapi_unprotect(*sealed);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error();
    EXPECT_EQ(opened->value(), "secret") << c.name;
  }
}

TEST_F(Sealing, ConcurrentCreatorsEndWithOneKey) {
  ASSERT_TRUE(config_dir());
  // The first round races to create a missing key, the second to replace a damaged one, where a
  // late caller could move aside the key that another has just made.
  for (bool corrupt_first : {false, true}) {
    fs::remove(config() / ".master_key");
    for (auto& p : corrupt_copies(config())) fs::remove(p);
    if (corrupt_first) write_file(config() / ".master_key", "damaged");

    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Sized beforehand so that each thread writes only its own element and no lock is needed.
    std::vector<std::string> keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto key = load_or_create_master_key_in(config());
        keys[i] = key ? *key : "error: " + key.error();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0];
    // Eight equal error texts would also pass the check for one distinct value; the 32-byte length
    // rules that out.
    EXPECT_EQ(keys[0].size(), 32u) << keys[0];
    EXPECT_EQ(security::hex_encode(keys[0]), *files::read_all(config() / ".master_key"));
    // All threads may see the damaged file, but just one copy may remain; a second would mean that
    // a fresh key was moved aside too.
    EXPECT_EQ(corrupt_copies(config()).size(), corrupt_first ? 1u : 0u);
    for (auto& e : fs::directory_iterator(config()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".master_key.tmp-")) << e.path();
  }
}

// Separate processes share no mutex or other memory, so agreement here has to come through the
// file system.
TEST_F(Sealing, ConcurrentProcessesEndWithOneKey) {
  ASSERT_TRUE(config_dir());
  constexpr int kChildren = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto key = load_or_create_master_key_in(config());
      const std::string out = key ? security::hex_encode(*key) : "error";
      const fs::path p = dir_ / ("child-" + std::to_string(i));
      // The temporary stream is destroyed at the end of this statement, which flushes it; _exit
      // would not. _exit is used so that the child skips the fixture's teardown and the remaining
      // tests.
      std::ofstream(p) << out;
      ::_exit(key ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Comparing each child's key with the stored one also shows that no child went on with a key
  // that was later replaced.
  const std::string stored = *files::read_all(config() / ".master_key");
  for (int i = 0; i < kChildren; ++i)
    EXPECT_EQ(*files::read_all(dir_ / ("child-" + std::to_string(i))), stored);
}

}  // namespace ipc_auth_sealing_test
}  // namespace quorvel::ipc_auth
