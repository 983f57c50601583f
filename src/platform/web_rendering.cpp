#include "platform/web_rendering.hpp"

#include <cstdlib>
#include <system_error>

namespace quorvel::platform {

namespace {

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

}  // namespace

WebRenderingChoice choose_web_rendering(const std::filesystem::path& dri_dir) {
  WebRenderingChoice choice;
  if (const char* given = std::getenv(kWebCpuRenderingVariable); given != nullptr) {
    choice.reason = std::string(kWebCpuRenderingVariable) + "=" + given + " is set: WebKit's own choice is kept";
    return choice;
  }
  if (has_render_node(dri_dir)) {
    choice.reason = "a GPU render node is present: web pages are painted with OpenGL";
    return choice;
  }
  choice.cpu = true;
  choice.reason = "no GPU render node under " + dri_dir.string() + ": web pages are painted on the CPU";
  return choice;
}

void apply_web_rendering(const WebRenderingChoice& choice) {
  if (choice.cpu) ::setenv(kWebCpuRenderingVariable, "1", 0);
}

}  // namespace quorvel::platform
