#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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
      {"  usr-12.3  ", "credentials.enc", "usr-123_credentials.enc"},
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

}  // namespace
}  // namespace quorvel::credential_manager
