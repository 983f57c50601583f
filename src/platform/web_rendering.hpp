#pragma once
// How the web views paint. WebKit paints with OpenGL by default; on a computer without a GPU
// render node (/dev/dri/renderD*) that OpenGL is Mesa's software rasterizer, whose painting
// threads crashed the web process under load (a segfault of WebKit's SkiaGPUWorker in
// swrast_dri.so). There the program asks WebKit to paint on the CPU
// (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1), unless the user's environment already says how.

#include <filesystem>
#include <string>

namespace quorvel::platform {

inline constexpr const char* kWebCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

struct WebRenderingChoice {
  bool cpu = false;    // set the variable to 1
  std::string reason;  // for the log
};

// Looks at the environment and at the render nodes under `dri_dir`.
WebRenderingChoice choose_web_rendering(const std::filesystem::path& dri_dir = "/dev/dri");
// Sets the variable for this process and the web processes it starts, when `choice.cpu`;
// a value already set is never changed.
void apply_web_rendering(const WebRenderingChoice& choice);

}  // namespace quorvel::platform
