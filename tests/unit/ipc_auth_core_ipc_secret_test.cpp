/*
 * Checks how the shared IPC secret is chosen, created, sealed on disk and compared. Tests start
 * from the folders and environment that SecretHome provides, and write core_ipc.key directly when
 * they need a given stored value. A load is judged by the value it returns and often by what the
 * key file holds afterwards, with a second load to show that the value stays put. The verification
 * test relies on a secret held for the whole process, so it must set the environment before its
 * first verify call.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

#include "base/files.hpp"
#include "ipc_auth/core_ipc_secret.hpp"
#include "ipc_auth/sealing.hpp"
#include "security/encoding.hpp"
#include "support/secret_home.hpp"

namespace quorvel::ipc_auth {
namespace {
namespace fs = std::filesystem;

bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 &&
         s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class CoreIpcSecret : public quorvel::testing::SecretHome {
 protected:
  fs::path file() const { return config() / "core_ipc.key"; }
  // Creates the folder first because an ofstream does not make missing parents and would fail
  // without a sign.
  void write_plain(const std::string& text) {
    fs::create_directories(config());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string load() { return load_or_create_core_ipc_secret(config()); }
};

TEST_F(CoreIpcSecret, EnvironmentNeedsThirtyTwoBytes) {
  write_plain(std::string(64, 'c'));
  // 31 characters plus two spaces make 33, so a length taken before trimming would wrongly pass;
  // the stored secret must win instead.
  env_.set("CORE_IPC_SECRET", " " + std::string(31, 'e') + " ");
  EXPECT_EQ(load(), std::string(64, 'c'));
  // 16 + 17 = 33 characters after trimming. Unlike a stored secret, one from the environment need
  // not be hexadecimal.
  env_.set("CORE_IPC_SECRET", "  " + std::string(16, 'x') + "-any kind of text  ");
  EXPECT_EQ(load(), std::string(16, 'x') + "-any kind of text");
}

TEST_F(CoreIpcSecret, CreatedOnceSealedThenReadBack) {
  const std::string first = load();
  EXPECT_TRUE(is_lower_hex64(first)) << first;
  EXPECT_TRUE(is_protected_secret(*files::read_all(file())));
  EXPECT_EQ(load(), first);

  use_master_key_only();  // server: sealing falls back to MK_V2
  // Without this removal the load would meet the file sealed in the earlier form instead of
  // creating a secret under the master key.
  fs::remove(file());
  const std::string second = load();
  EXPECT_TRUE(files::read_all(file())->starts_with("MK_V2:"));
  EXPECT_EQ(load(), second);
}

TEST_F(CoreIpcSecret, PlainStoredSecretIsKeptAndResealed) {
  // The upper-case digits matter: a load that changed the case, or made a new secret, would return
  // a different text.
  const std::string plain = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  write_plain(plain + "\n");
  EXPECT_EQ(load(), plain);
  const std::string resealed = *files::read_all(file());
  EXPECT_TRUE(is_protected_secret(resealed));
  EXPECT_EQ(load(), plain);
  EXPECT_EQ(*files::read_all(file()), resealed);  // re-sealed once only
  EXPECT_EQ(seal_->protect_calls(), 1);
}

TEST_F(CoreIpcSecret, UnqualifiedStoredValuesAreReplaced) {
  // Each value breaks one rule at a time: 31 characters are all hex but too few, while 40 + "g" is
  // long enough but has one bad digit.
  struct Case {
    const char* name;
    std::string content;  // written as is; "seal:" prefix means sealed first
  } cases[] = {{"31 hex characters", std::string(31, 'a')},
               {"non-hex character", std::string(40, 'a') + "g"},
               {"sealed but short", "seal:" + std::string(20, 'b')},
               {"sealed non-hex", "seal:" + std::string(40, 'z')},
               {"damaged sealed text", "MK_V2:QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"}};
  for (const auto& c : cases) {
    if (c.content.starts_with("seal:")) {
      auto sealed = dpapi_protect(c.content.substr(5));
      ASSERT_TRUE(sealed);
      write_plain(*sealed);
    } else {
      write_plain(c.content);
    }
    const std::string secret = load();
    EXPECT_TRUE(is_lower_hex64(secret)) << c.name;
    EXPECT_TRUE(is_protected_secret(*files::read_all(file()))) << c.name;
    // A repeat load gives the same value only if the replacement was really stored.
    EXPECT_EQ(load(), secret) << c.name;
  }
}

TEST_F(CoreIpcSecret, UnsealableNewSecretIsStoredPlain) {
  // Neither the user seal nor a master key can be had: the config folder holds a
  // .master_key folder, so MK_V2 sealing fails too.
  use_master_key_only();
  fs::create_directories(config() / ".master_key" / "blocker");
  const std::string secret = load();
  EXPECT_TRUE(is_lower_hex64(secret));
  EXPECT_EQ(*files::read_all(file()), secret);
}

TEST_F(CoreIpcSecret, WithoutAFolderEveryCallIsNewAndNothingIsWritten) {
  const std::string a = load_or_create_core_ipc_secret(std::nullopt);
  const std::string b = load_or_create_core_ipc_secret(std::nullopt);
  EXPECT_TRUE(is_lower_hex64(a));
  EXPECT_NE(a, b);
  EXPECT_FALSE(fs::exists(quorvel_dir()));
}

TEST_F(CoreIpcSecret, VerifyTrimsAndIsFixedForTheProcess) {
  env_.set("CORE_IPC_SECRET", "  " + std::string(40, 's') + "  ");
  constexpr int kThreads = 6;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  // Holds int, not bool, because vector<bool> packs its elements into shared words and writes from
  // several threads would race.
  std::vector<int> results(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = verify_core_ipc_secret(std::string(40, 's'));
    });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_TRUE(r);

  EXPECT_TRUE(verify_core_ipc_secret(" \t" + std::string(40, 's') + "\n"));
  // A true prefix, one character short, must not match.
  EXPECT_FALSE(verify_core_ipc_secret(std::string(39, 's')));
  EXPECT_FALSE(verify_core_ipc_secret(""));
  EXPECT_FALSE(verify_core_ipc_secret("   "));
  // A later change of the environment does not move the process's secret.
  env_.set("CORE_IPC_SECRET", std::string(40, 't'));
  EXPECT_TRUE(verify_core_ipc_secret(std::string(40, 's')));
  EXPECT_FALSE(verify_core_ipc_secret(std::string(40, 't')));
}

}  // namespace
}  // namespace quorvel::ipc_auth
