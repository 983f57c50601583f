#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/core/startup.hpp"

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

}  // namespace
}  // namespace quorvel::core
