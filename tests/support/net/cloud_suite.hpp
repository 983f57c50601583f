#pragma once
// A fixture for code that talks to the vendor's cloud: a fresh cloud stand-in per test with
// one user (USR1, token "tok-usr1") and one device (AB12CD, secret "sec-ab12cd"), the cloud
// address and CA bundle settings pointed at it, AUTH_TOKEN and DEVICE_SECRET set so the
// identity headers go out, local secrets in a temporary home, and a runtime to run tasks.
// Header-only: include it from tests that link the cloud modules.

#include <memory>
#include <utility>

#include "runtime/runtime.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/secret_home.hpp"

namespace quorvel::testing {

class CloudTest : public SecretHome {
 protected:
  static constexpr const char* kUser = "USR1";
  static constexpr const char* kToken = "tok-usr1";
  static constexpr const char* kDevice = "AB12CD";
  static constexpr const char* kSecret = "sec-ab12cd";

  void SetUp() override {
    SecretHome::SetUp();
    cloud_ = std::make_unique<CloudSim>();
    for (const auto& [name, value] : cloud_->client_environment()) env_.set(name, value);
    env_.set("AUTH_TOKEN", kToken).set("DEVICE_SECRET", kSecret).unset("API_URL");
    cloud_->add_user(kUser, kToken);
    cloud_->add_device(kDevice, kSecret, kUser);
    runtime_ = std::make_unique<runtime::Runtime>(2);
  }
  void TearDown() override {
    runtime_.reset();
    cloud_.reset();
    SecretHome::TearDown();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  CloudSim& cloud() { return *cloud_; }
  runtime::Runtime& rt() { return *runtime_; }

  std::unique_ptr<CloudSim> cloud_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace quorvel::testing
