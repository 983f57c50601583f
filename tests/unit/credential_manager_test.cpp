#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "credential_manager.hpp"
#include "ipc_auth/sealing.hpp"
#include "support/secret_home.hpp"

namespace quorvel::credential_manager {
namespace {
namespace fs = std::filesystem;

// Made once with Python's cryptography: nonce b0b1..bb, plaintext
// {"apiKey":"AK1","secretKey":"SK1","apiSecret":"SK1","testnet":false}, key
// sha256(<computer name> + b"quorvel_hidden_pin_7391"), base64 of nonce || ciphertext || tag.
constexpr const char* kLegacyDesktop7Q =
    "sLGys7S1tre4ubq7lBYzjM4/tvrwUp/3m2qldOoaJjskhBYTIRBiQo3Ls/tWYe0ifVmZesFCQqe3rVr8NyAggQgmGSaKAm+4RAHQPZFgOAzhLgtW3mFKiO55RAB0Z8oL";
constexpr const char* kLegacyDefault =
    "sLGys7S1tre4ubq7haozGEGXk/LshyHTRGZMpYZ1WCsQJiOydzRpKDb3O2lL31aOKQY0sxpD5qiVA2yVPXZlefDFog4hmVhraBAszHOiZXalHhTlE8lqrwReRCzKr4PK";
constexpr const char* kPlain = R"({"apiKey":"AK1","secretKey":"SK1","apiSecret":"SK1","testnet":false})";

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class Credentials : public quorvel::testing::SecretHome {
 protected:
  fs::path write_raw(const std::string& name, const std::string& text) {
    fs::create_directories(storage());
    std::ofstream(storage() / name, std::ios::binary) << text;
    return storage() / name;
  }
};

TEST_F(Credentials, PerUserFileNames) {
  struct Case {
    std::string user, base, name;
  } cases[] = {
      {"  usr-12.3  ", "credentials.enc", "usr-12.3_credentials.enc"},  // "usr-123" is another user
      {"usr.", "credentials.enc", "usr._credentials.enc"},
      {"USR42", "credentials.enc", "USR42_credentials.enc"},
      {"USR42", "credentials.json", "USR42_credentialsjson"},
      {"USR42", "credentials.enc.enc", "USR42_credentials.enc"},
      {"USR42", "../../x/credentials.enc", "USR42_xcredentials.enc"},
      {"../USR42", "credentials.enc", "USR42_credentials.enc"},
      {"USR42", "credentials.ENC", "USR42_credentialsENC"},
  };
  for (const auto& c : cases) {
    auto path = user_credentials_path(c.user, c.base);
    ASSERT_TRUE(path) << c.user << " " << c.base;
    EXPECT_EQ(*path, storage() / c.name) << c.user << " " << c.base;
  }
  for (const char* bad : {"...", "", "   ", "/:."}) {
    auto path = user_credentials_path(bad, "credentials.enc");
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error(), "Invalid user_code for credential storage");
  }
}

TEST_F(Credentials, SaveSealsAndReadReturnsTheRecord) {
  for (bool user_seal : {true, false}) {
    if (user_seal) use_user_seal();
    else use_master_key_only();
    auto path = user_credentials_path("USR42", "credentials.enc");
    ASSERT_TRUE(path);
    ASSERT_TRUE(save_credentials_file(*path, "AK", "SK"));
    const std::string text = *files::read_all(*path);
    EXPECT_TRUE(text.starts_with(user_seal ? "DPAPI_V2:" : "MK_V2:"));
    EXPECT_EQ(text.find("\"secretKey\""), std::string::npos);
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(mode_of(storage()), 0700u);
    auto creds = read_credentials_file(*path);
    ASSERT_TRUE(creds) << creds.error();
    EXPECT_EQ(creds->apiKey, "AK");
    EXPECT_EQ(creds->secretKey, "SK");
    EXPECT_EQ(creds->apiSecret, "SK");
    EXPECT_EQ(creds->testnet, false);
    EXPECT_EQ(*decrypt_credentials_text(text),
              R"({"apiKey":"AK","secretKey":"SK","apiSecret":"SK","testnet":false})");
  }
}

TEST_F(Credentials, LegacyFilesOpenWithTheComputerNameOrDefault) {
  struct Case {
    const char* name;
    const char* content;
    std::optional<std::string> computer;
    bool opens;
  } cases[] = {
      {"same computer", kLegacyDesktop7Q, "DESKTOP-7Q", true},
      {"renamed computer, default key", kLegacyDefault, "NEW-NAME", true},
      {"no COMPUTERNAME, default key", kLegacyDefault, std::nullopt, true},
      {"renamed computer, named key", kLegacyDesktop7Q, "NEW-NAME", false},
      {"no COMPUTERNAME, named key", kLegacyDesktop7Q, std::nullopt, false},
  };
  for (const auto& c : cases) {
    env_.set("COMPUTERNAME", c.computer);
    auto plain = decrypt_credentials_text(c.content);
    if (c.opens) {
      ASSERT_TRUE(plain) << c.name << ": " << plain.error();
      EXPECT_EQ(*plain, kPlain) << c.name;
    } else {
      ASSERT_FALSE(plain) << c.name;
      EXPECT_EQ(plain.error(), "Failed to decrypt data with any key: authentication failed") << c.name;
    }
  }
}

TEST_F(Credentials, LegacyFileIsRewrittenSealedAfterTheFirstRead) {
  env_.set("COMPUTERNAME", "DESKTOP-7Q");
  const fs::path path = write_raw("credentials.enc", kLegacyDesktop7Q);
  auto creds = read_credentials_file(path);
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->apiKey, "AK1");
  const std::string resealed = *files::read_all(path);
  EXPECT_TRUE(ipc_auth::is_protected_secret(resealed));
  env_.set("COMPUTERNAME", "ELSEWHERE");  // the legacy key is no longer needed
  EXPECT_EQ(*read_credentials_file(path), *creds);
  EXPECT_EQ(*files::read_all(path), resealed);  // re-sealed once only
  EXPECT_EQ(seal_->protect_calls(), 1);
}

TEST_F(Credentials, UnreadableFilesKeepTheirContent) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"not base64", "not base64!", "Failed to decrypt credentials: Failed to decode base64: Invalid symbol 32, offset 3."},
      {"too short", "QUJD", "Failed to decrypt credentials: Invalid encrypted data"},
      {"wrong key", kLegacyDesktop7Q, "Failed to decrypt credentials: Failed to decrypt data with any key: authentication failed"},
      {"sealed by another user", "DPAPI_V2:UUxTMWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh",
       "Failed to decrypt credentials: Failed to unseal V2 credentials: Windows DPAPI CryptUnprotectData failed"},
  };
  for (const auto& c : cases) {
    const fs::path path = write_raw("credentials.enc", c.content);
    auto creds = read_credentials_file(path);
    ASSERT_FALSE(creds) << c.name;
    EXPECT_EQ(creds.error(), c.error) << c.name;
    EXPECT_EQ(*files::read_all(path), c.content) << c.name;
  }
  auto missing = read_credentials_file(storage() / "absent.enc");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read credentials: ")) << missing.error();
}

TEST_F(Credentials, SealedTextThatIsNotARecord) {
  auto sealed = protect_credentials_text(R"({"apiKey":"AK"})");
  ASSERT_TRUE(sealed);
  const fs::path path = write_raw("credentials.enc", *sealed);
  auto creds = read_credentials_file(path);
  ASSERT_FALSE(creds);
  EXPECT_TRUE(creds.error().starts_with("Failed to deserialize credentials: missing field `secretKey`"))
      << creds.error();
}

TEST_F(Credentials, WriteFileSyncedReplacesTheWholeFile) {
  const fs::path path = storage() / "x.enc";
  ASSERT_TRUE(write_file_synced(path, "a longer first content"));
  ASSERT_TRUE(write_file_synced(path, "short"));
  EXPECT_EQ(*files::read_all(path), "short");
  EXPECT_EQ(mode_of(path), 0600u);
}


// The store's operations, in a temporary local data folder.
class Store : public Credentials {
 protected:
  std::optional<UserKeyPair> user_pair(std::string_view code) {
    auto pair = load_user_credentials(code);
    EXPECT_TRUE(pair) << pair.error();
    return pair ? *pair : std::nullopt;
  }
  std::string plaintext_of(const fs::path& path) {
    auto text = files::read_all(path);
    if (!text) return "<missing>";
    auto plain = decrypt_credentials_text(*text);
    return plain ? *plain : "<" + plain.error() + ">";
  }
  void write_sealed(const std::string& name, const std::string& plain) {
    auto sealed = protect_credentials_text(plain);
    ASSERT_TRUE(sealed);
    write_raw(name, *sealed);
  }
};

TEST_F(Store, SaveCredentialsChecksInOrderAndStoresAsPassed) {
  struct Case {
    const char* name;
    std::string api, secret;
    std::optional<std::string> error;
  } cases[] = {
      {"key of 9 characters", "123456789", "SECRETSECRET", "API key ve secret key çok kısa"},
      {"secret of 9 characters", "APIKEY1234", "123456789", "API key ve secret key çok kısa"},
      {"blank secret wins over short key", "123", "   ", "API key ve secret key boş olamaz"},
      {"empty key", "", "SECRETSECRET", "API key ve secret key boş olamaz"},
      {"leading blank counts towards 10 bytes", " 123456789", "SECRETSECRET", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(storage() / "credentials.enc");
    Status saved = save_credentials(c.api, c.secret);
    if (c.error) {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error(), *c.error) << c.name;
      EXPECT_FALSE(fs::exists(storage() / "credentials.enc")) << c.name;
      continue;
    }
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    EXPECT_EQ(plaintext_of(storage() / "credentials.enc"),
              R"({"apiKey":" 123456789","secretKey":"SECRETSECRET","apiSecret":"SECRETSECRET","testnet":false})");
    auto loaded = load_stored_credentials();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->apiKey, " 123456789");
  }
}

TEST_F(Store, UserFilesAreWrittenUpperCaseAndReadInCandidateOrder) {
  ASSERT_TRUE(save_user_credentials("  usr-12 ab ", "  AK-1  ", "\tSK-1 "));
  EXPECT_EQ(plaintext_of(storage() / "USR-12AB_credentials.enc"),
            R"({"apiKey":"AK-1","secretKey":"SK-1","apiSecret":"SK-1","testnet":false})");
  auto pair = user_pair("usr-12 ab");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->api_key, "AK-1");
  EXPECT_EQ(pair->secret_key, "SK-1");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, plaintext
    std::string code;
    std::optional<std::string> api_key;
  } cases[] = {
      {"blank secret in the upper-case file is passed over",
       {{"MIXED_credentials.enc", R"({"apiKey":"UP","secretKey":"  ","apiSecret":"","testnet":false})"},
        {"mixed_credentials.enc", R"({"apiKey":"LOW","secretKey":"S","apiSecret":"S","testnet":false})"}},
       "MiXeD", "LOW"},
      {"unchanged code last",
       {{"MiXeD_credentials.enc", R"({"apiKey":"SAME","secretKey":"S","apiSecret":"S","testnet":false})"}},
       "MiXeD", "SAME"},
      {"upper-case first",
       {{"MIXED_credentials.enc", R"({"apiKey":"UP","secretKey":"S","apiSecret":"S","testnet":false})"},
        {"mixed_credentials.enc", R"({"apiKey":"LOW","secretKey":"S","apiSecret":"S","testnet":false})"}},
       "mixed", "UP"},
      {"unreadable and not-a-record files are skipped silently",
       {{"MIXED_credentials.enc", "garbage!"}, {"mixed_credentials.enc", R"({"apiKey":"X"})"}},
       "MiXeD", std::nullopt},
      {"nothing of the code remains", {}, "!!! ...", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const char* f : {"MIXED_credentials.enc", "mixed_credentials.enc", "MiXeD_credentials.enc"})
      fs::remove(storage() / f);
    for (const auto& [name, plain] : c.files) {
      if (plain == "garbage!") write_raw(name, plain);
      else write_sealed(name, plain);
    }
    auto got = user_pair(c.code);
    ASSERT_EQ(got.has_value(), c.api_key.has_value()) << c.name;
    if (got) { EXPECT_EQ(got->api_key, *c.api_key) << c.name; }
  }
}

TEST_F(Store, AUsersKeysAreReadAgainOnceTheirFileOrTheMasterKeyChanges) {
  use_master_key_only();
  const auto record = [](const std::string& n) {
    return R"({"apiKey":"AK-)" + n + R"(","secretKey":"SK-)" + n + R"(","apiSecret":"SK-)" + n + R"(","testnet":false})";
  };
  ASSERT_TRUE(save_user_credentials("USR7", "AK-1", "SK-1"));
  for (int read = 0; read < 2; ++read) {
    auto pair = user_pair("usr7");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->api_key, "AK-1");
    EXPECT_EQ(pair->secret_key, "SK-1");
  }

  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> api_key;
  } cases[] = {
      {"replaced by another process", [&] { write_sealed("USR7_credentials.enc", record("2")); }, "AK-2"},
      {"re-written in place at the same size",
       [&] {
         auto sealed = protect_credentials_text(record("3"));
         ASSERT_TRUE(sealed);
         ASSERT_EQ(sealed->size(), fs::file_size(storage() / "USR7_credentials.enc"));
         std::ofstream(storage() / "USR7_credentials.enc", std::ios::binary | std::ios::in | std::ios::out) << *sealed;
       },
       "AK-3"},
      {"saved through the store", [&] { ASSERT_TRUE(save_user_credentials("USR7", "AK-4", "SK-4")); }, "AK-4"},
      {"a new master key: the file no longer opens",
       [&] { std::ofstream(config() / ".master_key") << std::string(64, 'a'); }, std::nullopt},
      {"removed", [&] { fs::remove(storage() / "USR7_credentials.enc"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    c.change();
    auto pair = load_user_credentials("usr7");
    ASSERT_TRUE(pair) << c.name;
    ASSERT_EQ(pair->has_value(), c.api_key.has_value()) << c.name;
    if (c.api_key) {
      EXPECT_EQ((*pair)->api_key, *c.api_key) << c.name;
    }
  }
}

TEST_F(Store, CodeWithNothingUsableIsRefusedForWritingAndDeletesOnlyTheGeneralPair) {
  ASSERT_TRUE(save_credentials("GENERALKEY1", "GENERALSEC1"));
  write_sealed("OTHER_credentials.enc", R"({"apiKey":"K","secretKey":"S","apiSecret":"S","testnet":false})");
  Status saved = save_user_credentials("çğ !!", "AK", "SK");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Invalid user_code for credential storage");
  EXPECT_TRUE(delete_user_credentials("çğ !!"));
  // No file of its own; the general pair, which any user without one falls back to, goes.
  EXPECT_FALSE(fs::exists(storage() / "credentials.enc"));
  EXPECT_TRUE(fs::exists(storage() / "OTHER_credentials.enc"));
}

TEST_F(Store, DeletingAUserRemovesEveryCaseOfItsFileAndTheGeneralPairAndNothingElse) {
  ASSERT_TRUE(save_credentials("GENERALKEY1", "GENERALSEC1"));
  for (const char* f : {"ABC_credentials.enc", "abc_credentials.enc", "aBc_credentials.enc", "OTHER_credentials.enc"})
    write_sealed(f, R"({"apiKey":"K","secretKey":"S","apiSecret":"S","testnet":false})");
  ASSERT_TRUE(delete_user_credentials(" aBc "));
  for (const char* f : {"ABC_credentials.enc", "abc_credentials.enc", "aBc_credentials.enc"})
    EXPECT_FALSE(fs::exists(storage() / f)) << f;
  EXPECT_TRUE(fs::exists(storage() / "OTHER_credentials.enc"));
  // Kept, the general pair would go on signing for this user (it stands in for any user
  // without a file of their own).
  EXPECT_FALSE(fs::exists(storage() / "credentials.enc"));
  EXPECT_FALSE(load_stored_credentials()->has_value());
  EXPECT_TRUE(delete_user_credentials("aBc"));  // nothing left: still success

  // A file that cannot be removed is reported, and stays.
  fs::create_directories(storage() / "ABC_credentials.enc" / "inner");
  Status failed = delete_user_credentials("abc");
  ASSERT_FALSE(failed);
  EXPECT_EQ(outermost_message(failed.error()), "Failed to remove credentials file");
  EXPECT_TRUE(fs::exists(storage() / "ABC_credentials.enc"));

  ASSERT_TRUE(save_credentials("GENERALKEY1", "GENERALSEC1"));
  EXPECT_TRUE(delete_credentials());
  EXPECT_FALSE(fs::exists(storage() / "credentials.enc"));
  EXPECT_TRUE(delete_credentials());  // a missing file is no failure
}

TEST_F(Store, LegacyGeneralFileIsResealedOnceByHasCredentials) {
  env_.set("COMPUTERNAME", "DESKTOP-7Q");
  write_raw("credentials.enc", kLegacyDesktop7Q);
  auto first = has_credentials();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  const std::string resealed = *files::read_all(storage() / "credentials.enc");
  EXPECT_TRUE(ipc_auth::is_protected_secret(resealed));
  EXPECT_EQ(*decrypt_credentials_text(resealed), kPlain);
  auto second = has_credentials();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(seal_->protect_calls(), 1);  // the sealed file is not written again
  EXPECT_EQ(*files::read_all(storage() / "credentials.enc"), resealed);

  fs::remove(storage() / "credentials.enc");
  auto none = has_credentials();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  write_raw("credentials.enc", "not base64!");
  auto broken = has_credentials();
  ASSERT_FALSE(broken);
  EXPECT_EQ(outermost_message(broken.error()), "Failed to decrypt credentials");
}

TEST_F(Store, MigrationMovesTheGeneralPairIntoTheUsersFile) {
  auto none = migrate_legacy_credentials("usr9");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(storage() / "USR9_credentials.enc"));

  env_.set("COMPUTERNAME", "DESKTOP-7Q");
  write_raw("credentials.enc", kLegacyDesktop7Q);  // the older form migrates too
  auto moved = migrate_legacy_credentials("usr9");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(fs::exists(storage() / "credentials.enc"));
  const std::string text = *files::read_all(storage() / "USR9_credentials.enc");
  EXPECT_TRUE(ipc_auth::is_protected_secret(text));
  EXPECT_EQ(*decrypt_credentials_text(text), kPlain);

  write_raw("credentials.enc", R"(MK_V2:AAAA)");
  auto broken = migrate_legacy_credentials("usr9");
  ASSERT_FALSE(broken);
  EXPECT_EQ(outermost_message(broken.error()), "Failed to decrypt legacy credentials");
  EXPECT_TRUE(fs::exists(storage() / "credentials.enc"));  // kept for another try
}

TEST_F(Store, DatabaseSettingsAreSealedWithTheirKeysInOrder) {
  struct Case {
    std::optional<std::uint16_t> port;
    const char* plain;
  } cases[] = {
      {std::nullopt, R"({"server":"db.local","database":"qv","username":"sa","password":"pä\"ss","port":null})"},
      {1433, R"({"server":"db.local","database":"qv","username":"sa","password":"pä\"ss","port":1433})"},
  };
  for (const auto& c : cases) {
    DatabaseSettings settings{"db.local", "qv", "sa", "pä\"ss", c.port};
    ASSERT_TRUE(save_database_credentials(settings));
    EXPECT_EQ(plaintext_of(storage() / "database_credentials.enc"), c.plain);
  }
}

TEST_F(Store, NoStorageFolderMeansNoKeysEvenWithAFileInTheWorkingDirectory) {
  // A credentials.enc in the working directory is not the user's storage: never read.
  const fs::path cwd = dir_.path() / "cwd";
  fs::create_directories(cwd);
  auto sealed = protect_credentials_text(kPlain);
  ASSERT_TRUE(sealed);
  std::ofstream(cwd / "credentials.enc") << *sealed;
  std::ofstream(dir_.path() / "blocker") << "a file where a folder must be";
  env_.set("XDG_DATA_HOME", (dir_.path() / "blocker" / "share").string());
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  auto loaded = load_stored_credentials();
  Status deleted = delete_credentials();
  auto pair = load_user_credentials("usr1");
  fs::current_path(before);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(outermost_message(loaded.error()), "Failed to create storage directory");
  EXPECT_FALSE(deleted);
  ASSERT_FALSE(pair);
  EXPECT_TRUE(fs::exists(cwd / "credentials.enc"));
}

TEST_F(Store, ReSealingAnOlderFileNeverUndoesASaveMadeMeanwhile) {
  env_.set("COMPUTERNAME", "DESKTOP-7Q");
  const fs::path path = write_raw("USR3_credentials.enc", kLegacyDesktop7Q);
  // Another writer holds the folder's lock while the reader opens the older file.
  const int lock_fd = ::open((storage() / ".credentials.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  std::optional<UserKeyPair> read;
  std::thread reader([&] {
    auto pair = load_user_credentials("usr3");
    if (pair && *pair) read = **pair;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader waits to re-seal
  auto fresh = protect_credentials_text(R"({"apiKey":"NEW","secretKey":"NEWS","apiSecret":"NEWS","testnet":false})");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(files::write_atomic(path, *fresh, files::Mode::secret));
  ::close(lock_fd);  // the writer is done
  reader.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->api_key, "AK1");  // it read the older file ...
  EXPECT_EQ(*files::read_all(path), *fresh);  // ... and left the newer keys in place
}

const std::string kPairA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kPairB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

TEST_F(Store, AReaderRacingAWriterAlwaysFindsOneWholePair) {
  ASSERT_TRUE(save_user_credentials("RACE", kPairA, kPairA));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      const std::string& v = i % 2 ? kPairA : kPairB;
      ASSERT_TRUE(save_user_credentials("race", v, v));
    }
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    auto pair = load_user_credentials("race");
    ASSERT_TRUE(pair && *pair) << (pair ? "none" : pair.error());
    ASSERT_TRUE((*pair)->api_key == kPairA || (*pair)->api_key == kPairB);
    ASSERT_EQ((*pair)->api_key, (*pair)->secret_key);
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST_F(Store, KillingAWriterMidSaveLeavesTheOldOrTheNewFileWhole) {
  ASSERT_TRUE(save_user_credentials("CRASH", kPairA, kPairA));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        const std::string& v = i % 2 ? kPairA : kPairB;
        (void)save_user_credentials("CRASH", v, v);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 4));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto pair = load_user_credentials("CRASH");
    ASSERT_TRUE(pair && *pair) << "round " << round;
    EXPECT_TRUE((*pair)->api_key == kPairA || (*pair)->api_key == kPairB) << "round " << round;
    EXPECT_EQ((*pair)->api_key, (*pair)->secret_key);
    // The lock died with the writer: the next save is not held up.
    ASSERT_TRUE(save_user_credentials("CRASH", kPairA, kPairA));
  }
}

}  // namespace
}  // namespace quorvel::credential_manager
