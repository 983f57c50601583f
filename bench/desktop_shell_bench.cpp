// The desktop shell's own costs, on a display (xvfb-run -a dbus-run-session -- ...):
//   - start of the shell to the first painted page (the page's first animation frame after
//     its load), in this process;
//   - one bridge round trip page -> command -> answer, averaged over many sequential calls
//     made from the page (its own clock, performance.now()).
// Prints one line per figure. The page comes from a temporary folder (test pages are served
// by debug builds only).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "bin/desktop/shell/gtk_shell.hpp"

using namespace quorvel::desktop;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-desktop-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "launcher.html")
      << "<!doctype html><html><head><meta charset=\"utf-8\"><title>b</title></head><body><h1>QUORVEL</h1>"
         "<script src=\"/page.js\"></script></body></html>";
  std::ofstream(dir / "page.js") << "const N = " << calls << R"JS(;
    requestAnimationFrame(() => requestAnimationFrame(async () => {
      await window.quorvel.invoke('painted', {});
      for (let i = 0; i < 50; i++) await window.quorvel.invoke('echo', { i });  // warm-up
      const t0 = performance.now();
      for (let i = 0; i < N; i++) await window.quorvel.invoke('echo', { i });
      const ms = performance.now() - t0;
      await window.quorvel.invoke('done', { perCallMs: ms / N, calls: N });
    }));
  )JS";
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::shared_ptr<ShellHost>> host_promise;
  auto host_future = host_promise.get_future();
  double first_paint_ms = -1, per_call_ms = -1;
  ShellOptions options;
  options.app_id = "com.quorvel.bench.shell";
  options.single_instance = false;
  options.test_pages_dir = dir.string();
  options.install_wake_lock_backend = false;
  options.setup = [&](std::shared_ptr<ShellHost> host) { host_promise.set_value(host); };
  options.invoke = [&](ShellHost& host, CommandCall call) {
    if (call.name == "painted") {
      first_paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    } else if (call.name == "done") {
      per_call_ms = call.args.value("perCallMs", -1.0);
      host.exit_app(0);
    } else if (call.name != "echo") {
      return false;
    }
    call.answer(call.args);
    return true;
  };
  char arg0[] = "desktop-shell-bench";
  char* args[] = {arg0, nullptr};
  std::thread guard([&] {
    auto host = host_future.get();
    std::this_thread::sleep_for(std::chrono::seconds(120));
  });
  guard.detach();
  run_shell(std::move(options), 1, args);
  std::filesystem::remove_all(dir);
  std::printf("desktop shell start to first painted page: %.1f ms\n", first_paint_ms);
  std::printf("bridge round trip page -> command -> answer: %.3f ms (%d sequential calls)\n", per_call_ms, calls);
  std::fflush(stdout);
  std::_Exit(first_paint_ms > 0 && per_call_ms > 0 ? 0 : 1);
}
