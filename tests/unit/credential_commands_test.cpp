#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "credential_commands/credential_commands.hpp"
#include "credential_manager.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/core_ipc_secret.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/e2ee.hpp"
#include "net/http_types.hpp"
#include "runtime/runtime.hpp"
#include "security/encoding.hpp"
#include "support/secret_home.hpp"

namespace quorvel::credential_commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPlain = R"({"apiKey":"AK1","secretKey":"SK1","apiSecret":"SK1","testnet":false})";

class Commands : public testing::SecretHome {
 protected:
  void SetUp() override {
    SecretHome::SetUp();
    deps_.update_api_key_status = [this](std::string user, bool has_key,
                                         std::optional<std::string> trx) -> runtime::Task<Status> {
      // The report runs under db_lock and never under the file lock.
      reports_.push_back(fmt::format("{} {} {} db_lock={} files_lock={}", user, has_key, trx.value_or("-"),
                                     deps_.db_lock->is_locked(), deps_.credential_manager->is_locked()));
      Status out;
      if (fail_report_) out = fail("Failed to update API key status after 3 attempts");
      co_return out;
    };
    deps_.set_exchange_credentials = [this](const records::BinanceCredentials& c) { handed_.push_back(c); };
  }

  Result<json> run(runtime::Task<Result<json>> task) { return rt_.block_on(std::move(task)); }
  std::string text_of(const Result<json>& r) { return r ? r->dump() : "error: " + r.error(); }
  void write_sealed(const std::string& name, const std::string& plain) {
    auto sealed = credential_manager::protect_credentials_text(plain);
    ASSERT_TRUE(sealed);
    fs::create_directories(storage());
    std::ofstream(storage() / name) << *sealed;
  }
  void write_raw(const std::string& name, const std::string& text) {
    fs::create_directories(storage());
    std::ofstream(storage() / name) << text;
  }

  runtime::Runtime rt_{2};
  CredentialCommandDeps deps_;
  std::vector<std::string> reports_;
  std::vector<records::BinanceCredentials> handed_;
  bool fail_report_ = false;
};

TEST_F(Commands, GeneralKeysSaveLoadCheckAndDelete) {
  EXPECT_EQ(text_of(run(save_credentials(deps_, "123456789", "123456789"))),
            "error: Failed to save credentials: API key ve secret key çok kısa");
  EXPECT_EQ(text_of(run(save_credentials(deps_, "KEY-0123456", "  "))),
            "error: Failed to save credentials: API key ve secret key boş olamaz");
  EXPECT_EQ(text_of(run(has_credentials(deps_))), "false");
  EXPECT_EQ(text_of(run(load_credentials(deps_))), "null");
  EXPECT_EQ(text_of(run(save_credentials(deps_, "KEY-0123456", "SEC-0123456"))), R"("Credentials saved successfully")");
  EXPECT_EQ(text_of(run(has_credentials(deps_))), "true");
  EXPECT_EQ(text_of(run(load_credentials(deps_))),
            R"({"apiKey":"KEY-0123456","apiSecret":"SEC-0123456","secretKey":"SEC-0123456","testnet":false})");
  EXPECT_TRUE(fs::exists(storage() / "credentials.enc"));
  EXPECT_FALSE(fs::exists(storage() / "KEY-0123456_credentials.enc"));
  EXPECT_TRUE(handed_.empty());  // the exchange client keeps its keys
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(text_of(run(delete_credentials(deps_))), R"("Credentials deleted successfully")");
  EXPECT_FALSE(fs::exists(storage() / "credentials.enc"));

  write_raw("credentials.enc", "not base64!");
  EXPECT_EQ(text_of(run(has_credentials(deps_))), "error: Failed to check credentials: Failed to decrypt credentials");
  EXPECT_EQ(text_of(run(load_credentials(deps_))), "error: Failed to load credentials: Failed to decrypt credentials");
}

TEST_F(Commands, UserKeysAreShownMaskedAndBlankCodesTouchNothing) {
  for (std::optional<std::string> code : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>(" \t ")}) {
    EXPECT_EQ(text_of(run(load_user_api_credentials(deps_, code))), "null");
  }
  EXPECT_FALSE(fs::exists(storage()));  // not even the folder was made

  write_sealed("USR42_credentials.enc", R"({"apiKey":" AK-42 ","secretKey":"SK-42","apiSecret":"SK-42","testnet":false})");
  auto shown = run(load_user_api_credentials(deps_, std::string(" usr42 ")));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["apiKey"], "AK-42");
  EXPECT_EQ((*shown)["hasSecretKey"], true);
  const std::string mask = (*shown)["secretKeyMasked"];
  EXPECT_EQ(mask.size(), 96u);
  std::string bullets;
  for (int i = 0; i < 32; ++i) bullets += "\u2022";
  EXPECT_EQ(mask, bullets);
  EXPECT_EQ(shown->dump().find("SK-42"), std::string::npos);
  EXPECT_EQ(text_of(run(load_user_api_credentials(deps_, std::string("nobody")))), "null");
}

TEST_F(Commands, DeletingUserKeysReportsToTheCloudOnlyForARealCode) {
  // A blank code has no files of its own; the general pair, which stands in for any user,
  // goes all the same.
  write_sealed("credentials.enc", kPlain);
  EXPECT_EQ(text_of(run(delete_user_api_credentials(deps_, std::string("  ")))), R"("User API credentials deleted")");
  EXPECT_FALSE(fs::exists(storage() / "credentials.enc"));
  EXPECT_TRUE(reports_.empty());

  write_sealed("credentials.enc", kPlain);
  write_sealed("USR1_credentials.enc", kPlain);
  write_sealed("usr1_credentials.enc", kPlain);
  EXPECT_EQ(text_of(run(delete_user_api_credentials(deps_, std::string(" Usr1 ")))), R"("User API credentials deleted")");
  EXPECT_FALSE(fs::exists(storage() / "USR1_credentials.enc"));
  EXPECT_FALSE(fs::exists(storage() / "usr1_credentials.enc"));
  // Left behind, the general pair would still sign this user's orders.
  EXPECT_FALSE(fs::exists(storage() / "credentials.enc"));
  EXPECT_EQ(reports_, std::vector<std::string>{"Usr1 false - db_lock=true files_lock=false"});

  fail_report_ = true;  // the cloud's failure is not the command's
  EXPECT_EQ(text_of(run(delete_user_api_credentials(deps_, std::string("usr1")))), R"("User API credentials deleted")");

  reports_.clear();
  fs::create_directories(storage() / "USR2_credentials.enc" / "x");
  EXPECT_EQ(text_of(run(delete_user_api_credentials(deps_, std::string("usr2")))),
            "error: Failed to delete user api credentials: Failed to remove credentials file");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(Commands, MigrationMovesTheGeneralPairAndReportsIt) {
  EXPECT_EQ(text_of(run(migrate_legacy_credentials(deps_, "usr5"))), "false");
  EXPECT_TRUE(reports_.empty());
  write_sealed("credentials.enc", kPlain);
  fail_report_ = true;
  EXPECT_EQ(text_of(run(migrate_legacy_credentials(deps_, "usr5"))), "true");
  EXPECT_EQ(reports_, std::vector<std::string>{"usr5 true - db_lock=true files_lock=false"});
  EXPECT_FALSE(fs::exists(storage() / "credentials.enc"));
  EXPECT_EQ(text_of(run(load_user_api_credentials(deps_, std::string("USR5")))).substr(0, 16), R"({"apiKey":"AK1",)");
  write_raw("credentials.enc", "MK_V2:AAAA");
  EXPECT_EQ(text_of(run(migrate_legacy_credentials(deps_, "usr5"))),
            "error: Migration failed: Failed to decrypt legacy credentials");
}

TEST_F(Commands, DatabaseSettingsAndTheExchangeClientsKeys) {
  credential_manager::DatabaseSettings s{"db", "qv", "sa", "pw", std::nullopt};
  EXPECT_EQ(text_of(run(save_database_credentials(deps_, s))), R"("Database credentials saved successfully")");
  EXPECT_TRUE(fs::exists(storage() / "database_credentials.enc"));
  {
    std::ofstream(dir_.path() / "blocker") << "x";
    testing::ScopedEnv moved("XDG_DATA_HOME", (dir_.path() / "blocker" / "share").string());
    EXPECT_EQ(text_of(run(save_database_credentials(deps_, s))),
              "error: Failed to save database credentials: Failed to create storage directory");
  }
  records::BinanceCredentials c{"AK", "SK", "SK", true};
  EXPECT_EQ(text_of(run(set_binance_credentials(deps_, c))), R"("Binance credentials set successfully")");
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(handed_[0], c);
}

TEST_F(Commands, MachineIdIsStable) {
  auto first = run(get_machine_id());
  ASSERT_TRUE(first) << first.error();
  const std::string id = *first;
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text_of(run(get_machine_id())), first->dump());
}

TEST_F(Commands, DeviceSecretCommands) {
  env_.set("DEVICE_SECRET", "from-environment");
  EXPECT_EQ(get_device_secret_cmd("   "), "");  // the store is not even asked
  EXPECT_EQ(get_device_secret_cmd("dev1"), "from-environment");
  env_.unset("DEVICE_SECRET");
  auto refused = save_device_secret_cmd("dev1", " \t ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Device secret cannot be empty");
  auto stored = save_device_secret_cmd("dev1", "  s3cret ");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_null());
  EXPECT_EQ(get_device_secret_cmd(" dev1 "), "s3cret");
  EXPECT_EQ(get_device_secret_cmd("dev2"), "");
}

// The remote payload, opened as the core on the server opens it.
class RemotePayload : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    env_.unset("QUORVEL_E2EE_KEY_SUFFIX");
    ASSERT_TRUE(ipc_auth::store_device_secret("DEV-A", "secret-of-a"));
    ASSERT_TRUE(ipc_auth::store_device_secret("DEV-B", "secret-of-b"));  // the latest
    write_sealed("USR7_credentials.enc",
                 R"({"apiKey":"STORED-AK","secretKey":"STORED-SK","apiSecret":"STORED-SK","testnet":false})");
  }
  // The plaintext the payload opens to under the device's secret.
  std::string open(const Result<json>& payload, const std::string& device_secret) {
    if (!payload) return "error: " + payload.error();
    EXPECT_EQ((*payload)["e2ee"], "aes256gcm_v1");
    auto plain = ipc_auth::decrypt_e2ee_payload(device_secret, (*payload)["nonce"].get<std::string>(),
                                                (*payload)["ciphertext"].get<std::string>());
    return plain ? *plain : "open failed: " + plain.error();
  }
};

TEST_F(RemotePayload, KeysComeFromTheArgumentsOrTheUsersFile) {
  const std::string mask = std::string(kSecretMask);
  struct Case {
    const char* name;
    RemotePayloadArgs args;
    std::string opened;  // under DEV-A's secret
  } cases[] = {
      {"masked secret: the stored one", {"usr7", "DEV-A", "NEW-AK", mask, std::nullopt},
       R"({"apiKey":"NEW-AK","secretKey":"STORED-SK","switchToReal":true})"},
      {"keep-existing secret and no key: both stored", {"USR7", "DEV-A", std::nullopt, "__KEEP_EXISTING__", false},
       R"({"apiKey":"STORED-AK","secretKey":"STORED-SK","switchToReal":false})"},
      {"given keys trimmed, nothing read", {"usr7", " DEV-A ", "  AK ", " SK\t", true},
       R"({"apiKey":"AK","secretKey":"SK","switchToReal":true})"},
      {"no user code: given keys only", {std::nullopt, "DEV-A", "AK", "SK", std::nullopt},
       R"({"apiKey":"AK","secretKey":"SK","switchToReal":true})"},
      {"text written as UTF-8, escaped as JSON", {"", "DEV-A", "ä\"\\k", "s\x01", false},
       "{\"apiKey\":\"ä\\\"\\\\k\",\"secretKey\":\"s\\u0001\",\"switchToReal\":false}"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(run(encrypt_remote_credentials_payload(deps_, c.args)), "secret-of-a"), c.opened) << c.name;
}

TEST_F(RemotePayload, RefusalsAndTheDeviceSecretThatKeysIt) {
  const std::string mask = std::string(kSecretMask);
  struct Case {
    const char* name;
    RemotePayloadArgs args;
    std::string error;
  } cases[] = {
      {"mask without a stored file", {"usr8", "DEV-A", "AK", mask, std::nullopt}, "API key and secret key are required"},
      {"mask without a user code", {std::nullopt, "DEV-A", "AK", mask, std::nullopt}, "API key and secret key are required"},
      {"no key at all", {std::nullopt, "DEV-A", std::nullopt, "SK", std::nullopt}, "API key and secret key are required"},
      {"unknown device", {std::nullopt, "DEV-Z", "AK", "SK", std::nullopt},
       "Paired device secret unavailable for E2EE credential encryption"},
  };
  for (const auto& c : cases) {
    auto r = run(encrypt_remote_credentials_payload(deps_, c.args));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A blank device id takes the most recent secret.
  RemotePayloadArgs latest{std::nullopt, "   ", "AK", "SK", std::nullopt};
  auto payload = run(encrypt_remote_credentials_payload(deps_, latest));
  EXPECT_EQ(open(payload, "secret-of-b"), R"({"apiKey":"AK","secretKey":"SK","switchToReal":true})");
  EXPECT_EQ(open(payload, "secret-of-a"), "open failed: E2EE decryption failed: authentication failed");

  // Nothing stored anywhere.
  fs::remove(config() / "device_secrets.json");
  auto none = run(encrypt_remote_credentials_payload(deps_, latest));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Paired device secret unavailable for E2EE credential encryption");
}

TEST_F(RemotePayload, EverySealingIsFreshAndSizedByThePlaintext) {
  RemotePayloadArgs args{std::nullopt, "DEV-A", "AK", "SK", std::nullopt};
  auto a = run(encrypt_remote_credentials_payload(deps_, args));
  auto b = run(encrypt_remote_credentials_payload(deps_, args));
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)["nonce"], (*b)["nonce"]);
  EXPECT_NE((*a)["ciphertext"], (*b)["ciphertext"]);
  EXPECT_EQ(open(a, "secret-of-a"), open(b, " secret-of-a\n"));
  EXPECT_EQ(a->dump().substr(0, 14), R"({"ciphertext":)");  // keys in order: ciphertext, e2ee, nonce
  for (std::size_t p : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(100)}) {
    auto sealed = ipc_auth::seal_remote_payload("secret-of-a", std::string(p, 'x'));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->nonce.size(), 16u);
    EXPECT_EQ(sealed->ciphertext.size(), 4 * ((p + 16 + 2) / 3)) << p;
  }
  auto blank = ipc_auth::seal_remote_payload(" \n", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Device secret is empty");
}

TEST_F(RemotePayload, KnownAnswer) {
  // Sealed once, independently, with Python's cryptography package:
  //   key   = sha256(b"dev-secret-123" + b":vault_tnl_k7"), nonce = bytes(range(12))
  //   AESGCM(key).encrypt(nonce, b'{"apiKey":"AK","secretKey":"SK","switchToReal":true}', None)
  const std::string plaintext = remote_credentials_plaintext("AK", "SK", true);
  EXPECT_EQ(plaintext, R"({"apiKey":"AK","secretKey":"SK","switchToReal":true})");
  auto opened = ipc_auth::decrypt_e2ee_payload(
      "dev-secret-123", "AAECAwQFBgcICQoL",
      "E+ZnbUAcbucyn9oeechaDdskyIQvm+R8jqCflHYr+lhBYIrE1G7BfGKAFIVVFCct0hBTvdYZtS8dSvoVnqdoWjiCZVo=");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, plaintext);
}

TEST_F(Commands, SignInTokenFileAndRefreshWindow) {
  EXPECT_TRUE(ipc_auth::delete_auth_token());
  records::TokenData token;
  token.access_token = "a";
  token.refresh_token = "r";
  token.user_code = "U";
  token.user_name = "N";
  token.email = "e@x";
  const auto now = std::chrono::system_clock::now();
  token.expires_at = records::utc_instant_from(now + std::chrono::hours(1));
  ASSERT_TRUE(ipc_auth::save_auth_token(token));
  ASSERT_TRUE(fs::exists(config() / "auth_token.enc"));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ipc_auth::delete_auth_token());
  EXPECT_FALSE(fs::exists(config() / "auth_token.enc"));
  fs::create_directories(config() / "auth_token.enc" / "x");
  Status stuck = ipc_auth::delete_auth_token();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().starts_with("Failed to delete token file")) << stuck.error();

  struct Case {
    std::chrono::seconds left;
    bool refresh;
  } cases[] = {{std::chrono::hours(23), true},  {std::chrono::hours(25), false}, {std::chrono::seconds(-60), true},
               {std::chrono::seconds(86400), false}, {std::chrono::seconds(86399), true}};
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  for (const auto& c : cases) {
    token.expires_at = records::utc_instant_from(at + c.left);
    EXPECT_EQ(ipc_auth::token_needs_refresh(token, at), c.refresh) << c.left.count();
  }
}

TEST_F(Commands, CoreRequestsCarryTheSameSecretForTheWholeProcess) {
  net::HttpRequest first, second;
  ipc_auth::add_core_secret_header(first);
  std::ofstream(config() / "core_ipc.key") << std::string(64, 'f');
  ipc_auth::add_core_secret_header(second);
  ASSERT_EQ(first.headers.size(), 1u);
  EXPECT_EQ(first.headers[0].first, "X-Core-Secret");
  EXPECT_GE(first.headers[0].second.size(), 32u);
  EXPECT_EQ(second.headers, first.headers);
}

}  // namespace
}  // namespace quorvel::credential_commands
