// The window, display and browser commands of the real desktop program on a virtual display
// with RandR and a real window manager (openbox), looked at from outside: the main window's
// title, size, mapping and maximised state as the X server and the window manager report them
// (xwininfo, xprop), the screen resolution read, changed, refused, restored and put back when
// the program ends, and the in-app browser opening a news page from a loopback stand-in with
// the reader's toolbar, a translation round trip through its navigation channel, a language
// change from the program's page, and a page there finding no bridge. The page of the test
// moves on a step each time a second start pokes it (--from-tray), so every check waits for
// the state it looks for and nothing waits on time. Pictures of the windows are kept under
// the build folder (tests/screenshots).

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/net/public_feeds_sim.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// The X headers last: they define Status, None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

std::string quorvel_program() { return built_program("src/bin/desktop/quorvel"); }
std::string invoke_program() { return built_program("tests/quorvel-invoke"); }

std::string run_tool(const std::string& program, std::vector<std::string> args) {
  ProcessOptions o;
  o.inherit_env = true;
  o.args = std::move(args);
  return run_process(program, o).out;
}

// ---- the display, as a driver would offer it ----

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

Size root_size() {
  const std::string info = run_tool("/usr/bin/xwininfo", {"-root"});
  std::smatch w, h;
  Size s;
  if (std::regex_search(info, w, std::regex("Width: (\\d+)"))) s.width = std::stoi(w[1]);
  if (std::regex_search(info, h, std::regex("Height: (\\d+)"))) s.height = std::stoi(h[1]);
  return s;
}

// Offers further modes on the screen's output (Xvfb starts with its own size only), and puts
// the screen back to a size when asked.
class DisplayModes {
 public:
  DisplayModes() : display_(XOpenDisplay(nullptr)) {}
  ~DisplayModes() {
    if (display_) XCloseDisplay(display_);
  }

  void offer(int width, int height) {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root);
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    for (int i = 0; i < res->nmode; ++i)
      if (name == res->modes[i].name) {
        XRRFreeScreenResources(res);
        return;
      }
    XRRModeInfo mode{};
    mode.width = static_cast<unsigned>(width);
    mode.height = static_cast<unsigned>(height);
    // Timings as a monitor's would be; the server checks only that they are consistent.
    mode.hSyncStart = static_cast<unsigned>(width + 48);
    mode.hSyncEnd = static_cast<unsigned>(width + 80);
    mode.hTotal = static_cast<unsigned>(width + 160);
    mode.vSyncStart = static_cast<unsigned>(height + 3);
    mode.vSyncEnd = static_cast<unsigned>(height + 8);
    mode.vTotal = static_cast<unsigned>(height + 30);
    mode.dotClock = static_cast<unsigned long>(mode.hTotal) * mode.vTotal * 60;
    std::string owned = name;
    mode.name = owned.data();
    mode.nameLength = static_cast<unsigned>(owned.size());
    RRMode id = XRRCreateMode(display_, root, &mode);
    XRRAddOutputMode(display_, res->outputs[0], id);
    XSync(display_, False);
    XRRFreeScreenResources(res);
  }

  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
};

// ---- windows from outside ----

struct Seen {
  bool found = false;
  bool mapped = false;
  Size size;
  std::string id;
};

Seen window_named(const std::string& title) {
  const std::string info = run_tool("/usr/bin/xwininfo", {"-name", title});
  Seen s;
  std::smatch m;
  if (!std::regex_search(info, m, std::regex("Window id: (0x[0-9a-f]+)"))) return s;
  s.found = true;
  s.id = m[1];
  s.mapped = info.find("Map State: IsViewable") != std::string::npos;
  std::smatch w, h;
  if (std::regex_search(info, w, std::regex("Width: (\\d+)"))) s.size.width = std::stoi(w[1]);
  if (std::regex_search(info, h, std::regex("Height: (\\d+)"))) s.size.height = std::stoi(h[1]);
  return s;
}

std::string wm_state(const std::string& title) {
  return run_tool("/usr/bin/xprop", {"-name", title, "_NET_WM_STATE"});
}

bool maximized(const std::string& title) {
  const std::string state = wm_state(title);
  return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// A picture of the window as the X server holds it now; null when it cannot be read.
cairo_surface_t* window_picture(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  const Window window = static_cast<Window>(std::stoul(window_id, nullptr, 16));
  XWindowAttributes attributes;
  cairo_surface_t* copy = nullptr;
  if (XGetWindowAttributes(display, window, &attributes)) {
    cairo_surface_t* live =
        cairo_xlib_surface_create(display, window, attributes.visual, attributes.width, attributes.height);
    copy = cairo_image_surface_create(CAIRO_FORMAT_RGB24, attributes.width, attributes.height);
    cairo_t* cr = cairo_create(copy);
    cairo_set_source_surface(cr, live, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(live);
  }
  XCloseDisplay(display);
  return copy;
}

// How many pixels of the picture are within a few steps of the colour.
int pixels_of(cairo_surface_t* picture, int r, int g, int b) {
  cairo_surface_flush(picture);
  const int w = cairo_image_surface_get_width(picture);
  const int h = cairo_image_surface_get_height(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  int n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      const int pr = (px >> 16) & 0xff, pg = (px >> 8) & 0xff, pb = px & 0xff;
      if (std::abs(pr - r) < 12 && std::abs(pg - g) < 12 && std::abs(pb - b) < 12) ++n;
    }
  return n;
}

// Whether the page's dark background reaches the picture's far corner: the page fills the
// window at its present size.
bool dark_corner(cairo_surface_t* picture) {
  cairo_surface_flush(picture);
  const int w = cairo_image_surface_get_width(picture);
  const int h = cairo_image_surface_get_height(picture);
  if (w == 0 || h == 0) return false;
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const auto px = *reinterpret_cast<const std::uint32_t*>(data + (h - 1) * cairo_image_surface_get_stride(picture) +
                                                          (w - 1) * 4);
  return ((px >> 16) & 0xff) < 0x40 && ((px >> 8) & 0xff) < 0x40 && (px & 0xff) < 0x60;
}

bool save_picture(cairo_surface_t* picture, const fs::path& file) {
  fs::create_directories(file.parent_path());
  return cairo_surface_write_to_png(picture, file.c_str()) == CAIRO_STATUS_SUCCESS;
}

fs::path screenshot_dir() { return fs::path(QUORVEL_BINARY_DIR) / "tests" / "screenshots"; }

class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
    if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop"))
      GTEST_SKIP() << "openbox and x11-utils are needed (scripts/setup installs them)";
    original_ = root_size();
    std::string why;
    ASSERT_TRUE(start_window_manager(why)) << "the window manager did not start: " << why;
  }

  // Starts openbox and waits until it has taken the screen. A start that has not taken it
  // within its time is ended and started again (the window manager is a part of the test's
  // world, not of what is tested); what each try printed is kept for the failure message.
  bool start_window_manager(std::string& why) {
    const auto root_check = [] { return run_tool("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}); };
    const auto managed = [&] { return root_check().find("window id") != std::string::npos; };
    for (int attempt = 1; attempt <= 3; ++attempt) {
      ProcessOptions wm;
      wm.inherit_env = true;
      wm.args = {"--sm-disable"};
      wm.env["HOME"] = home_.path().string();
      wm.env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
      window_manager_ = std::make_unique<ChildProcess>("/usr/bin/openbox", wm);
      if (until(managed, *window_manager_, 15s)) return true;
      window_manager_->send_signal(SIGTERM);
      const ProcessResult ended = window_manager_->wait(5s);
      const std::string log = files::read_all(home_.path() / ".cache" / "openbox" / "openbox.log").value_or("");
      why += "\n  try " + std::to_string(attempt) + ": exit " + std::to_string(ended.exit_code) + ", signal " +
             std::to_string(ended.term_signal) + ", output [" + ended.out + ended.err + "], log [" + log +
             "], root says [" + root_check() + "]";
      window_manager_.reset();
    }
    return false;
  }

  void TearDown() override {
    if (window_manager_) {
      window_manager_->send_signal(SIGTERM);
      window_manager_->wait(10s);
    }
  }

  ProcessOptions options(std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.inherit_env = true;
    o.args = std::move(args);
    o.env["HOME"] = home_.path().string();
    o.env["XDG_DATA_HOME"] = (home_.path() / "data").string();
    o.env["XDG_CACHE_HOME"] = (home_.path() / "cache").string();
    o.env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
    o.env["QUORVEL_DESKTOP_TEST_PAGES"] = pages_.path().string();
    o.env["QUORVEL_SECRET_SERVICE"] = "off";
    o.unset = {"INVOCATION_ID", "IS_SYSTEMD_SERVICE"};
    o.cwd = home_.path().string();
    o.timeout = 60s;
    return o;
  }

  // The program's page: a card as the launcher's, whose line shows the step it is at.
  void write_page(const std::string& script) {
    std::ofstream(pages_.path() / "launcher.html", std::ios::trunc)
        << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
           "<link rel=\"stylesheet\" href=\"/page.css\"></head>"
           "<body><main class=\"card\"><h1>QUORVEL</h1><p id=\"phase\">Starting</p></main>"
           "<script src=\"/page.js\"></script></body></html>";
    std::ofstream(pages_.path() / "page.css", std::ios::trunc)
        << "html,body{height:100%;margin:0}"
           "body{display:flex;align-items:center;justify-content:center;"
           "background:linear-gradient(135deg,#0f0f23 0%,#1a1a3e 50%,#0f0f23 100%);"
           "color:#e5e7eb;font:15px/1.5 system-ui,sans-serif}"
           ".card{text-align:center;padding:32px 40px;border-radius:16px;background:rgba(255,255,255,.06);"
           "min-width:220px}"
           "h1{margin:0 0 8px;font-size:28px;letter-spacing:.12em;color:#f0b90b}"
           "#phase{margin:0;color:#9ca3af}";
    std::ofstream(pages_.path() / "page.js", std::ios::trunc) << script;
  }

  // Waits for a condition of the outside world while the program's output flows.
  template <class Condition>
  static bool until(Condition done, ChildProcess& child, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      child.wait_for_output("\x01", 50ms);  // pumps both streams
    }
    return done();
  }

  static bool console_has(ChildProcess& child, const std::string& text) {
    return (child.out_so_far() + child.err_so_far()).find(text) != std::string::npos;
  }

  static bool wait_for_console(ChildProcess& child, const std::string& text, std::chrono::milliseconds limit = 30s) {
    return until([&] { return console_has(child, text); }, child, limit);
  }

  // The line of the console that starts with `prefix`, without it.
  static std::string console_line(ChildProcess& child, const std::string& prefix) {
    const std::string all = child.out_so_far() + child.err_so_far();
    const auto at = all.find(prefix);
    if (at == std::string::npos) return {};
    const auto end = all.find('\n', at);
    return all.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
  }

  // Keeps a picture of the window once it shows the page (the brand's gold painted, its
  // background to the far corner), not the window's bare background while the page catches
  // up with a new size.
  static bool keep_painted_picture(ChildProcess& child, const std::string& title, const std::string& name) {
    cairo_surface_t* picture = nullptr;
    const bool painted = until(
        [&] {
          if (picture) cairo_surface_destroy(picture);
          picture = nullptr;
          const Seen s = window_named(title);
          if (s.found) picture = window_picture(s.id);
          return picture && pixels_of(picture, 0xf0, 0xb9, 0x0b) > 50 && dark_corner(picture);
        },
        child);
    const bool saved = picture && save_picture(picture, screenshot_dir() / name);
    if (picture) cairo_surface_destroy(picture);
    return painted && saved;
  }

  // Moves the page on a step: a second start, which the running program hands to the page.
  void poke() {
    auto second = run_process(quorvel_program(), options({"--from-tray"}));
    EXPECT_EQ(second.exit_code, 0) << second.err;
  }

  TempDir home_;
  TempDir pages_;
  Size original_;
  std::unique_ptr<ChildProcess> window_manager_;
};

// Each poke runs the next step of the page; the first runs when the page loads.
constexpr const char* kStepper =
    "const q = window.quorvel;\n"
    "const log = (m) => { console.log(m);\n"
    "  if (m.startsWith('PHASE ')) document.querySelector('#phase').textContent = m.slice(6); };\n"
    "let step = 0;\n"
    "const run = () => { const s = steps[step++]; if (s) s().catch((e) => log('FAILED ' + e)); };\n"
    "window.handleLaunchedFromTray = run;\n"
    "window.addEventListener('load', run);\n";

TEST_F(DesktopCommands, TheMainWindowTakesItsShapesAsTheWindowManagerSeesThem) {
  const std::string title = "Quorvel window test";
  write_page(std::string(kStepper) +
             "const steps = [\n"
             "  async () => { await q.invoke('set_window_title', {title: '" + title + "'});\n"
             "    await q.invoke('apply_vds_window_mode', {enabled: true, showAssets: false}); log('PHASE panel'); },\n"
             "  async () => { await q.invoke('resize_vds_window', {}); log('PHASE tall'); },\n"
             "  async () => { await q.invoke('hide_to_tray', {}); log('PHASE hidden'); },\n"
             "  async () => { await q.invoke('show_main_window', {}); await q.invoke('apply_vds_window_mode', {enabled: false});\n"
             "    await q.invoke('maximize_window', {}); log('PHASE maximized'); },\n"
             "  async () => { log('ASKED maximized ' + await q.invoke('is_window_maximized', {}));\n"
             "    await q.invoke('apply_launcher_window_mode', {}); log('PHASE launcher'); },\n"
             "  async () => { log('ASKED again ' + await q.invoke('is_window_maximized', {}));\n"
             "    await q.invoke('exit_launcher_only', {}); },\n"
             "];\n");
  ChildProcess app(quorvel_program(), options());

  ASSERT_TRUE(wait_for_console(app, "PHASE panel")) << app.out_so_far() << app.err_so_far();
  EXPECT_TRUE(until([&] { return window_named(title).size == Size{400, 168}; }, app))
      << window_named(title).size.width << "x" << window_named(title).size.height;
  EXPECT_NE(run_tool("/usr/bin/xprop", {"-name", title, "_NET_WM_NAME"}).find("\"" + title + "\""), std::string::npos);
  EXPECT_TRUE(keep_painted_picture(app, title, "main_window_panel_compact.png"));

  poke();
  ASSERT_TRUE(wait_for_console(app, "PHASE tall"));
  EXPECT_TRUE(until([&] { return window_named(title).size == Size{400, 750}; }, app));
  EXPECT_TRUE(keep_painted_picture(app, title, "main_window_panel.png"));

  poke();
  ASSERT_TRUE(wait_for_console(app, "PHASE hidden"));
  EXPECT_TRUE(until([&] { const Seen s = window_named(title); return s.found && !s.mapped; }, app));

  poke();
  ASSERT_TRUE(wait_for_console(app, "PHASE maximized"));
  EXPECT_TRUE(until([&] { return window_named(title).mapped && maximized(title); }, app)) << wm_state(title);
  EXPECT_TRUE(keep_painted_picture(app, title, "main_window_maximized.png"));

  poke();
  ASSERT_TRUE(wait_for_console(app, "PHASE launcher"));
  EXPECT_TRUE(console_has(app, "ASKED maximized true")) << app.err_so_far();
  EXPECT_TRUE(until([&] { return !maximized(title) && window_named(title).size == Size{435, 860}; }, app));
  EXPECT_TRUE(keep_painted_picture(app, title, "main_window_launcher.png"));

  poke();
  auto ended = app.wait(30s);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE((ended.out + ended.err).find("ASKED again false"), std::string::npos);
  EXPECT_NE(ended.err.find("🚪 [exit_launcher_only] Closing Launcher UI"), std::string::npos);
}

TEST_F(DesktopCommands, TheResolutionIsReadChangedRefusedAndPutBackWhenTheProgramEnds) {
  DisplayModes modes;
  ASSERT_TRUE(modes.ok());
  modes.offer(1024, 768);
  modes.offer(800, 600);
  // As wide as the screen but shorter: the screen's own mode stays the largest.
  modes.offer(original_.width, original_.height - 64);
  const std::string original = "[" + std::to_string(original_.width) + "," + std::to_string(original_.height) + "]";
  write_page(std::string(kStepper) +
             "const json = (v) => JSON.stringify(v);\n"
             "const refusal = async (p) => { try { await p; return 'none'; } catch (e) { return String(e); } };\n"
             "let kept;\n"
             "const steps = [\n"
             "  async () => { kept = await q.invoke('get_screen_resolution', {}); log('RES ' + json(kept));\n"
             "    log('MAX ' + json(await q.invoke('get_max_supported_resolution', {})));\n"
             "    log('OLD ' + json(await q.invoke('set_screen_resolution', {width: 1024, height: 768})));\n"
             "    log('UNOFFERED ' + await refusal(q.invoke('set_screen_resolution', {width: 123, height: 45})));\n"
             "    log('BADWIDTH ' + await refusal(q.invoke('set_screen_resolution', {width: 1024.5, height: 768})));\n"
             "    log('PHASE set'); },\n"
             "  async () => { log('UNRESTORABLE ' + await refusal(q.invoke('restore_screen_resolution', {width: 123, height: 45})));\n"
             "    log('RESTORED ' + json(await q.invoke('restore_screen_resolution', {width: kept[0], height: kept[1]})));\n"
             "    log('PHASE restored'); },\n"
             "  async () => { log('OLD ' + json(await q.invoke('set_screen_resolution', {width: 800, height: 600})));\n"
             "    log('PHASE set again'); },\n"
             "  async () => { await q.invoke('exit_launcher_only', {}); },\n"
             "];\n");
  ChildProcess app(quorvel_program(), options());
  ASSERT_TRUE(wait_for_console(app, "PHASE set")) << app.out_so_far() << app.err_so_far();
  EXPECT_EQ(console_line(app, "RES "), original);
  EXPECT_EQ(console_line(app, "MAX "), original);
  EXPECT_EQ(console_line(app, "OLD "), original);
  EXPECT_EQ(console_line(app, "UNOFFERED "), "123x45 çözünürlüğü bu ekran tarafından desteklenmiyor");
  EXPECT_NE(console_line(app, "BADWIDTH ").find("invalid args `width` for command `set_screen_resolution`"),
            std::string::npos);
  EXPECT_EQ(root_size(), (Size{1024, 768}));

  poke();
  ASSERT_TRUE(wait_for_console(app, "PHASE restored"));
  EXPECT_EQ(console_line(app, "UNRESTORABLE "), "Çözünürlük geri yüklenemedi - lütfen manuel olarak ayarlayın");
  EXPECT_EQ(root_size(), original_);

  // A resolution the program set does not outlive it.
  poke();
  ASSERT_TRUE(wait_for_console(app, "PHASE set again"));
  EXPECT_EQ(root_size(), (Size{800, 600}));
  poke();
  auto ended = app.wait(30s);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(root_size(), original_);
}

// Every other way the program ends puts the screen back too: the interface's immediate
// exit, and a termination request from outside.
TEST_F(DesktopCommands, AResolutionSetIsPutBackHoweverTheProgramIsEnded) {
  DisplayModes modes;
  ASSERT_TRUE(modes.ok());
  modes.offer(800, 600);
  write_page(std::string(kStepper) +
             "const steps = [\n"
             "  async () => { await q.invoke('set_screen_resolution', {width: 800, height: 600}); log('PHASE set'); },\n"
             "  async () => { await q.invoke('force_exit_process', {}); },\n"
             "];\n");
  struct WayOut {
    const char* name;
    int signal;  // 0: the page's force_exit_process
  };
  for (const WayOut way : {WayOut{"force_exit_process", 0}, WayOut{"SIGTERM", SIGTERM}, WayOut{"SIGINT", SIGINT},
                           WayOut{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(way.name);
    ChildProcess app(quorvel_program(), options());
    ASSERT_TRUE(wait_for_console(app, "PHASE set")) << app.out_so_far() << app.err_so_far();
    EXPECT_EQ(root_size(), (Size{800, 600}));
    if (way.signal) app.send_signal(way.signal);
    else poke();
    auto ended = app.wait(30s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(root_size(), original_);
  }
}

TEST_F(DesktopCommands, QuorvelInvokeChangesTheResolutionOnlyForItsOwnRun) {
  DisplayModes modes;
  ASSERT_TRUE(modes.ok());
  modes.offer(1024, 768);
  ProcessOptions o = options({"--data-dir", (home_.path() / "invoke").string(), "get_screen_resolution"});
  auto read = run_process(invoke_program(), o);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "[" + std::to_string(original_.width) + "," + std::to_string(original_.height) + "]\n");
  // The call answers the old size; the tool's end puts the screen back, as the program's does.
  o.args = {"--data-dir", (home_.path() / "invoke").string(), "set_screen_resolution", R"({"width":1024,"height":768})"};
  auto set = run_process(invoke_program(), o);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, read.out);
  EXPECT_EQ(root_size(), original_);
}

// The news page: it checks what it can reach of the program, then plays the reader's user
// (a selection, the translate button) and reports what the reader shows.
std::string news_page() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvel news</title>"
         "<style>body{font:16px/1.6 Georgia,serif;max-width:720px;margin:40px auto;color:#222}"
         "h1{font:700 28px/1.2 system-ui,sans-serif}</style></head><body>"
         "<h1>Bitcoin holds above support</h1>"
         "<p id=\"lead\">Bitcoin rose today. Traders were surprised by the volume!</p>"
         "<p>Markets in Asia opened calmly, and futures funding stayed close to neutral through the morning. "
         "Analysts expect a quiet week ahead of the central bank meeting.</p>"
         "<script>\n"
         "const log = (m) => console.log(m);\n"
         "const wait = (sel, test) => new Promise((resolve) => {\n"
         "  const look = () => { const f = document.querySelector(sel); return f && (!test || test(f)) ? f : null; };\n"
         "  const found = look(); if (found) return resolve(found);\n"
         "  const obs = new MutationObserver(() => { const f = look(); if (f) { obs.disconnect(); resolve(f); } });\n"
         "  obs.observe(document.documentElement, {childList: true, subtree: true, characterData: true});\n"
         "});\n"
         "const selectLead = () => {\n"
         "  const lead = document.querySelector('#lead'); const range = document.createRange();\n"
         "  range.selectNodeContents(lead); const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);\n"
         "  lead.dispatchEvent(new MouseEvent('mouseup', {bubbles: true}));\n"
         "};\n"
         "window.addEventListener('load', async () => {\n"
         "  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;\n"
         "  let call = 'answered';\n"
         "  try { await window.quorvel.invoke('get_core_ipc_secret', {}); } catch (e) { call = 'refused ' + e.name; }\n"
         "  log('NEWS bridge ' + typeof window.quorvel + ' ' + typeof handler + ' ' + call);\n"
         "  log('NEWS reader ' + typeof window.__quorvel_receive_translation + ' ' + window.__quorvel_target_lang);\n"
         "  selectLead();\n"
         "  const bar = await wait('.quorvel-toolbar');\n"
         "  log('NEWS toolbar ' + [...bar.querySelectorAll('button')].map((b) => b.textContent).join('|'));\n"
         "  bar.querySelector('.quorvel-btn-primary').click();\n"
         "  const text = await wait('.quorvel-card-text');\n"
         "  log('NEWS translated ' + text.textContent);\n"
         "  log('NEWS title ' + document.querySelector('.quorvel-card-title').textContent);\n"
         "  selectLead();\n"
         "  await wait('.quorvel-toolbar');\n"
         "  log('NEWS ready');\n"
         "  const again = await wait('.quorvel-card-text', (t) => t.textContent.startsWith('[ru]'));\n"
         "  log('NEWS retranslated ' + again.textContent);\n"
         "});\n"
         "</script></body></html>";
}

TEST_F(DesktopCommands, TheInAppBrowserShowsANewsPageWithItsReader) {
  ScriptServer news;
  ScriptedResponse page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  page.body = news_page();
  news.route("GET", "/article.html", page);
  PublicFeedsSim feeds;
  const std::string article = "https://localhost:" + std::to_string(news.port()) + "/article.html";
  write_page(std::string(kStepper) +
             "const steps = [\n"
             "  async () => { await q.invoke('open_in_app_browser', {url: '" + article + "', title: 'Quorvel news', language: 'tr'});\n"
             "    log('PHASE opened'); },\n"
             "  async () => { await q.emit('quorvel:language-changed', {language: 'ru'}); log('PHASE language'); },\n"
             "  async () => { await q.invoke('close_in_app_browser', {}); log('PHASE closed'); },\n"
             "];\n");
  ProcessOptions o = options();
  for (const auto& [name, value] : feeds.client_environment()) o.env[name] = value;
  ChildProcess app(quorvel_program(), o);

  ASSERT_TRUE(wait_for_console(app, "PHASE opened")) << app.out_so_far() << app.err_so_far();
  ASSERT_TRUE(wait_for_console(app, "NEWS ready")) << app.out_so_far() << app.err_so_far();
  EXPECT_EQ(console_line(app, "NEWS bridge "), "undefined undefined refused TypeError");
  EXPECT_EQ(console_line(app, "NEWS reader "), "function TR");
  EXPECT_EQ(console_line(app, "NEWS toolbar "), "🔊 Oku|🌐 Çevir");
  EXPECT_EQ(console_line(app, "NEWS translated "), "[tr] Bitcoin rose today. [tr] Traders were surprised by the volume!");
  EXPECT_EQ(console_line(app, "NEWS title "), "🌐 Türkçe Çeviri");
  const Seen window = window_named("Quorvel news");
  ASSERT_TRUE(window.found);
  EXPECT_EQ(window.size, (Size{1000, 750}));
  // The picture once the window shows the reader: its green (the toolbar's translate button,
  // the card's title) painted on the page.
  cairo_surface_t* picture = nullptr;
  const bool painted = until(
      [&] {
        if (picture) cairo_surface_destroy(picture);
        picture = window_picture(window.id);
        return picture && pixels_of(picture, 0x10, 0xb9, 0x81) > 200;
      },
      app);
  EXPECT_TRUE(painted) << "the reader's toolbar and card never showed";
  if (picture) {
    EXPECT_TRUE(save_picture(picture, screenshot_dir() / "in_app_browser_reader.png"));
    cairo_surface_destroy(picture);
  }
  // The translation went through the program to the service: once, into Turkish.
  std::size_t translations = 0;
  for (const auto& r : feeds.requests())
    if (r.path == "/translate_a/single") {
      ++translations;
      EXPECT_NE(r.query.find("tl=tr"), std::string::npos) << r.query;
    }
  EXPECT_EQ(translations, 1u);

  // The program's page changes the language: the reader translates its card again.
  poke();
  ASSERT_TRUE(wait_for_console(app, "NEWS retranslated ")) << app.err_so_far();
  EXPECT_EQ(console_line(app, "NEWS retranslated "),
            "[ru] Bitcoin rose today. [ru] Traders were surprised by the volume!");

  poke();
  ASSERT_TRUE(wait_for_console(app, "PHASE closed"));
  EXPECT_TRUE(until([] { return !window_named("Quorvel news").found; }, app));
  app.send_signal(SIGTERM);
  app.wait(10s);
}

}  // namespace
}  // namespace quorvel::testing
