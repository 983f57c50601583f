// How the web views are asked to paint: on the CPU where no GPU render node exists, as WebKit
// chooses where one does, and never against what the user's environment already says.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/web_rendering.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

TEST(WebRendering, TheCpuPaintsWhereNoRenderNodeExists) {
  TempDir dri;
  ScopedEnv unset(platform::kWebCpuRenderingVariable, std::nullopt);
  struct Case {
    std::vector<std::string> nodes;
    bool folder;
    bool cpu;
  };
  const Case cases[] = {
      {{}, false, true},                       // no /dev/dri at all (a server, a container)
      {{}, true, true},                        // an empty one
      {{"card0"}, true, true},                 // a display device without a render node
      {{"card0", "renderD128"}, true, false},  // a GPU
      {{"renderD129"}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = dri.path() / std::to_string(n++);
    if (c.folder) fs::create_directories(dir);
    for (const std::string& node : c.nodes) std::ofstream(dir / node) << "";
    const platform::WebRenderingChoice choice = platform::choose_web_rendering(dir);
    EXPECT_EQ(choice.cpu, c.cpu) << dir << ": " << choice.reason;
    EXPECT_FALSE(choice.reason.empty());
  }
}

TEST(WebRendering, TheUsersOwnSettingIsKeptAndOnlyTheCpuChoiceSetsTheVariable) {
  TempDir dri;
  {
    ScopedEnv given(platform::kWebCpuRenderingVariable, std::string("0"));
    const platform::WebRenderingChoice choice = platform::choose_web_rendering(dri.path() / "none");
    EXPECT_FALSE(choice.cpu) << choice.reason;
    platform::apply_web_rendering(platform::WebRenderingChoice{true, "x"});
    EXPECT_STREQ(std::getenv(platform::kWebCpuRenderingVariable), "0");  // never overwritten
  }
  {
    ScopedEnv unset(platform::kWebCpuRenderingVariable, std::nullopt);
    platform::apply_web_rendering(platform::WebRenderingChoice{false, "x"});
    EXPECT_EQ(std::getenv(platform::kWebCpuRenderingVariable), nullptr);
    platform::apply_web_rendering(platform::choose_web_rendering(dri.path() / "none"));
    EXPECT_STREQ(std::getenv(platform::kWebCpuRenderingVariable), "1");
  }
}

}  // namespace
}  // namespace quorvel::testing
