#pragma once
// The updater against the cloud stand-in over TLS: the product folder in a temporary
// XDG_DATA_HOME, the cloud, download hosts and web site all on the stand-in, a release key
// of the test's own, the updater's sleeps on a manual clock and its restart step recorded.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "security/encoding.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "version_updater/download_trust.hpp"
#include "version_updater/update_install.hpp"
#include "version_updater/version_check.hpp"
#include "version_updater/version_updater.hpp"

namespace quorvel::testing {

// Reaches the updater through QUORVEL_UPDATE_SIGNING_DOMAIN. ReleaseKey::sign passes no domain and
// leaves the message layout to signed_update_message.
inline constexpr const char* kTestSigningDomain = "QUORVEL-TEST-REL-1";

// An Ed25519 key pair of the test's own.
class ReleaseKey {
 public:
  ReleaseKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~ReleaseKey() { EVP_PKEY_free(key_); }
  // The destructor frees key_, so a copy would free the same key twice.
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  std::string public_key_base64() const {
    unsigned char raw[32];
    // OpenSSL reads size as the room in raw and writes back the length used, 32 bytes for Ed25519,
    // which makes 44 base64 characters.
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    return security::base64_encode(std::string_view(reinterpret_cast<char*>(raw), size));
  }
  // The signature of the release message of a file with that digest (hex).
  std::string sign(const std::string& file_name, const std::string& sha256_hex) const {
    const std::string message = version_updater::signed_update_message(file_name, sha256_hex);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t size = sizeof sig;
    // Ed25519 hashes internally, so the digest type must be null and the whole message goes into a
    // single EVP_DigestSign call; there is no update step for it.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return security::base64_encode(std::string_view(reinterpret_cast<char*>(sig), size));
  }

 private:
  // Starts null so that EVP_PKEY_keygen allocates the key itself. Owned by this object.
  EVP_PKEY* key_ = nullptr;
};

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return security::hex_encode(std::string_view(reinterpret_cast<char*>(d), 32));
}

// A package body of `size` bytes that differs per version.
inline std::string package_bytes(const std::string& version, std::size_t size = 1'200'000) {
  std::string bytes(size, '\0');
  // The version must not be empty because of back(). Its length and last character shift the
  // pattern: "12.1.5" starts with byte 6 * 7 + 53 = 95, "12.1.6" with 96.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + version.size() * 7 + version.back()) & 0xFF);
  return bytes;
}

// What the recorded restart step saw.
struct RestartCall {
  std::string target;
  std::filesystem::path installer;
  bool installer_present = false;
  std::optional<nlohmann::json> result_file;  // update_result.json at that moment
};

class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host name: the trust check refuses IP addresses.
    const std::string base = "https://localhost:" + std::to_string(cloud_.port());
    // Set before make_updater, so the updater is created with these values. The unset names keep
    // codes and tokens of the developer's own shell out of the test.
    env_.set("XDG_DATA_HOME", (dir_ / "share").string())
        .set("HOME", (dir_ / "home").string())
        .unset("USER_CODE")
        .unset("API_URL")
        .unset("AUTH_TOKEN")
        .unset("DEVICE_SECRET")
        .set("QUORVEL_SECRET_SERVICE", "off")
        .set("QUORVEL_CLOUD_URL", base)
        .set("QUORVEL_CA_BUNDLE", cloud_.ca_file().string())
        .set("QUORVEL_UPDATE_API_URL", base)
        .set("QUORVEL_UPDATE_SITE_URL", base)
        .set("QUORVEL_UPDATE_TRUSTED_HOSTS", "localhost")
        .set("QUORVEL_UPDATE_SIGNING_DOMAIN", kTestSigningDomain)
        .set("QUORVEL_UPDATE_PUBLIC_KEY", key_.public_key_base64());
    updater_ = make_updater();
  }

  std::shared_ptr<version_updater::VersionUpdater> make_updater(std::vector<std::string> args = {"quorvel-core"}) {
    version_updater::VersionUpdaterOptions options;
    options.args = std::move(args);
    options.clock = clock_;
    options.executor = rt_.executor();
    auto updater = version_updater::create_version_updater(std::move(options));
    // The recorder holds its own reference to the list, so it needs no pointer back to the
    // fixture.
    auto calls = restart_calls_;
    updater->restart_step = [calls](std::string target, std::filesystem::path installer,
                                    version_updater::RestartHooks) -> runtime::Task<std::string> {
      RestartCall call;
      call.target = target;
      call.installer = installer;
      call.installer_present = std::filesystem::exists(installer);
      std::ifstream in(version_updater::update_result_path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // With exceptions off, a missing or malformed file parses to a discarded value. The optional
      // is therefore set for each recorded call; test is_discarded() to tell the two apart.
      call.result_file = nlohmann::json::parse(text, nullptr, false);
      calls->push_back(std::move(call));
      co_return std::string("the package was not run");
    };
    return updater;
  }

  // Runs the task to its end, moving the manual clock to each deadline it sleeps for.
  template <class T>
  T run(runtime::Task<T> task) {
    // Shared with the spawned task: if the wait below gives up and throws, the task can still
    // fulfil a promise that exists.
    auto out = std::make_shared<std::promise<T>>();
    auto future = out->get_future();
    runtime::spawn(rt_, deliver(std::move(task), out), "updater test task");
    // The limit is real time, as the manual clock moves only when something sleeps on it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("task did not finish");
      // Any sleeper on the shared clock is woken this way, including a background task that is not
      // the one being run.
      if (clock_->sleepers() > 0) clock_->advance_to_next_deadline();
    }
    return future.get();
  }

  // Publishes a package of the version with its digest and signature in the version answer
  // (sha256Map / sigMap under its file name).
  std::string publish(const std::string& version, CloudVersions& versions, std::size_t size = 1'200'000) {
    // Fills in only the two maps and the download. The caller still sets latest_version or
    // min_version and passes versions to cloud_.set_versions.
    const std::string file = version_updater::installer_file_name(version);
    std::string bytes = package_bytes(version, size);
    const std::string digest = sha256_hex(bytes);
    versions.sha256_map[file] = digest;
    versions.sig_map[file] = key_.sign(file, digest);
    cloud_.add_download(file, bytes);
    return bytes;
  }

  // Empty when the file does not exist, a discarded value when it is not JSON.
  std::optional<nlohmann::json> result_file() const {
    std::ifstream in(version_updater::update_result_path());
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(text, nullptr, false);
  }

  records::VersionStatus status() {
    auto updater = updater_;
    return rt_.block_on(read_status(updater));
  }
  static runtime::Task<records::VersionStatus> read_status(std::shared_ptr<version_updater::VersionUpdater> u) {
    // The lock is held until the status has been copied out, so callers get a consistent snapshot.
    // The by-value parameter keeps the updater alive in the coroutine frame.
    auto held = co_await u->status->lock();
    co_return *held;
  }

  TempDir dir_;
  ScopedEnv env_;
  ReleaseKey key_;
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<std::vector<RestartCall>> restart_calls_ = std::make_shared<std::vector<RestartCall>>();
  std::shared_ptr<version_updater::VersionUpdater> updater_;

 private:
  template <class T>
  static runtime::Task<void> deliver(runtime::Task<T> task, std::shared_ptr<std::promise<T>> out) {
    // set_value takes no argument for a promise of void, so the two cases cannot share one
    // statement.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->set_value();
    } else {
      out->set_value(co_await std::move(task));
    }
  }
};

}  // namespace quorvel::testing
