/*
 * Checks how device ids become keys and how per-device secrets are stored, looked up and sealed in
 * device_secrets.json. The tests store through store_device_secret and read back through
 * load_device_secret, while load_device_secret_store shows the parsed map and whether the file
 * still needs sealing. Each store updates the device's own entry and the shared _latest entry,
 * which serves lookups without a usable id. Other tests plant a raw file first, to fix what
 * happens to old plain, blank or unreadable content. A usable DEVICE_SECRET in the environment
 * overrides the file for any id.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/identifiers.hpp"
#include "ipc_auth/sealing.hpp"
#include "support/secret_home.hpp"

namespace quorvel::ipc_auth {
namespace {
namespace fs = std::filesystem;

// Characters are dropped first, the rest is cut to 64, and the key is the upper-cased result. The
// last case shows the order: three dots, 64 q and an r give 64 q, whereas cutting first would keep
// the dots and leave only 61 q. Letters outside ASCII are dropped too, and an id may end up empty.
TEST(Identifiers, SanitizeKeepsSafeCharactersOnly) {
  struct Case {
    std::string in, sanitized, key;
  } cases[] = {
      {"  usr-12.3  ", "usr-123", "USR-123"},
      {"abc123", "abc123", "ABC123"},
      {"../../etc/passwd", "etcpasswd", "ETCPASSWD"},
      {".:/", "", ""},
      {"a b\tc\u00e7_d", "abc_d", "ABC_D"},
      {"\u00a0ab12cd\u3000", "ab12cd", "AB12CD"},
      {std::string(70, 'x') + "YZ", std::string(64, 'x'), std::string(64, 'X')},
      {"..." + std::string(64, 'q') + "r", std::string(64, 'q'), std::string(64, 'Q')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_identifier(c.in), c.sanitized) << c.in;
    EXPECT_EQ(device_key(c.in), c.key) << c.in;
  }
}

class DeviceSecrets : public quorvel::testing::SecretHome {
 protected:
  fs::path file() const { return config() / "device_secrets.json"; }
  void write_plain(const std::string& text) {
    fs::create_directories(config());
    std::ofstream(file(), std::ios::binary) << text;
  }
};

TEST_F(DeviceSecrets, LookupsByKeyAndLatest) {
  // The secret is trimmed before it is stored, and the id is folded to ABC123, so the three
  // spellings below reach one entry.
  ASSERT_TRUE(store_device_secret("abc123", "  first-secret \n"));
  for (std::string_view id : {"ABC123", "abc123", "  abc123  "})
    EXPECT_EQ(load_device_secret(id), "first-secret") << id;
  EXPECT_EQ(load_device_secret(), "first-secret");

  ASSERT_TRUE(store_device_secret("A1B2C3", "secret-a"));
  ASSERT_TRUE(store_device_secret("D4E5F6", "secret-d"));
  EXPECT_EQ(load_device_secret("A1B2C3"), "secret-a");
  // The most recent store sets _latest, so a lookup without an id now gives D4E5F6's secret.
  EXPECT_EQ(load_device_secret(), "secret-d");
  EXPECT_EQ(load_device_secret("ZZZ999"), std::nullopt);  // no fallback to _latest

  // An id that sanitizes to nothing stores only _latest and reads _latest.
  ASSERT_TRUE(store_device_secret(".:/", "secret-empty-key"));
  // The id gives an empty key, so this answer comes from _latest, which the store just above has
  // overwritten.
  EXPECT_EQ(load_device_secret(".:/"), "secret-empty-key");
  auto loaded = load_device_secret_store(file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->store.size(), 4u);  // ABC123, A1B2C3, D4E5F6 and _latest; no "" key
  EXPECT_FALSE(loaded->store.contains(""));
  EXPECT_FALSE(loaded->needs_reseal);
}

// Stores from many threads at once, each reading the file, adding its entry and writing it
// back: every entry survives, as the store's lock serialises them (as it does processes).
TEST_F(DeviceSecrets, StoresAtTheSameTimeLoseNothing) {
  // 6 threads × 15 stores give 90 distinct ids, and _latest makes 91 entries. A lost update would
  // lower that count.
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids such as "D5X14" are already upper case and free of dropped characters, so each one
        // is its own key and no two threads share an entry.
        const std::string id = "D" + std::to_string(t) + "X" + std::to_string(i);
        EXPECT_TRUE(store_device_secret(id, "s-" + id).ok());
      }
    });
  }
  // The threads must finish before the file is read, or the count could be taken while stores are
  // still running.
  for (auto& th : threads) th.join();
  auto loaded = load_device_secret_store(file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->store.size(), std::size_t{kThreads * kEach + 1});  // and "_latest"
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "D" + std::to_string(t) + "X" + std::to_string(i);
      EXPECT_EQ(load_device_secret(id), std::optional<std::string>("s-" + id));
    }
  }
}

TEST_F(DeviceSecrets, FileIsSealedInEitherForm) {
  for (bool user_seal : {true, false}) {
    // Starts each form from an empty folder, so neither the other form's file nor a master key
    // carries over.
    fs::remove_all(config());
    if (user_seal) use_user_seal();
    else use_master_key_only();
    ASSERT_TRUE(store_device_secret("AB12CD", "s3cret"));
    const std::string text = *files::read_all(file());
    EXPECT_TRUE(text.starts_with(user_seal ? "DPAPI_V2:" : "MK_V2:")) << text;
    // Guards against a right prefix placed in front of readable content.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(load_device_secret("ab12cd"), "s3cret");
  }
}

TEST_F(DeviceSecrets, EnvironmentWinsWhenNotBlank) {
  ASSERT_TRUE(store_device_secret("AB12CD", "from-file"));
  env_.set("DEVICE_SECRET", "  from-env  ");
  EXPECT_EQ(load_device_secret("AB12CD"), "from-env");
  // This id was never stored, which shows that the environment value is returned without regard to
  // the id.
  EXPECT_EQ(load_device_secret("NEVER1"), "from-env");
  env_.set("DEVICE_SECRET", "   ");
  EXPECT_EQ(load_device_secret("AB12CD"), "from-file");
  env_.set("DEVICE_SECRET", std::string("\xff\xfe"));  // not valid UTF-8: counts as missing
  EXPECT_EQ(load_device_secret("AB12CD"), "from-file");
}

TEST_F(DeviceSecrets, LegacyPlainFileIsReadThenResealed) {
  // An unsealed file is still accepted. The two values differ so that a lookup by id cannot be
  // mistaken for one through _latest.
  write_plain(R"({"AB12CD": "legacy-secret", "_latest": "legacy-latest"})");
  auto loaded = load_device_secret_store(file());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->needs_reseal);
  // This lookup also writes the file back sealed, which the next checks confirm by its prefix and
  // by the number of seal calls.
  EXPECT_EQ(load_device_secret("ab12cd"), "legacy-secret");
  const std::string resealed = *files::read_all(file());
  EXPECT_TRUE(is_protected_secret(resealed));
  EXPECT_EQ(seal_->protect_calls(), 1);
  // Re-sealed exactly once: later reads leave the file alone.
  EXPECT_EQ(load_device_secret(), "legacy-latest");
  EXPECT_EQ(load_device_secret("AB12CD"), "legacy-secret");
  EXPECT_EQ(*files::read_all(file()), resealed);
  EXPECT_EQ(seal_->protect_calls(), 1);
  EXPECT_FALSE(load_device_secret_store(file())->needs_reseal);
}

TEST_F(DeviceSecrets, UnusableFilesGiveNothing) {
  // The cases fail at different stages: nothing to parse, text that is not JSON, JSON of the wrong
  // shape, a value that is not a string, and sealed text that cannot be opened.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"blank", "  \n"},
               {"not JSON", "hello"},
               {"array", "[\"a\"]"},
               {"object of numbers", R"({"_latest": 5})"},
               {"damaged sealed text", "MK_V2:QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"},
               {"sealed by another user", "DPAPI_V2:UUxTMWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"}};
  for (const auto& c : cases) {
    write_plain(c.content);
    // The store loader reports a failure, while the lookup turns the same failure into "no
    // secret".
    EXPECT_FALSE(load_device_secret_store(file())) << c.name;
    EXPECT_EQ(load_device_secret(), std::nullopt) << c.name;
  }
  // A missing file ends the same way as an unusable one.
  fs::remove(file());
  EXPECT_EQ(load_device_secret(), std::nullopt);
}

TEST_F(DeviceSecrets, StoringReplacesAnUnreadableFileAndKeepsItAside) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"not JSON", "garbage"},
               {"sealed where this process cannot open it", "DPAPI_V2:UUxTMWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"}};
  for (const auto& c : cases) {
    // Clears the copy left by the previous case; otherwise the count of exactly one below would
    // fail on the second round.
    fs::remove_all(config());
    write_plain(c.content);
    ASSERT_TRUE(store_device_secret("AB12CD", "fresh")) << c.name;
    EXPECT_EQ(load_device_secret("AB12CD"), "fresh") << c.name;
    // The old file, whatever other devices' secrets it holds, is kept beside the new one.
    std::vector<fs::path> kept;
    // The rest of the copy's name is not fixed here, so it is found by its prefix; rfind with
    // position 0 matches only at the start.
    for (const auto& entry : fs::directory_iterator(config()))
      if (entry.path().filename().string().rfind("device_secrets.json.corrupt-", 0) == 0) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(*files::read_all(kept[0]), c.content) << c.name;
  }
  // A blank file holds nothing worth keeping: replaced without a copy.
  fs::remove_all(config());
  write_plain("  \n");
  ASSERT_TRUE(store_device_secret("AB12CD", "fresh"));
  for (const auto& entry : fs::directory_iterator(config()))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

// When the new store cannot be sealed either (no user seal, the master key unreadable), the
// unreadable file stays where it was, for a program that can open it: nothing is moved aside.
TEST_F(DeviceSecrets, AStoreThatCannotBeSealedLeavesTheUnreadableFileInPlace) {
  write_plain("garbage");
  use_master_key_only();
  // A folder at the key's path makes reading it fail whatever the user's rights, even for root.
  fs::create_directories(config() / std::string(kMasterKeyFile));  // a key that cannot be read
  auto r = store_device_secret("AB12CD", "fresh");
  ASSERT_FALSE(r);
  // Sealing therefore has to succeed before the old file is moved; the other order would leave no
  // file at this path after a failure.
  EXPECT_EQ(*files::read_all(file()), "garbage");
  for (const auto& entry : fs::directory_iterator(config()))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

TEST_F(DeviceSecrets, BlankSecretIsRefusedAndFileUnchanged) {
  ASSERT_TRUE(store_device_secret("AB12CD", "kept"));
  // Taken as raw text, so that a changed _latest entry would show as well as a changed device
  // entry.
  const std::string before = *files::read_all(file());
  auto r = store_device_secret("AB12CD", "   ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Device secret cannot be empty");
  EXPECT_EQ(*files::read_all(file()), before);
}

TEST_F(DeviceSecrets, SerializedWithTwoSpaceIndent) {
  // Fixes the exact text: keys in byte order, so 'A' comes before '_', and no newline at the end.
  auto text = serialize_device_secret_store({{"AB12CD", "x"}, {"_latest", "x"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"AB12CD\": \"x\",\n  \"_latest\": \"x\"\n}");
}

TEST_F(DeviceSecrets, LongIdsAreCutBeforeUpperCasing) {
  // The id has 68 characters and its key keeps the first 64. Ids that differ only after the 64th
  // character therefore share one entry, as the last lookup shows.
  const std::string id = std::string(64, 'a') + "bbbb";
  ASSERT_TRUE(store_device_secret(id, "long"));
  auto loaded = load_device_secret_store(file());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->store.contains(std::string(64, 'A')));
  EXPECT_EQ(load_device_secret(std::string(64, 'a')), "long");
}

}  // namespace
}  // namespace quorvel::ipc_auth
