#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "settings.hpp"

namespace quorvel::settings {
namespace {

// Sets or removes one variable for the life of the object and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Settings, DefaultsWhenUnset) {
  ScopedEnv a("QUORVEL_VENDOR_DOMAIN", std::nullopt);
  ScopedEnv b("QUORVEL_CLOUD_URL", std::nullopt);
  ScopedEnv c("QUORVEL_DPAPI_ENTROPY", std::nullopt);
  ScopedEnv d("QUORVEL_CA_BUNDLE", std::nullopt);
  EXPECT_EQ(vendor_domain(), "quorvel.com");
  EXPECT_EQ(cloud_url(), "https://api.quorvel.com");
  EXPECT_EQ(dpapi_entropy(), "QUORVEL_HOMEY_WINCR_SHUFFLE_W7");
  EXPECT_EQ(dpapi_entropy().size(), 30u);
  EXPECT_EQ(e2ee_key_suffix().size(), 13u);
  EXPECT_EQ(legacy_token_key().size(), 38u);
  EXPECT_EQ(legacy_credentials_key().size(), 23u);
  EXPECT_EQ(ca_bundle(), "");
}

TEST(Settings, EnvironmentOverridesTrimmedAndBlankIsIgnored) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {"  https://api.example.test:8443  ", "https://api.example.test:8443"},
      {"   ", "https://api.quorvel.com"},
      {"", "https://api.quorvel.com"},
      {std::nullopt, "https://api.quorvel.com"},
  };
  ScopedEnv domain("QUORVEL_VENDOR_DOMAIN", std::nullopt);
  for (const auto& c : cases) {
    ScopedEnv url("QUORVEL_CLOUD_URL", c.env);
    EXPECT_EQ(cloud_url(), c.expected) << (c.env ? *c.env : "<unset>");
  }
}

TEST(Settings, DerivedDefaultsFollowTheVendorDomain) {
  ScopedEnv domain("QUORVEL_VENDOR_DOMAIN", "example.test");
  ScopedEnv url("QUORVEL_CLOUD_URL", std::nullopt);
  EXPECT_EQ(cloud_url(), "https://api.example.test");
}

TEST(Settings, ListNamesEveryEntryAndShowsOverrides) {
  ScopedEnv ca("QUORVEL_CA_BUNDLE", "/tmp/ca.pem");
  bool seen = false;
  for (const auto& s : list_settings()) {
    EXPECT_TRUE(s.env.starts_with("QUORVEL_")) << s.env;
    EXPECT_FALSE(s.description.empty());
    if (s.name == "ca_bundle") {
      seen = true;
      EXPECT_TRUE(s.overridden);
      EXPECT_EQ(s.value, "/tmp/ca.pem");
    }
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace quorvel::settings
