#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/core/startup/identity.hpp"
#include "bin/core/startup/shutdown.hpp"
#include "bin/core/startup/startup.hpp"
#include "ipc_auth/device_secret.hpp"
#include "runtime/runtime.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_home.hpp"

namespace quorvel::core {
namespace {

TEST(CoreBanner, ThreeLinesWithTheVersion) {
  const std::string rule(60, '=');
  std::vector<std::string> expected{
      rule, "       \xF0\x9F\xA4\x96 QUORVEL HEADLESS CORE ENGINE - v12.1.4            ", rule};
  EXPECT_EQ(banner_lines(), expected);
  EXPECT_EQ(core_version, "12.1.4");
}

TEST(CoreIdentityBlock, EmptyIdentity) {
  CoreConfig c;
  c.mode = "local";
  c.api_url = "https://api.quorvel.com";
  c.port = 8765;
  std::vector<std::string> expected{
      "📍 Operating Mode   : LOCAL",
      "🔑 Device ID        : NONE (Awaiting Launcher Step 3)",
      "👤 User Code        : UNAUTHENTICATED",
      "🌐 Central API URL  : https://api.quorvel.com",
      "🔌 Local HTTP/WS    : http://127.0.0.1:8765",
      std::string(60, '-'),
  };
  EXPECT_EQ(identity_block_lines(c), expected);
}

TEST(CoreIdentityBlock, KnownIdentityAndModeInAnyCase) {
  for (const char* mode : {"vds", "VDS", "Vds"}) {
    CoreConfig c;
    c.mode = mode;
    c.device_id = "AB12CD";
    c.user_code = "usr12ab";
    c.api_url = "https://www.quorvel.com:8443";
    c.port = 0;
    auto lines = identity_block_lines(c);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "📍 Operating Mode   : VDS");
    EXPECT_EQ(lines[1], "🔑 Device ID        : AB12CD");
    EXPECT_EQ(lines[2], "👤 User Code        : usr12ab");
    EXPECT_EQ(lines[3], "🌐 Central API URL  : https://www.quorvel.com:8443");
    EXPECT_EQ(lines[4], "🔌 Local HTTP/WS    : http://127.0.0.1:0");
  }
}


TEST(CoreIdentity, CanonicalUserCodes) {
  struct Case {
    const char* code;
    bool canonical;
  } cases[] = {{"usr12ab", true}, {"USR1", true}, {"Usr", true}, {"ab", false}, {"alice", false},
               {" USR1", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(is_canonical_user_code(c.code), c.canonical) << c.code;
}

TEST(CoreShutdown, FinalStateDocumentByHostType) {
  struct Case {
    const char* mode;
    const char* host_type;
    const char* platform;
    bool vds;
  } cases[] = {{"local", "LOCAL", "PC", false}, {"vds", "VDS", "VDS", true}, {"VdS", "VDS", "VDS", true},
               {"LOCAL", "LOCAL", "PC", false}};
  for (const Case& c : cases) {
    CoreConfig config;
    config.mode = c.mode;
    config.user_code = "USR1 ";  // kept as it is in the document
    nlohmann::json doc = final_state_document(config, 1234);
    nlohmann::json expected = {{"userCode", "USR1 "},      {"status", "offline"},    {"serviceStopped", true},
                               {"mode", c.mode},            {"activePlatform", c.platform},
                               {"hostType", c.host_type},   {"platform", c.host_type},
                               {"operatingMode", c.host_type}, {"vdsModeEnabled", c.vds}, {"lastSeen", 1234}};
    EXPECT_EQ(doc, expected) << c.mode;
  }
}

// The two identity lookups against the cloud stand-in.
class CoreIdentityLookup : public testing::SecretHome {
 protected:
  void SetUp() override {
    SecretHome::SetUp();
    cloud_.add_user("USR77", "identity-token");
    cloud_.add_user_alias("alice", "USR77");
    cloud_.add_device("ab-12c9", "device-secret-of-ab12c9", "USR77");
    lookup_env_.set("AUTH_TOKEN", "identity-token").set("QUORVEL_CA_BUNDLE", cloud_.ca_file().string());
  }
  CoreConfig resolve(CoreConfig config) {
    config.api_url = base_url_;
    runtime::Runtime rt(1);
    rt.block_on(resolve_identity(config));
    return config;
  }

  testing::CloudSim cloud_;
  std::string base_url_ = cloud_.base_url();
  testing::ScopedEnv lookup_env_;
};

TEST_F(CoreIdentityLookup, UserNameBecomesTheCodeAndTheDeviceComesWithItsSecret) {
  CoreConfig config;
  config.user_code = " alice ";
  CoreConfig out = resolve(config);
  EXPECT_EQ(out.user_code, "USR77");
  EXPECT_EQ(out.device_id, "AB12C9");
  EXPECT_EQ(ipc_auth::load_device_secret(std::string_view("AB12C9")), "device-secret-of-ab12c9");
  auto lookups = cloud_.requests(testing::CloudOp::user_lookup);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].params.at("userCode"), "alice");  // trimmed
}

TEST_F(CoreIdentityLookup, CanonicalCodeAndKnownDeviceAskNothing) {
  CoreConfig config;
  config.user_code = "usr77";
  config.device_id = "ZX98QW";
  CoreConfig out = resolve(config);
  EXPECT_EQ(out.user_code, "usr77");
  EXPECT_EQ(out.device_id, "ZX98QW");
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(CoreIdentityLookup, OutsideTextCannotAddAQueryParameter) {
  CoreConfig config;
  config.user_code = "bob&userCode=USR77";
  CoreConfig out = resolve(config);
  EXPECT_EQ(out.user_code, "bob&userCode=USR77");  // no such user: unchanged
  auto lookups = cloud_.requests(testing::CloudOp::user_lookup);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_TRUE(lookups[0].repeated_keys.empty());
  EXPECT_EQ(lookups[0].params.at("userCode"), "bob&userCode=USR77");
}

TEST_F(CoreIdentityLookup, UnreachableCloudLeavesTheConfiguration) {
  base_url_ = "https://127.0.0.1:9";
  CoreConfig config;
  config.user_code = "alice";
  CoreConfig out = resolve(config);
  EXPECT_EQ(out.user_code, "alice");
  EXPECT_EQ(out.device_id, "");
}

}  // namespace
}  // namespace quorvel::core
