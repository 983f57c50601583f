// UPDATE_CREDENTIALS through the dispatcher (and once through the cloud's queue and the poll
// loop): payloads sealed here with AES-256-GCM under the device's derived key, the keys as the
// exchange client holds them, the server environment file in the temporary folder, the mode
// switch and its jobs, the acknowledgement at the cloud stand-in, and every refusal. Also the
// environment text rewrite on its own.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "binance/transport/client.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/env_file.hpp"
#include "core_remote_arms_support.hpp"
#include "ipc_auth/auth_token.hpp"
#include "platform/user_seal.hpp"
#include "records/binance_credentials.hpp"
#include "settings.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using remote::EnvUpdate;

// ---- The environment text rewrite ------------------------------------------------------------

TEST(EnvLinesUpsert, KeepsOtherLinesReplacesRemovesAndAppends) {
  // The order of this list matters: keys the text lacks are appended in list order, so empty text
  // yields the API key line, then the secret key, then the token.
  const std::vector<EnvUpdate> keys = {{"BINANCE_API_KEY", "k"}, {"BINANCE_SECRET_KEY", "s"}, {"AUTH_TOKEN", "t"}};
  // An update whose value is nullopt asks for the key's line to be taken out. A key that is not in
  // the text is then left out and not appended.
  const std::vector<EnvUpdate> removals = {{"BINANCE_API_KEY", std::nullopt}, {"BINANCE_SECRET_KEY", std::nullopt}};
  // Each row gives a text, the updates and the whole text expected back. In the first row the
  // carriage returns go, the spaced " BINANCE_API_KEY = old" still matches its key and is replaced
  // where it stands, the repeat is dropped, and the two keys not found are appended. The result
  // ends every line with a plain line feed, even where the input's last line had none.
  struct Case {
    const char* what;
    std::string existing;
    std::vector<EnvUpdate> updates;
    std::string expected;
  } cases[] = {
      {"carriage returns, a comment, a spaced key line and a repeat",
       "A=1\r\n# comment\r\n BINANCE_API_KEY = old\r\nBINANCE_API_KEY=again\r\n",
       {{"BINANCE_API_KEY", "k"}, {"BINANCE_SECRET_KEY", "s"}, {"AUTH_TOKEN", "t"}},
       "A=1\n# comment\nBINANCE_API_KEY=k\nBINANCE_SECRET_KEY=s\nAUTH_TOKEN=t\n"},
      {"an export line is another key", "export BINANCE_API_KEY=old\n", {{"BINANCE_API_KEY", "k"}},
       "export BINANCE_API_KEY=old\nBINANCE_API_KEY=k\n"},
      {"only removals of the only keys", "BINANCE_API_KEY=a\nBINANCE_SECRET_KEY=b\n", removals, ""},
      {"removal keeps the rest in place", "X=1\nBINANCE_SECRET_KEY=b\n  # note\n\nBINANCE_API_KEY=a\nY=2",
       removals, "X=1\n  # note\n\nY=2\n"},
      {"a removal of a key never there adds nothing", "X=1\n", removals, "X=1\n"},
      {"empty text, keys appended in list order", "", keys, "BINANCE_API_KEY=k\nBINANCE_SECRET_KEY=s\nAUTH_TOKEN=t\n"},
      {"empty text, nothing to do", "", {}, ""},
      {"no final line feed gains one", "A=1", {}, "A=1\n"},
      {"blank lines stay", "\n\r\n", {}, "\n\n"},
      {"a key without an equals sign is its whole line", "BINANCE_API_KEY\n", {{"BINANCE_API_KEY", "k"}},
       "BINANCE_API_KEY=k\n"},
      {"keys compare with case", "binance_api_key=x\n", {{"BINANCE_API_KEY", "k"}},
       "binance_api_key=x\nBINANCE_API_KEY=k\n"},
      {"an empty key matches no update", "=v\n", {{"BINANCE_API_KEY", "k"}}, "=v\nBINANCE_API_KEY=k\n"},
      {"a key listed twice: the first update decides, once", "K=old\n", {{"K", "1"}, {"K", "2"}}, "K=1\n"},
      {"a key listed twice and absent is appended once", "", {{"K", "1"}, {"K", "2"}}, "K=1\n"},
      {"a value with an equals sign stays whole", "K=a=b\n", {{"J", "c=d"}}, "K=a=b\nJ=c=d\n"},
  };
  // Comparing the whole text, and not just searching for the new lines, also catches lost,
  // reordered or doubled lines.
  for (const auto& c : cases) EXPECT_EQ(remote::upsert_env_lines(c.existing, c.updates), c.expected) << c.what;
}

// ---- Sealing as the sender does ---------------------------------------------------------------

std::string sha256(std::string_view bytes) {
  // EVP_MAX_MD_SIZE fits the largest digest OpenSSL makes. The number of bytes really written
  // comes back in size, 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // The length is passed explicitly because a digest may hold zero bytes, at which a plain C
  // string constructor would stop.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string base64(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL, hence the extra byte. The 12-byte nonce gives 4 * ((12 + 2) / 3) + 1 = 17 bytes
  // of room.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off: 17 becomes 16 for the nonce.
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// AES-256-GCM ciphertext followed by its 16-byte tag, under SHA-256(secret + key suffix).
std::string seal(std::string_view plaintext, std::string_view nonce, std::string_view secret) {
  // The digest's 32 raw bytes are used directly as the key, exactly the size AES-256 takes. The
  // suffix comes from the settings, so a change there changes the key here too.
  const std::string key = sha256(std::string(secret) + settings::e2ee_key_suffix());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as its plaintext, so the room needed is the plaintext plus the
  // 16-byte tag.
  std::string out(plaintext.size() + 16, '\0');
  int size = 0;
  int final_size = 0;
  // The cipher is chosen first, without key or nonce, because the nonce length has to be set on a
  // context that knows its cipher and before the nonce itself is handed over.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // Taking the length from the argument lets a caller seal under a nonce of another size than
  // GCM's default of 12 bytes.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  // GCM has no padding, so this adds no bytes, but it completes the tag. Reading the tag before
  // this call would fail.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + size, &final_size);
  // The tag is written straight behind the ciphertext, so the last 16 bytes of the result are the
  // tag. The refusal test relies on that when it alters the last byte.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + size + final_size);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(size + final_size) + 16);
  return out;
}

// Exactly 12 bytes, the nonce size the accepted payloads use; the refusal test sends one of 8
// bytes and expects a length error.
const std::string kNonce = std::string("nonce-12byte", 12);

// Takes raw text, not JSON, so a test can seal something that decrypts well but does not parse.
// Passing another secret derives another key, which makes the tag check fail at the receiver.
json sealed_text(std::string_view plaintext, std::string_view secret = kDeviceSecret) {
  return {{"e2ee", "aes256gcm_v1"}, {"nonce", base64(kNonce)}, {"ciphertext", base64(seal(plaintext, kNonce, secret))}};
}
json sealed_payload(const json& plain) { return sealed_text(plain.dump()); }

// ---- The command ---------------------------------------------------------------------------

constexpr const char* kApiKey = "api-key-Q7w2";
constexpr const char* kSecretKey = "secret-key-Z9x4";
// Logged for an accepted command. The refusal test checks that this line is absent, so it must not
// be printed before the payload has passed its checks.
constexpr const char* kReceived = "🔑 [Core] Received UPDATE_CREDENTIALS command. Configuring Binance credentials...";

// Fixture for the command tests. A test builds the core with old keys, dispatches a sealed
// payload, then compares the client's keys, the environment file, the paper flag, the jobs and the
// acknowledgement. Starting from known old keys is what lets a refusal be told from an
// installation.
class CredentialCommandsTest : public RemoteArmsTest {
 protected:
  // Points the command at a path in the test's own folder but does not create the file: a missing
  // file is a case of its own.
  CredentialCommandsTest() { env_.set("QUORVEL_SERVER_ENV_FILE", env_file().string()); }

  std::filesystem::path env_file() const { return dir_ / "server.env"; }

  // The default mode lets others read the file, so a test can see the command narrow it to 0600.
  void write_env_file(const std::string& text, mode_t mode = 0644) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is changed. Binary mode keeps the carriage returns as given.
    std::ofstream(env_file(), std::ios::binary) << text;
    ::chmod(env_file().c_str(), mode);
  }
  // A file that cannot be opened reads as empty text, so this cannot tell a missing file from an
  // empty one. The poll test checks for existence separately.
  std::string read_env_file() const {
    std::ifstream in(env_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  mode_t env_file_mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(env_file().c_str(), &st), 0);
    // Drops the file type bits that stat mixes into st_mode and keeps the permission and special
    // bits, so the result compares directly with 0600.
    return st.st_mode & 07777;
  }

  // A paper core that holds old keys.
  void make_paper_state(bool paper = true) {
    // Paper mode is held twice, in the core's configuration and in the engine's. Both are set to
    // the same value here so that a test can check that a switch changes both.
    make_state([paper](CoreStateParts& p) { p.config.paper = paper; });
    {
      // The inner block ends the hold on the engine's configuration before the keys are installed.
      auto config = engine->engine_config().try_lock();
      config->is_paper_trading = paper;
    }
    records::BinanceCredentials old;
    old.apiKey = "old-key";
    // The secret is stored under two fields, and the command has to replace both. The first test
    // checks each of them after an installation.
    old.secretKey = "old-secret";
    old.apiSecret = "old-secret";
    binance::set_credentials(client, old);
  }
  // Changes the core's own flag and leaves the engine's configuration as it is.
  void set_paper(bool paper) { state->config->try_lock()->paper = paper; }

  records::BinanceCredentials credentials() {
    auto held = binance::get_credentials(client);
    EXPECT_TRUE(held);
    // With no keys held, the expectation above records the failure and an empty set is returned,
    // so the caller's comparisons fail normally and no empty optional is read.
    return held.value_or(records::BinanceCredentials{});
  }

  // The document the cloud received with the acknowledgement of the id.
  std::optional<json> pushed_document(const std::string& id) {
    // Gives nothing when the cloud has no acknowledgement for the id, which is why callers assert
    // on the result before they read into it.
    if (!cloud_ack(id)) return std::nullopt;
    return push_acknowledging(id);
  }
};

TEST_F(CredentialCommandsTest, InstallsTrimmedKeysRewritesTheEnvFileSwitchesToRealAndAcknowledges) {
  make_paper_state();
  // The key lines stand apart, one with a carriage return, with unrelated lines around them, so
  // replacing in place can be told from removing and appending. There is no AUTH_TOKEN line, so
  // that one has to arrive at the end.
  write_env_file("# server core\nOTHER=1\nBINANCE_API_KEY=old\r\nexport PATH_X=/bin\nBINANCE_SECRET_KEY=old\n");
  // Blanks around a value are trimmed, including the line feed after the secret. A line feed
  // inside a value is refused instead, as the refusal test shows.
  const json plain = {{"apiKey", std::string("  ") + kApiKey + " "}, {"secretKey", std::string("\t") + kSecretKey + "\n"},
                      {"switchToReal", true}};

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  dispatch("UPDATE_CREDENTIALS", sealed_payload(plain), "cred-1");
  // Waiting for the push while the output is still captured puts the log lines of the
  // acknowledgement under the search for secrets as well.
  auto document = pushed_document("cred-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const records::BinanceCredentials held = credentials();
  EXPECT_EQ(held.apiKey, kApiKey);
  EXPECT_EQ(held.secretKey, kSecretKey);
  EXPECT_EQ(held.apiSecret, kSecretKey);
  // The flag has to be present and false; an unset optional would not pass.
  EXPECT_EQ(held.testnet, std::optional<bool>(false));

  // The file keeps its other lines in place and is owner-only now.
  EXPECT_EQ(read_env_file(), std::string("# server core\nOTHER=1\nBINANCE_API_KEY=") + kApiKey +
                                 "\nexport PATH_X=/bin\nBINANCE_SECRET_KEY=" + kSecretKey + "\nAUTH_TOKEN=" + kToken +
                                 "\n");
  EXPECT_EQ(env_file_mode(), 0600u);

  // Real trading everywhere, and the stream and a cycle started for the new keys.
  EXPECT_FALSE(paper_flag());
  EXPECT_FALSE(engine->config_now().is_paper_trading);
  ASSERT_EQ(engine->mode_switches().size(), 1u);
  EXPECT_FALSE(engine->mode_switches()[0].paper);
  EXPECT_EQ(engine->mode_switches()[0].user_code, "U1");
  // The order is part of the check: the account stream is restarted before the engine cycle is
  // started.
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"restart_account_stream_job", "run_engine_cycle_job"}));

  ASSERT_TRUE(document);
  // The same acknowledgement has to appear in three places: at the top of the document, inside its
  // miniState and in the local cache. The later comparisons use this copy as the reference.
  const json ack = (*document)["commandAcks"]["cred-1"];
  EXPECT_EQ(ack["action"], "credentials_updated");
  EXPECT_EQ(ack["mode"], "REAL");
  EXPECT_EQ(ack["ok"], true);
  EXPECT_EQ(ack["success"], true);
  EXPECT_TRUE(ack["at"].is_number_integer());
  EXPECT_EQ((*document)["miniState"]["isPaperTrading"], false);
  EXPECT_EQ((*document)["miniState"]["commandAcks"]["cred-1"], ack);
  EXPECT_EQ(cached_ack("cred-1"), std::optional<json>(ack));

  EXPECT_NE(out.find(std::string(kReceived) + "\n"), std::string::npos);
  EXPECT_NE(out.find("✅ [Core] " + env_file().string() +
                     " updated with new credentials (chmod 600, preserved existing env keys).\n"),
            std::string::npos);
  EXPECT_NE(out.find("🔄 [Core] Switched mode from Paper Trading to REAL Trading!\n"), std::string::npos);
  // No secret reaches a log line.
  for (const std::string secret : {kApiKey, kSecretKey, kToken, kDeviceSecret}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }

  // The same id again within the window is not run again.
  const json other = {{"apiKey", "second-key"}, {"secretKey", "second-secret"}, {"switchToReal", true}};
  // The payload carries other keys on purpose: if the repeated id ran again, the client would hold
  // second-key.
  dispatch("UPDATE_CREDENTIALS", sealed_payload(other), "cred-1");
  EXPECT_EQ(credentials().apiKey, kApiKey);
  EXPECT_EQ(jobs->names().size(), 2u);
}

TEST_F(CredentialCommandsTest, ACommandQueuedAtTheCloudRunsThroughThePollWithoutCreatingTheEnvFile) {
  make_paper_state();
  // Uses the snake_case names, which the command accepts as well as the camelCase ones of the
  // first test.
  const json plain = {{"api_key", kApiKey}, {"secret_key", kSecretKey}, {"switchToReal", false}};
  json queued = {{"cmd", "UPDATE_CREDENTIALS"}, {"cmdId", "poll-1"}, {"timestamp", clock->now_ms()},
                 {"payload", sealed_payload(plain)}};
  cloud.queue_command(kArmsDevice, queued);
  runtime::spawn(rt.executor(), remote::poll_remote_commands(state), "poll_remote_commands");
  // The test clock moves when advance is called. Waiting until the poll loop sleeps makes sure the
  // step of 800 ms wakes it and is not spent before it has begun to wait.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(800ms);

  auto document = pushed_document("poll-1");
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["commandAcks"]["poll-1"]["mode"], "PAPER");
  EXPECT_EQ((*document)["miniState"]["isPaperTrading"], true);
  EXPECT_EQ(credentials().apiKey, kApiKey);
  EXPECT_EQ(credentials().secretKey, kSecretKey);
  // A desktop host has no server file: none is made.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(env_file())));
  EXPECT_TRUE(paper_flag());
  // New keys on a core that stays in paper mode start no job; the table in the next test shows the
  // same.
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_TRUE(engine->mode_switches().empty());
}

TEST_F(CredentialCommandsTest, OnlyAnExplicitYesSwitchesToRealTrading) {
  make_paper_state();
  struct Case {
    const char* what;
    // Leaving the key out and sending a JSON null are different payloads, so they are separate
    // rows: nullopt for the first, json(nullptr) for the second.
    std::optional<json> flag;  // none: the key is left out
    bool paper_before;
    bool switches;
    bool same_key = false;  // the key of the case before
  } cases[] = {
      {"missing", std::nullopt, true, false},
      {"text false", json("false"), true, false},
      {"text FALSE", json("FALSE"), true, false},
      {"number 1", json(1), true, false},
      {"text yes", json("yes"), true, false},
      {"null", json(nullptr), true, false},
      // Another key on a live core: the account stream starts over with it.
      {"false while real: the mode stays real", json(false), false, false},
      {"the same key again while real: nothing starts over", json(false), false, false, true},
      {"text true", json("true"), true, true},
      {"text True", json("True"), true, true},
      {"boolean true", json(true), true, true},
  };
  // Numbers the ids sw-1, sw-2 and so on. With a reused id the later commands would be taken for
  // repeats and not run.
  int n = 0;
  // Lives outside the loop so that a row marked same_key can send the key of the row before it.
  std::string key;
  for (const auto& c : cases) {
    const std::string id = "sw-" + std::to_string(++n);
    // Needed in every round, because an earlier row may have left the core in the other mode.
    set_paper(c.paper_before);
    // The engine and the job list keep their entries across the rows, so each row compares the
    // growth and not the total.
    const std::size_t switches_before = engine->mode_switches().size();
    const std::size_t jobs_before = jobs->names().size();
    // The id makes the key new: row 7 sends "api-key-Q7w2sw-7", and row 8, marked same_key, sends
    // that very key again.
    if (!c.same_key) key = kApiKey + id;
    json plain = {{"apiKey", key}, {"secretKey", kSecretKey}};
    if (c.flag) plain["switchToReal"] = *c.flag;

    dispatch("UPDATE_CREDENTIALS", sealed_payload(plain), id);
    auto document = pushed_document(id);
    ASSERT_TRUE(document) << c.what;
    EXPECT_EQ(credentials().apiKey, key) << c.what;
    // The acknowledgement states the mode the core is in afterwards: a live core that was not
    // asked to switch says REAL.
    const bool paper_after = c.switches ? false : c.paper_before;
    EXPECT_EQ((*document)["commandAcks"][id]["mode"], paper_after ? "PAPER" : "REAL") << c.what;
    EXPECT_EQ((*document)["miniState"]["isPaperTrading"], paper_after) << c.what;
    EXPECT_EQ(paper_flag(), paper_after) << c.what;
    EXPECT_EQ(engine->mode_switches().size(), switches_before + (c.switches ? 1 : 0)) << c.what;
    // A switch starts two jobs, the stream restart and an engine cycle. Without a switch, a live
    // core restarts its stream if the key is new, as in row 7, and does nothing for the same key,
    // as in row 8. The first six rows stay on paper and start none.
    const std::size_t jobs_started = c.switches ? 2 : (!c.paper_before && !c.same_key ? 1 : 0);
    // Asserts rather than expects, since the next line reads the last job's name and would be
    // wrong on a list of another length.
    ASSERT_EQ(jobs->names().size(), jobs_before + jobs_started) << c.what;
    if (jobs_started == 1) { EXPECT_EQ(jobs->names().back(), "restart_account_stream_job") << c.what; }
  }
}

TEST_F(CredentialCommandsTest, EveryRefusalLeavesKeysFileAndModeAsTheyWere) {
  make_paper_state();
  const std::string file_text = "OTHER=1\nBINANCE_API_KEY=old\n";
  write_env_file(file_text);
  // Valid and asking for real trading, so a variant of it that slipped through would show in the
  // keys, the file and the mode together.
  const json good = {{"apiKey", kApiKey}, {"secretKey", kSecretKey}, {"switchToReal", true}};
  const std::string unencrypted = "🚨 [Core] Rejected unencrypted UPDATE_CREDENTIALS payload (e2ee=aes256gcm_v1 required)\n";
  const std::string failed = "🚨 [Core] Failed to decrypt E2EE UPDATE_CREDENTIALS payload: ";
  const std::string illegal = "🚨 [Core] Rejected UPDATE_CREDENTIALS containing illegal newline/NUL characters.\n";

  // Works on its own copy of the payload, so the sealed original can serve many rows. A null value
  // removes the field instead of setting it to null.
  auto with = [&](json payload, const char* key, json value) {
    if (value.is_null())
      payload.erase(key);
    else
      payload[key] = std::move(value);
    return payload;
  };
  std::string tampered = seal(good.dump(), kNonce, kDeviceSecret);
  // Flips one bit in the last byte, which belongs to the tag. The ciphertext itself is intact, so
  // this shows that the tag is really checked.
  tampered.back() = static_cast<char>(tampered.back() ^ 0x01);
  const json sealed = sealed_payload(good);

  // The rows run from the envelope to the decrypted content: scheme, nonce, ciphertext, tag, then
  // the plaintext. A number under apiKey is refused even with a good api_key beside it, since
  // there is no falling back to the second name. The NUL row passes the length 7 explicitly;
  // otherwise the text would end at "sec".
  struct Case {
    const char* what;
    std::optional<json> payload;
    std::string line;  // expected on the error stream ("" : nothing at all)
  } cases[] = {
      {"no payload", std::nullopt, ""},
      {"scheme in capitals", with(sealed, "e2ee", "AES256GCM_V1"), unencrypted},
      {"scheme with a trailing space", with(sealed, "e2ee", "aes256gcm_v1 "), unencrypted},
      {"scheme missing", with(sealed, "e2ee", nullptr), unencrypted},
      {"scheme not a text", with(sealed, "e2ee", 1), unencrypted},
      {"keys in the clear", json{{"apiKey", kApiKey}, {"secretKey", kSecretKey}}, unencrypted},
      {"payload not an object", json::array({sealed}), unencrypted},
      {"nonce not base64", with(sealed, "nonce", "%%%not-base64"), failed + "Invalid E2EE nonce base64: "},
      {"nonce of 8 bytes", with(sealed, "nonce", base64("12345678")), failed + "Invalid E2EE nonce length\n"},
      {"nonce missing", with(sealed, "nonce", nullptr), failed + "Invalid E2EE nonce length\n"},
      {"nonce not a text", with(sealed, "nonce", 12), failed + "Invalid E2EE nonce length\n"},
      {"ciphertext not base64", with(sealed, "ciphertext", "***"), failed + "Invalid E2EE ciphertext base64: "},
      {"tag tampered", with(sealed, "ciphertext", base64(tampered)), failed + "E2EE decryption failed: "},
      {"sealed for another device", sealed_text(good.dump(), "secret-of-another-device"),
       failed + "E2EE decryption failed: "},
      {"plaintext not JSON", sealed_text("apiKey=x secretKey=y"), ""},
      {"plaintext an array", sealed_payload(json::array({good})), ""},
      {"empty API key", sealed_payload(json{{"apiKey", ""}, {"secretKey", kSecretKey}, {"switchToReal", true}}), ""},
      {"API key only spaces", sealed_payload(json{{"apiKey", "  \t "}, {"secretKey", kSecretKey}}), ""},
      {"secret key missing", sealed_payload(json{{"apiKey", kApiKey}, {"switchToReal", true}}), ""},
      {"first present key decides",
       sealed_payload(json{{"apiKey", 12345}, {"api_key", kApiKey}, {"secretKey", kSecretKey}}), ""},
      {"carriage return in the API key",
       sealed_payload(json{{"apiKey", "api\rkey"}, {"secretKey", kSecretKey}, {"switchToReal", true}}), illegal},
      {"line feed in the secret key",
       sealed_payload(json{{"apiKey", kApiKey}, {"secretKey", "sec\nret"}, {"switchToReal", true}}), illegal},
      {"NUL in the secret key",
       sealed_payload(json{{"apiKey", kApiKey}, {"secretKey", std::string("sec\0ret", 7)}, {"switchToReal", true}}),
       illegal},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each row, so that a row is refused for its payload and not skipped as a
    // repeat.
    const std::string id = "bad-" + std::to_string(++n);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    dispatch("UPDATE_CREDENTIALS", c.payload, id);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // An empty line demands a silent refusal. Otherwise the line is compared as a prefix, because
    // some messages go on with an error text that the table leaves open.
    if (c.line.empty())
      EXPECT_EQ(err, "") << c.what;
    else
      EXPECT_EQ(err.rfind(c.line, 0), 0u) << c.what << ": " << err;
    EXPECT_EQ(out.find(kReceived), std::string::npos) << c.what;
    // A refused command gets no acknowledgement at all, neither in the cache nor, as checked after
    // the loop, at the cloud.
    EXPECT_EQ(cached_ack(id), std::nullopt) << c.what;
    EXPECT_EQ(credentials().apiKey, "old-key") << c.what;
    EXPECT_EQ(credentials().secretKey, "old-secret") << c.what;
    EXPECT_EQ(read_env_file(), file_text) << c.what;
    EXPECT_TRUE(paper_flag()) << c.what;
  }
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_TRUE(engine->mode_switches().empty());
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
}

TEST_F(CredentialCommandsTest, WithoutADeviceSecretNothingChanges) {
  // The payload is still sealed correctly with the usual secret, so the one thing lacking is the
  // secret on the device's side.
  env_.unset("DEVICE_SECRET");
  make_paper_state();
  ::testing::internal::CaptureStderr();
  dispatch("UPDATE_CREDENTIALS", sealed_payload(json{{"apiKey", kApiKey}, {"secretKey", kSecretKey}}), "ns-1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "⚠️ [Core] No device secret available locally to decrypt E2EE UPDATE_CREDENTIALS payload\n");
  EXPECT_EQ(credentials().apiKey, "old-key");
  EXPECT_EQ(cached_ack("ns-1"), std::nullopt);
}

TEST_F(CredentialCommandsTest, ATokenWithALineBreakLeavesTheFileAloneButTheKeysAndModeChange) {
  // Has to be in place before the token is saved. It is shared by the whole process, so it is
  // cleared again once the command has run.
  platform::set_user_seal(std::make_shared<platform::InMemoryUserSeal>());
  records::TokenData token;
  // The file holds one key per line, so this token would break its AUTH_TOKEN entry into two
  // lines.
  token.access_token = "tok\nen";
  token.user_code = "U1";
  ASSERT_TRUE(ipc_auth::save_auth_token(token));
  make_paper_state();
  const std::string file_text = "OTHER=1\n";
  write_env_file(file_text);

  ::testing::internal::CaptureStderr();
  dispatch("UPDATE_CREDENTIALS",
           sealed_payload(json{{"apiKey", kApiKey}, {"secretKey", kSecretKey}, {"switchToReal", "true"}}), "tk-1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  platform::set_user_seal(nullptr);

  // (The acknowledgement's push may add its own line: the token is unusable in a header too.)
  EXPECT_EQ(err.rfind("🚨 [Core] Rejected .env write due to newline/NUL in auth token.\n", 0), 0u) << err;
  EXPECT_EQ(read_env_file(), file_text);
  EXPECT_EQ(credentials().apiKey, kApiKey);
  EXPECT_FALSE(paper_flag());
  auto ack = cached_ack("tk-1");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["mode"], "REAL");
}

// The token that would go into the file holds a line break or NUL: nothing is written, and the
// acknowledgement says the file was not updated, without the token in it.
TEST_F(CredentialCommandsTest, ATokenRefusedForTheEnvFileIsAFailedAcknowledgement) {
  const struct {
    const char* what;
    // The NUL token is built with its length, 6, because a plain literal would end after "zq7".
    // That common start is what the test later looks for in the acknowledgement.
    std::string token;
  } cases[] = {
      {"a newline", "zq7\nvx"},
      {"a NUL", std::string("zq7\0vx", 6)},
  };
  platform::set_user_seal(std::make_shared<platform::InMemoryUserSeal>());
  make_paper_state();
  const std::string file_text = "OTHER=1\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    records::TokenData token;
    token.access_token = c.token;
    token.user_code = "U1";
    ASSERT_TRUE(ipc_auth::save_auth_token(token));
    // Written anew for each row, so a change made by one row cannot hide in the next.
    write_env_file(file_text);
    const std::string id = "tr-" + std::to_string(++n);
    ::testing::internal::CaptureStderr();
    dispatch("UPDATE_CREDENTIALS", sealed_payload(json{{"apiKey", kApiKey}, {"secretKey", kSecretKey}}), id);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_env_file(), file_text);
    EXPECT_EQ(credentials().apiKey, kApiKey);
    // (The token cannot carry the cloud push either: the acknowledgement is the one kept.)
    auto kept = cached_ack(id);
    ASSERT_TRUE(kept);
    const json ack = *kept;
    // The command reports failure although the new keys are in use, because a restart would bring
    // back the old ones.
    EXPECT_EQ(ack["ok"], false) << ack;
    EXPECT_EQ(ack["success"], false) << ack;
    EXPECT_EQ(ack["action"], "credentials_updated");
    EXPECT_EQ(ack["mode"], "PAPER");
    const std::string error = ack.value("error", "");
    // The path of the temporary folder varies in length, so the expected text goes through the
    // same cut as the real one.
    EXPECT_EQ(error, remote::cut_ack_text("New keys in use, but a restart will start with the old keys: " +
                                          env_file().string() +
                                          " not updated: the auth token holds a newline or NUL and is refused, "
                                          "not written"))
        << ack;
    EXPECT_EQ(ack.dump().find("zq7"), std::string::npos) << ack;
  }
  platform::set_user_seal(nullptr);
}

TEST_F(CredentialCommandsTest, AnEnvFileThatCannotBeRewrittenIsReportedAndTheCommandGoesOn) {
  make_paper_state();
  // Something exists at the path, so this is not the quiet case of a host without the file: the
  // failed rewrite has to be reported.
  std::filesystem::create_directory(env_file());  // there, but no file to read
  ::testing::internal::CaptureStderr();
  dispatch("UPDATE_CREDENTIALS", sealed_payload(json{{"apiKey", kApiKey}, {"secretKey", kSecretKey}}), "wf-1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("⚠️ [Core] Failed to update " + env_file().string() + ": ", 0), 0u) << err;
  EXPECT_TRUE(std::filesystem::is_directory(env_file()));
  EXPECT_EQ(credentials().apiKey, kApiKey);
  auto document = pushed_document("wf-1");
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["commandAcks"]["wf-1"]["mode"], "PAPER");
}

// The environment file is there but cannot be rewritten (a folder in its place: nothing to read;
// a file of a folder no file can be made in, even by root: nothing to write). The keys are in
// use, but the panel is told the service will start with the old ones.
TEST_F(CredentialCommandsTest, AnEnvFileNotRewrittenIsAFailedAcknowledgementNamingIt) {
  const struct {
    const char* what;
    // Tells whether the test has to create a folder at the path first; the other row uses a path
    // that the system provides.
    bool folder;
    std::string path;
  } cases[] = {
      {"a folder at the path", true, env_file().string()},
      {"a file whose folder takes no new file", false, "/proc/version"},
  };
  make_paper_state();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row before has switched to real trading. Without going back to paper, the later check of
    // the flag would pass on what that row left behind.
    set_paper(true);
    env_.set("QUORVEL_SERVER_ENV_FILE", c.path);
    if (c.folder) std::filesystem::create_directory(c.path);
    const std::string id = "ew-" + std::to_string(++n);
    ::testing::internal::CaptureStderr();
    dispatch("UPDATE_CREDENTIALS",
             sealed_payload(json{{"apiKey", kApiKey}, {"secretKey", kSecretKey}, {"switchToReal", true}}), id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("⚠️ [Core] Failed to update " + c.path + ": ", 0), 0u) << err;
    // Cuts out the system's error text between the first ": " and the end of the line. With ": "
    // at 40 and the line feed at 70, it takes 28 characters from position 42. The path must hold
    // no ": " of its own.
    const std::string written_error = err.substr(err.find(": ") + 2, err.find('\n') - err.find(": ") - 2);

    EXPECT_EQ(credentials().apiKey, kApiKey);
    EXPECT_FALSE(paper_flag());
    auto document = pushed_document(id);
    ASSERT_TRUE(document);
    const json ack = (*document)["commandAcks"][id];
    EXPECT_EQ(ack["ok"], false) << ack;
    EXPECT_EQ(ack["success"], false) << ack;
    EXPECT_EQ(ack["action"], "credentials_updated");
    EXPECT_EQ(ack["mode"], "REAL");
    // The acknowledgement's texts are kept to their length limit.
    EXPECT_EQ(ack.value("error", ""),
              remote::cut_ack_text("New keys in use, but a restart will start with the old keys: " + c.path +
                                   " not updated: " + written_error))
        << ack;
    EXPECT_TRUE(ack["at"].is_number_integer());
    EXPECT_EQ(cached_ack(id), std::optional<json>(ack));
  }
  // Puts back the path set by the constructor, since the last row pointed the variable outside the
  // test's folder.
  env_.set("QUORVEL_SERVER_ENV_FILE", env_file().string());
}

}  // namespace
}  // namespace quorvel::core::local_api::test
