#pragma once
// A fixture for code that keeps local secrets: points the local application-data folder
// (XDG_DATA_HOME) and HOME at a fresh temporary folder, clears the secret environment
// variables, and installs a user seal of the test's choice (an in-memory key by default,
// or none, as on a server without a Secret Service). Header-only: include it from tests
// that link the platform module.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/user_seal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

class SecretHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (dir_ / "share").string())
        .set("HOME", (dir_ / "home").string())
        .unset("DEVICE_SECRET")
        .unset("CORE_IPC_SECRET")
        .unset("AUTH_TOKEN")
        .unset("COMPUTERNAME")
        .set("QUORVEL_SECRET_SERVICE", "off");
    use_user_seal();
  }
  void TearDown() override { platform::set_user_seal(nullptr); }

  // The DPAPI_V2 form works (a desktop session with a keyring).
  void use_user_seal() {
    seal_ = std::make_shared<platform::InMemoryUserSeal>();
    platform::set_user_seal(seal_);
  }
  // No user seal: secrets are sealed as MK_V2 under the master key.
  void use_master_key_only() {
    seal_ = std::make_shared<platform::InMemoryUserSeal>();
    seal_->set_available(false);
    platform::set_user_seal(seal_);
  }

  std::filesystem::path quorvel_dir() const { return dir_.path() / "share" / "QUORVEL"; }
  std::filesystem::path config() const { return quorvel_dir() / "quorvel_config"; }
  std::filesystem::path storage() const { return quorvel_dir() / "quorvel_data"; }

  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<platform::InMemoryUserSeal> seal_;
};

}  // namespace quorvel::testing
