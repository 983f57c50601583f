#include "platform/display_modes.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

// The X headers last: they define Status, None, Bool and friends as macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace quorvel::platform {
namespace {

// The libX11 and libXrandr entry points used here (types from their headers; nothing links
// them).
struct Xlib {
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  int (*sync)(Display*, int) = nullptr;
  int (*grab_server)(Display*) = nullptr;
  int (*ungrab_server)(Display*) = nullptr;
  XErrorHandler (*set_error_handler)(XErrorHandler) = nullptr;
  int (*get_geometry)(Display*, Drawable, Window*, int*, int*, unsigned*, unsigned*, unsigned*, unsigned*) = nullptr;
  int (*query_extension)(Display*, int*, int*) = nullptr;
  int (*query_version)(Display*, int*, int*) = nullptr;
  XRRScreenResources* (*get_resources)(Display*, Window) = nullptr;
  void (*free_resources)(XRRScreenResources*) = nullptr;
  RROutput (*get_primary)(Display*, Window) = nullptr;
  XRROutputInfo* (*get_output)(Display*, XRRScreenResources*, RROutput) = nullptr;
  void (*free_output)(XRROutputInfo*) = nullptr;
  XRRCrtcInfo* (*get_crtc)(Display*, XRRScreenResources*, RRCrtc) = nullptr;
  void (*free_crtc)(XRRCrtcInfo*) = nullptr;
  int (*set_crtc)(Display*, XRRScreenResources*, RRCrtc, Time, int, int, RRMode, Rotation, RROutput*, int) = nullptr;
  void (*set_screen_size)(Display*, Window, int, int, int, int) = nullptr;
  int (*get_size_range)(Display*, Window, int*, int*, int*, int*) = nullptr;
};

template <typename F>
bool find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

const Xlib* load_xlib() {
  static const std::optional<Xlib> loaded = []() -> std::optional<Xlib> {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xrandr = x11 ? ::dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!x11 || !xrandr) return std::nullopt;
    Xlib x;
    const bool all =
        find(x11, "XOpenDisplay", x.open_display) && find(x11, "XCloseDisplay", x.close_display) &&
        find(x11, "XSync", x.sync) && find(x11, "XGrabServer", x.grab_server) &&
        find(x11, "XUngrabServer", x.ungrab_server) && find(x11, "XSetErrorHandler", x.set_error_handler) &&
        find(x11, "XGetGeometry", x.get_geometry) && find(xrandr, "XRRQueryExtension", x.query_extension) &&
        find(xrandr, "XRRQueryVersion", x.query_version) &&
        find(xrandr, "XRRGetScreenResourcesCurrent", x.get_resources) &&
        find(xrandr, "XRRFreeScreenResources", x.free_resources) &&
        find(xrandr, "XRRGetOutputPrimary", x.get_primary) && find(xrandr, "XRRGetOutputInfo", x.get_output) &&
        find(xrandr, "XRRFreeOutputInfo", x.free_output) && find(xrandr, "XRRGetCrtcInfo", x.get_crtc) &&
        find(xrandr, "XRRFreeCrtcInfo", x.free_crtc) && find(xrandr, "XRRSetCrtcConfig", x.set_crtc) &&
        find(xrandr, "XRRSetScreenSize", x.set_screen_size) &&
        find(xrandr, "XRRGetScreenSizeRange", x.get_size_range);
    if (!all) return std::nullopt;
    return x;
  }();
  return loaded ? &*loaded : nullptr;
}

// One caller at a time: the error handler below is the process's, and the remembered mode
// is shared.
std::mutex& display_mutex() {
  static std::mutex m;
  return m;
}

std::optional<DisplayMode>& remembered_mode() {
  static std::optional<DisplayMode> mode;
  return mode;
}

// Xlib's error handler is process-wide: while a session of ours runs, errors on our own
// connection are counted here and every other connection's go to the handler before ours
// (the toolkit's).
Display* g_session_display = nullptr;
int g_session_errors = 0;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == g_session_display) {
    ++g_session_errors;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// A connection to the display with its primary output, for one call.
class Session {
 public:
  explicit Session(const Xlib& x) : x_(x) {
    // Under Wayland the X server is a compatibility layer whose modes change nothing.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* name = std::getenv("DISPLAY");
    if ((wayland && *wayland) || !name || !*name) return;
    display_ = x_.open_display(name);
    if (!display_) return;
    g_session_display = display_;
    g_session_errors = 0;
    g_previous_handler = x_.set_error_handler(&on_x_error);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!x_.query_extension(display_, &event_base, &error_base) || !x_.query_version(display_, &major, &minor) ||
        major < 1 || (major == 1 && minor < 2))
      return;
    root_ = DefaultRootWindow(display_);
    resources_ = x_.get_resources(display_, root_);
    if (!resources_) return;
    find_output();
  }

  ~Session() {
    if (crtc_info_) x_.free_crtc(crtc_info_);
    if (output_info_) x_.free_output(output_info_);
    if (resources_) x_.free_resources(resources_);
    if (display_) {
      x_.sync(display_, False);
      x_.set_error_handler(g_previous_handler);
      g_session_display = nullptr;
      x_.close_display(display_);
    }
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return crtc_info_ != nullptr; }

  std::optional<DisplayMode> mode_size(RRMode id) const {
    for (int i = 0; i < resources_->nmode; ++i) {
      const XRRModeInfo& m = resources_->modes[i];
      if (m.id == id) return DisplayMode{m.width, m.height};
    }
    return std::nullopt;
  }

  double refresh_of(RRMode id) const {
    for (int i = 0; i < resources_->nmode; ++i) {
      const XRRModeInfo& m = resources_->modes[i];
      if (m.id == id && m.hTotal && m.vTotal)
        return static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * m.vTotal);
    }
    return 0;
  }

  std::optional<DisplayMode> current() const {
    if (!ok() || crtc_info_->mode == None) return std::nullopt;
    return mode_size(crtc_info_->mode);
  }

  std::vector<DisplayMode> offered() const {
    std::vector<DisplayMode> out;
    for (int i = 0; i < output_info_->nmode; ++i)
      if (auto size = mode_size(output_info_->modes[i])) out.push_back(*size);
    return out;
  }

  // The offered mode of that size whose refresh rate is closest to the current one.
  std::optional<RRMode> offered_mode(DisplayMode size) const {
    std::optional<RRMode> best;
    double best_gap = 0;
    const double now = refresh_of(crtc_info_->mode);
    for (int i = 0; i < output_info_->nmode; ++i) {
      const RRMode id = output_info_->modes[i];
      if (mode_size(id) != std::optional<DisplayMode>(size)) continue;
      if (id == crtc_info_->mode) return id;
      const double gap = std::fabs(refresh_of(id) - now);
      if (!best || gap < best_gap) {
        best = id;
        best_gap = gap;
      }
    }
    return best;
  }

  ModeChange apply(RRMode id, DisplayMode size) {
    const bool turned = (crtc_info_->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    const int width = static_cast<int>(turned ? size.height : size.width);
    const int height = static_cast<int>(turned ? size.width : size.height);
    // The screen must hold every active CRTC, this one at its new size.
    int screen_w = crtc_info_->x + width;
    int screen_h = crtc_info_->y + height;
    for (int i = 0; i < resources_->ncrtc; ++i) {
      if (resources_->crtcs[i] == crtc_) continue;
      XRRCrtcInfo* other = x_.get_crtc(display_, resources_, resources_->crtcs[i]);
      if (!other) continue;
      if (other->mode != None) {
        screen_w = std::max(screen_w, other->x + static_cast<int>(other->width));
        screen_h = std::max(screen_h, other->y + static_cast<int>(other->height));
      }
      x_.free_crtc(other);
    }
    int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
    if (!x_.get_size_range(display_, root_, &min_w, &min_h, &max_w, &max_h)) return ModeChange::failed;
    if (screen_w < min_w || screen_h < min_h || screen_w > max_w || screen_h > max_h) return ModeChange::failed;
    Window root_back = 0;
    int gx = 0, gy = 0;
    unsigned now_w = 0, now_h = 0, border = 0, depth = 0;
    if (!x_.get_geometry(display_, root_, &root_back, &gx, &gy, &now_w, &now_h, &border, &depth))
      return ModeChange::failed;
    // The physical size keeps the screen's density.
    const int mm_w = std::max(1, static_cast<int>(std::lround(static_cast<double>(DisplayWidthMM(display_, 0)) *
                                                               screen_w / std::max(1u, now_w))));
    const int mm_h = std::max(1, static_cast<int>(std::lround(static_cast<double>(DisplayHeightMM(display_, 0)) *
                                                               screen_h / std::max(1u, now_h))));
    x_.grab_server(display_);
    // Grow first where the new mode needs more room, shrink after the CRTC has moved.
    const int grow_w = std::max(screen_w, static_cast<int>(now_w));
    const int grow_h = std::max(screen_h, static_cast<int>(now_h));
    if (grow_w != static_cast<int>(now_w) || grow_h != static_cast<int>(now_h))
      x_.set_screen_size(display_, root_, grow_w, grow_h, mm_w, mm_h);
    const int status = x_.set_crtc(display_, resources_, crtc_, CurrentTime, crtc_info_->x, crtc_info_->y, id,
                                   crtc_info_->rotation, crtc_info_->outputs, crtc_info_->noutput);
    if (status == RRSetConfigSuccess && (screen_w != grow_w || screen_h != grow_h))
      x_.set_screen_size(display_, root_, screen_w, screen_h, mm_w, mm_h);
    x_.ungrab_server(display_);
    x_.sync(display_, False);
    if (status != RRSetConfigSuccess || g_session_errors != 0) return ModeChange::failed;
    return ModeChange::done;
  }

 private:
  // The primary output when it drives a CRTC, else the first connected output that does.
  void find_output() {
    const RROutput primary = x_.get_primary(display_, root_);
    if (primary != None && take_output(primary)) return;
    for (int i = 0; i < resources_->noutput; ++i)
      if (take_output(resources_->outputs[i])) return;
  }

  bool take_output(RROutput output) {
    XRROutputInfo* info = x_.get_output(display_, resources_, output);
    if (!info) return false;
    if (info->connection != RR_Connected || info->crtc == None) {
      x_.free_output(info);
      return false;
    }
    XRRCrtcInfo* crtc = x_.get_crtc(display_, resources_, info->crtc);
    if (!crtc) {
      x_.free_output(info);
      return false;
    }
    output_info_ = info;
    crtc_info_ = crtc;
    crtc_ = info->crtc;
    return true;
  }

  const Xlib& x_;
  Display* display_ = nullptr;
  Window root_ = 0;
  XRRScreenResources* resources_ = nullptr;
  XRROutputInfo* output_info_ = nullptr;
  XRRCrtcInfo* crtc_info_ = nullptr;
  RRCrtc crtc_ = 0;
};

ModeChange change_locked(DisplayMode mode, bool test_only) {
  const Xlib* x = load_xlib();
  if (!x) return ModeChange::unavailable;
  Session session(*x);
  if (!session.ok()) return ModeChange::unavailable;
  const std::optional<RRMode> id = session.offered_mode(mode);
  if (!id) return ModeChange::not_offered;
  if (test_only) return ModeChange::done;
  const std::optional<DisplayMode> before = session.current();
  const ModeChange outcome = session.apply(*id, mode);
  if (outcome == ModeChange::done) {
    auto& remembered = remembered_mode();
    if (!remembered && before && *before != mode) remembered = before;
    else if (remembered && *remembered == mode) remembered.reset();  // back where it was
  }
  return outcome;
}

}  // namespace

std::optional<DisplayMode> current_display_mode() {
  std::lock_guard lock(display_mutex());
  const Xlib* x = load_xlib();
  if (!x) return std::nullopt;
  Session session(*x);
  return session.current();
}

std::optional<std::vector<DisplayMode>> offered_display_modes() {
  std::lock_guard lock(display_mutex());
  const Xlib* x = load_xlib();
  if (!x) return std::nullopt;
  Session session(*x);
  if (!session.ok()) return std::nullopt;
  return session.offered();
}

std::optional<DisplayMode> largest_display_mode(const std::vector<DisplayMode>& modes) {
  DisplayMode best;
  for (const DisplayMode& m : modes) {
    if (m.width > best.width) best = m;
    else if (m.width == best.width && m.height > best.height) best.height = m.height;
  }
  if (best.width == 0 || best.height == 0) return std::nullopt;
  return best;
}

ModeChange test_display_mode(DisplayMode mode) {
  std::lock_guard lock(display_mutex());
  return change_locked(mode, true);
}

ModeChange set_display_mode(DisplayMode mode) {
  std::lock_guard lock(display_mutex());
  return change_locked(mode, false);
}

std::optional<DisplayMode> display_mode_to_restore() {
  std::lock_guard lock(display_mutex());
  return remembered_mode();
}

void restore_display_mode_at_exit() {
  std::lock_guard lock(display_mutex());
  const std::optional<DisplayMode> original = remembered_mode();
  if (!original) return;
  (void)change_locked(*original, false);
  remembered_mode().reset();
}

}  // namespace quorvel::platform
