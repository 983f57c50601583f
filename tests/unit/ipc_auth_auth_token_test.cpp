/*
 * Saves, loads and damages the token file in a private home directory and then builds request
 * headers from it. A token is written as sealed JSON; loading opens the seal, parses the record
 * and also converts files in the older format. resolve_auth_token and the header functions sit on
 * top of this and turn to the AUTH_TOKEN variable when no usable token is saved. The core and
 * shared header variants differ in how they treat a blank saved token and in whether they send the
 * device id, so tests often call both. File content and environment carry over between steps
 * within a test, so the order of its steps matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/sealing.hpp"
#include "support/secret_home.hpp"

namespace quorvel::ipc_auth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Made once with Python's cryptography: AESGCM(sha256(b"QUORVEL_LOGN_PASSE_VAULTED_PIN_R9_1987"))
// .encrypt(bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaab"), <the JSON below>, None), base64 of
// nonce || ciphertext || tag. JSON: access_token "acc", refresh_token "ref", expires_at
// "2030-01-02T03:04:05Z", user_code "USR42", user_name "Ada", email "ada@example.test",
// four nulls, is_allowed true, is_api_key false.
constexpr const char* kLegacyToken =
    "oKGio6SlpqeoqaqrnI4QK1HjjJyjZys4A25KZid+YmTL4PePDIMfzkan0uzP4g1VH8j8xbNg1NuCmc273dpUz5OszWPB"
    "/0pR0xpij5dFq82hTvnTtAOY7Tc9j5znbB6xgMkvtvd+8qPCkglS5FX/FU2raOQdrDA8Gar8INyNNYrcMn03WP06S3Tg"
    "yv/KTG1eXZTE1Z58j8ARrtu1YjKcy51fxmdE11L2dRrbrsblXZifDEuv/HWykHEPoivTq6QtrU2CQB9cI1i1HCit4W0T"
    "JLSEFl5gGEkSpGhY6CDTMhlJ9lc/0s3OBnnEUSvJqdk7MGQyjskB3i86LIkHBFLTcsVbV4Fa9vRGVAhDi3uGJRAQR3zu"
    "2lBBqqvwopg=";

// Keeps the permission bits and drops the file type, so the result compares directly with values
// such as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The fields not set here keep their defaults, and the access token is a parameter so that tests
// can try blank, padded or prefixed ones.
TokenData sample_token(std::string access = "access-1") {
  TokenData t;
  t.access_token = std::move(access);
  t.refresh_token = "refresh-1";
  // Midnight of 2 January 2030 plus 3 h 4 min 5 s, which is 2030-01-02T03:04:05Z.
  t.expires_at = records::utc_instant_from(std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} +
                                           3h + 4min + 5s);
  t.user_code = "USR42";
  t.user_name = "Ada";
  t.email = "ada@example.test";
  t.user_mode = "real";
  t.is_allowed = true;
  return t;
}

// Adds direct access to the token file, so that a test can plant content that save_auth_token
// would not write and can see what was really stored.
class TokenStore : public quorvel::testing::SecretHome {
 protected:
  fs::path file() const { return config() / "auth_token.enc"; }
  void write_raw(const std::string& text) {
    // A test may plant a file before any library call has created the directory.
    fs::create_directories(config());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Goes around save_auth_token to seal text that is not a valid record. ASSERT_TRUE needs a void
  // function and ends only this helper, not the calling test.
  void write_sealed_json(const std::string& json_text) {
    auto sealed = dpapi_protect(json_text);
    ASSERT_TRUE(sealed);
    write_raw(*sealed);
  }
  std::string unsealed_file() {
    auto opened = dpapi_unprotect(*files::read_all(file()));
    // The result has two layers, an error outside and an optional inside. Either one being empty
    // gives the marker text, so a comparison with the expected JSON fails readably.
    return opened && opened->has_value() ? **opened : "<not sealed>";
  }
};

// A missing file is a success without a token, not an error: the outer result holds, the inner
// optional is empty. Asking for the path is enough to create the directory, open to its owner
// alone.
TEST_F(TokenStore, NoFileIsNoTokenAndThePathExists) {
  auto path = auth_token_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, file());
  EXPECT_EQ(mode_of(config()), 0700u);
  auto loaded = load_auth_token();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(TokenStore, SaveSealsAndLoadReadsBack) {
  // The second round saves over the file of the first, and the prefix shows which kind of seal was
  // used.
  for (bool user_seal : {true, false}) {
    if (user_seal) use_user_seal();
    else use_master_key_only();
    ASSERT_TRUE(save_auth_token(sample_token()));
    const std::string text = *files::read_all(file());
    EXPECT_TRUE(text.starts_with(user_seal ? "DPAPI_V2:" : "MK_V2:"));
    EXPECT_EQ(text.find("access-1"), std::string::npos);
    EXPECT_EQ(mode_of(file()), 0600u);
    auto loaded = load_auth_token();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, sample_token());
  }
}

TEST_F(TokenStore, ExpiryWithAnOffsetIsSavedInUtc) {
  // 06:04:05 at +03:00 is 03:04:05 in UTC. The record also spells the flag isApiKey and lacks the
  // nullable fields; saving writes is_api_key and explicit nulls.
  write_sealed_json(
      R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-02T06:04:05+03:00",)"
      R"("user_code":"USR1","user_name":"U","email":"e","is_allowed":false,"isApiKey":true})");
  auto loaded = load_auth_token();
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error());
  EXPECT_TRUE((*loaded)->is_api_key);
  ASSERT_TRUE(save_auth_token(**loaded));
  // Compares the whole text, so the order of the fields is fixed as well.
  EXPECT_EQ(unsealed_file(),
            R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-02T03:04:05Z",)"
            R"("user_code":"USR1","user_name":"U","email":"e","binance_trx":null,"user_mode":null,)"
            R"("api_saved_at":null,"created_at":null,"is_allowed":false,"is_api_key":true})");
}

TEST_F(TokenStore, NeverExpiringAndLeapSecondExpiriesStaySignedIn) {
  // Such a file, written by the desktop program or an older build, must keep the user
  // signed in and be saved back unchanged.
  for (const char* expiry : {"9999-12-31T23:59:59Z", "2016-12-31T23:59:60Z"}) {
    const std::string json_text =
        std::string(R"({"access_token":"a","refresh_token":"r","expires_at":")") + expiry +
        R"(","user_code":"USR1","user_name":"U","email":"e","binance_trx":null,"user_mode":null,)"
        R"("api_saved_at":null,"created_at":null,"is_allowed":true,"is_api_key":false})";
    write_sealed_json(json_text);
    auto loaded = load_auth_token();
    ASSERT_TRUE(loaded && loaded->has_value()) << expiry << ": " << (loaded ? "" : loaded.error());
    EXPECT_EQ((*loaded)->user_code, "USR1");
    ASSERT_TRUE(save_auth_token(**loaded));
    EXPECT_EQ(unsealed_file(), json_text);
  }
}

TEST_F(TokenStore, LegacyFileIsReadOnceThenStoredSealed) {
  // Older files are bare base64 without a seal prefix. Loading one also rewrites it, so reading
  // has a side effect on the disk.
  write_raw(kLegacyToken);
  auto loaded = load_auth_token();
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error());
  EXPECT_EQ((*loaded)->access_token, "acc");
  EXPECT_EQ((*loaded)->user_code, "USR42");
  const std::string resealed = *files::read_all(file());
  EXPECT_TRUE(is_protected_secret(resealed));
  // The clear record is gone ("acc" alone can turn up by chance in the sealed text).
  EXPECT_EQ(resealed.find("\"access_token\""), std::string::npos);
  // The built-in key is no longer needed, and the file is not written again.
  env_.set("QUORVEL_LEGACY_TOKEN_KEY", "something else");
  auto again = load_auth_token();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, **loaded);
  EXPECT_EQ(*files::read_all(file()), resealed);
  // The one call comes from the conversion; the second load found a sealed file and sealed
  // nothing.
  EXPECT_EQ(seal_->protect_calls(), 1);
}

// A failed load must leave the file as it was, since overwriting it would destroy a token that
// might still be readable under the right key or user.
TEST_F(TokenStore, BrokenFilesGiveTheirErrorsAndStayUnchanged) {
  const std::string no_email =
      R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-02T03:04:05Z",)"
      R"("user_code":"USR1","user_name":"U","is_allowed":true})";
  struct Case {
    const char* name;
    std::string content;  // "json:" = sealed JSON
    // Only the start is compared, because some messages go on with details of the failure.
    std::string error_prefix;
  } cases[] = {
      {"legacy with a line end", std::string(kLegacyToken) + "\n", "Failed to decode token: Invalid symbol "},
      {"empty file", "", "Invalid encrypted token"},
      {"legacy too short", "QUJD", "Invalid encrypted token"},
      {"legacy under another key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Decryption failed: authentication failed"},
      {"sealed by another user", "DPAPI_V2:", "Failed to unseal auth token: Windows DPAPI CryptUnprotectData failed"},
      {"damaged MK_V2", "MK_V2:QUJD", "Failed to unseal auth token: Invalid MK_V2 payload length"},
      {"record without email", "json:" + no_email, "Failed to deserialize V2 token: missing field `email`"},
      {"sealed non-UTF-8", "json:\xff\xfe", "Failed to decode UTF-8 token payload: "},
  };
  for (const auto& c : cases) {
    if (c.content.starts_with("json:")) write_sealed_json(c.content.substr(5));
    else write_raw(c.content);
    // Read back from disk because the sealed form of a "json:" row is not known beforehand.
    const std::string before = *files::read_all(file());
    auto loaded = load_auth_token();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(loaded.error().starts_with(c.error_prefix)) << c.name << ": " << loaded.error();
    EXPECT_EQ(*files::read_all(file()), before) << c.name;
  }
}

// A saved token wins over the variable unless it is blank or the file cannot be read. The variable
// is trimmed, the saved token is handed on with its spaces.
TEST_F(TokenStore, ResolveFallsBackToTheEnvironment) {
  EXPECT_EQ(resolve_auth_token(), std::nullopt);
  env_.set("AUTH_TOKEN", "  env-token  ");
  EXPECT_EQ(resolve_auth_token(), "env-token");
  ASSERT_TRUE(save_auth_token(sample_token(" saved-token ")));
  EXPECT_EQ(resolve_auth_token(), " saved-token ");  // untrimmed
  ASSERT_TRUE(save_auth_token(sample_token("   ")));
  EXPECT_EQ(resolve_auth_token(), "env-token");
  write_raw("garbage!");
  EXPECT_EQ(resolve_auth_token(), "env-token");
}

// Stands in for a real request: the apply functions accept this type and append name and value
// pairs to its headers.
struct FakeRequest {
  std::vector<std::pair<std::string, std::string>> headers;
};

// Matches the exact spelling of the name and returns the first hit; nullopt tells an absent header
// from one with an empty value.
std::optional<std::string> header(const AuthHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (k == name) return v;
  return std::nullopt;
}

class AuthHeadersTest : public TokenStore {};

TEST_F(AuthHeadersTest, BearerFromEnvironmentWithoutAFile) {
  env_.set("AUTH_TOKEN", "  tok  ");
  EXPECT_EQ(header(core_auth_headers(), "Authorization"), "Bearer tok");
  EXPECT_EQ(header(auth_headers(), "Authorization"), "Bearer tok");
}

// The check for the prefix respects case, so "bearer abc" is taken as a bare token and gets a
// second prefix. Outer spaces go before the prefix is added: " abc " becomes "Bearer abc".
TEST_F(AuthHeadersTest, BearerPrefixIsKeptOnlyInItsExactForm) {
  struct Case {
    const char* token;
    const char* header;
  } cases[] = {{"Bearer abc", "Bearer abc"}, {"bearer abc", "Bearer bearer abc"},
               {"abc", "Bearer abc"},        {" abc ", "Bearer abc"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(save_auth_token(sample_token(c.token)));
    EXPECT_EQ(header(core_auth_headers(), "Authorization"), c.header) << c.token;
    EXPECT_EQ(header(auth_headers(), "Authorization"), c.header) << c.token;
  }
}

// For the core variant a blank saved token counts as none, so the variable is used. For the shared
// variant the saved record settles the matter, and no Authorization header is sent.
TEST_F(AuthHeadersTest, BlankSavedTokenDiffersBetweenVariants) {
  ASSERT_TRUE(save_auth_token(sample_token("")));
  env_.set("AUTH_TOKEN", "env-token");
  EXPECT_EQ(header(core_auth_headers(), "Authorization"), "Bearer env-token");
  EXPECT_EQ(header(auth_headers(), "Authorization"), std::nullopt);
  // An unreadable file counts as no file for both.
  write_raw("garbage!");
  EXPECT_EQ(header(auth_headers(), "Authorization"), "Bearer env-token");
}

TEST_F(AuthHeadersTest, DeviceHeaders) {
  // The secret is stored under an upper-case id and asked for in lower case with spaces: the
  // lookup ignores both. The id header is trimmed but keeps its case, and the secret loses its
  // spaces.
  ASSERT_TRUE(store_device_secret("AB12CD", " dev-secret "));
  auto core = core_auth_headers("  ab12cd ");
  EXPECT_EQ(header(core, "x-device-id"), "ab12cd");
  EXPECT_EQ(header(core, "X-Device-Secret"), "dev-secret");
  EXPECT_EQ(header(core, "Authorization"), std::nullopt);
  auto shared = auth_headers("ab12cd");
  EXPECT_EQ(header(shared, "X-Device-Secret"), "dev-secret");
  EXPECT_EQ(header(shared, "x-device-id"), std::nullopt);
  // Blank ids add no id header; an unknown id has no secret.
  EXPECT_EQ(header(core_auth_headers("   "), "x-device-id"), std::nullopt);
  EXPECT_EQ(header(core_auth_headers("ZZ99ZZ"), "X-Device-Secret"), std::nullopt);

  FakeRequest req;
  req.headers.emplace_back("Accept", "application/json");
  apply_core_auth_headers(req, "ab12cd");
  // Headers already on the request stay in front; the secret comes next and the id last.
  ASSERT_EQ(req.headers.size(), 3u);
  EXPECT_EQ(req.headers[0].first, "Accept");
  EXPECT_EQ(req.headers[1], (std::pair<std::string, std::string>{"X-Device-Secret", "dev-secret"}));
  EXPECT_EQ(req.headers[2], (std::pair<std::string, std::string>{"x-device-id", "ab12cd"}));
  FakeRequest shared_req;
  apply_auth_headers(shared_req);
  EXPECT_EQ(shared_req.headers.size(), 1u);  // the _latest secret
}

}  // namespace
}  // namespace quorvel::ipc_auth
