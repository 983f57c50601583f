#include "bin/desktop/shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/embedded/asset_table.hpp"
#include "bin/desktop/embedded/window_icon.hpp"
#include "bin/desktop/shell/app_config.hpp"
#include "platform/system_awake.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

constexpr std::string_view kLogTarget = "quorvel::shell";

// The script world of the bridge's own half: page scripts run in the default world and
// cannot reach its objects or its message handler.
constexpr char kBridgeWorld[] = "quorvel-bridge";

std::string guess_mime(std::string_view path) {
  auto ends = [&](std::string_view s) {
    return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".webp")) return "image/webp";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".mp3")) return "audio/mpeg";
  if (ends(".mp4")) return "video/mp4";
  if (ends(".wav")) return "audio/wav";
  return "application/octet-stream";
}

bool is_media(std::string_view mime) {
  return mime.substr(0, 6) == "audio/" || mime.substr(0, 6) == "video/";
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against a body of `size`; none when unusable.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view h, std::size_t size) {
  if (h.substr(0, 6) != "bytes=" || size == 0) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s, std::size_t& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  std::size_t a = 0, b = 0;
  std::string_view sa = h.substr(0, dash), sb = h.substr(dash + 1);
  if (sa.empty()) {
    if (!num(sb, b) || b == 0) return std::nullopt;
    b = std::min(b, size);
    return std::make_pair(size - b, size - 1);
  }
  if (!num(sa, a) || a >= size) return std::nullopt;
  if (sb.empty()) return std::make_pair(a, size - 1);
  if (!num(sb, b) || b < a) return std::nullopt;
  return std::make_pair(a, std::min(b, size - 1));
}

class GtkShell;

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<std::function<void()>> close_handlers;
  GdkGeometry geometry{};
  bool has_max = false;
  // The size last asked for: a window that is not resizable is held at it.
  int fixed_width = 0;
  int fixed_height = 0;
  GtkShell* shell = nullptr;
  bool bridge = false;  // the command bridge's halves are in its content manager
  // Windows for pages from outside (WebWindowOptions): their hooks.
  std::function<bool(const std::string&)> on_navigation;
  std::function<void(const std::string&)> on_new_window;
  std::function<void()> on_destroyed;
};

class GtkShell final : public ShellHost, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {}

  // ---- ShellHost (any thread) ----
  void emit_event(std::string_view event, const nlohmann::json& payload) override {
    deliver_listeners(std::string(event), payload.dump());
    std::string script = dispatch_script(event, payload);
    run_on_main_thread([self = shared_from_this(), script] {
      for (auto& [label, w] : self->windows_)
        if (w->bridge) self->deliver_to_page(*w, script);
    });
  }

  void emit_to_window(std::string_view label, std::string_view event,
                      const nlohmann::json& payload) override {
    std::string script = dispatch_script(event, payload);
    run_on_main_thread([self = shared_from_this(), l = std::string(label), script] {
      if (auto* w = self->find(l); w && w->bridge) self->deliver_to_page(*w, script);
    });
  }

  bool eval_script(std::string_view label, std::string script) override {
    if (!has_window(label)) return false;
    run_on_main_thread([self = shared_from_this(), l = std::string(label), script = std::move(script)] {
      if (auto* w = self->find(l)) self->evaluate(*w, script);
    });
    return true;
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(labels_mutex_);
    for (const auto& l : labels_)
      if (l == label) return true;
    return false;
  }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(labels_mutex_);
    return labels_;
  }

  void close_window(std::string_view label, bool destroy) override {
    run_on_main_thread([self = shared_from_this(), l = std::string(label), destroy] {
      auto* w = self->find(l);
      if (!w) return;
      if (destroy) gtk_widget_destroy(GTK_WIDGET(w->window));
      else gtk_window_close(w->window);
    });
  }

  void exit_app(int code) override {
    run_on_main_thread([self = shared_from_this(), code] {
      self->exit_code_ = code;
      if (self->app_) g_application_quit(G_APPLICATION(self->app_));
    });
  }

  void run_on_main_thread(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void window_request(std::string_view label, WindowRequest request) override {
    run_on_main_thread([self = shared_from_this(), l = std::string(label), r = std::move(request)] {
      if (auto* w = self->find(l)) apply_request(*w, r);
    });
  }

  void listen_event(std::string_view event, std::function<void(std::string)> handler) override {
    add_event_listener(event, std::move(handler));
  }

  std::uint64_t add_event_listener(std::string_view event, std::function<void(std::string)> handler) override {
    std::lock_guard lock(listeners_mutex_);
    const std::uint64_t id = ++last_listener_id_;
    listeners_[std::string(event)].emplace_back(id, std::move(handler));
    return id;
  }

  void remove_event_listener(std::uint64_t id) override {
    std::lock_guard lock(listeners_mutex_);
    for (auto& [event, list] : listeners_) std::erase_if(list, [id](const auto& l) { return l.first == id; });
  }

  void query_window(std::string_view label, std::function<void(std::optional<WindowInfo>)> answer) override {
    run_on_main_thread([self = shared_from_this(), l = std::string(label), answer = std::move(answer)] {
      auto* w = self->find(l);
      if (!w) {
        answer(std::nullopt);
        return;
      }
      WindowInfo info;
      GtkWindow* win = w->window;
      info.visible = gtk_widget_get_visible(GTK_WIDGET(win));
      info.maximized = gtk_window_is_maximized(win);
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win)))
        info.fullscreen = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      info.resizable = gtk_window_get_resizable(win);
      info.closable = gtk_window_get_deletable(win);
      gtk_window_get_size(win, &info.width, &info.height);
      const gchar* title = gtk_window_get_title(win);
      info.title = title ? title : "";
      answer(std::move(info));
    });
  }

  void open_web_window(WebWindowOptions web_window, std::function<void(Status)> done) override {
    run_on_main_thread([self = shared_from_this(), web_window = std::move(web_window), done = std::move(done)]() mutable {
      if (self->find(web_window.label)) {
        done(Error("a window labelled " + web_window.label + " exists already"));
        return;
      }
      if (!self->app_) {
        done(Error("the application is not running"));
        return;
      }
      self->create_web_window(std::move(web_window));
      done(Status{});
    });
  }

  void on_close_request(std::string_view label, std::function<void()> handler) override {
    run_on_main_thread([self = shared_from_this(), l = std::string(label), h = std::move(handler)] {
      if (auto* w = self->find(l)) w->close_handlers.push_back(h);
    });
  }

  // ---- the application ----
  int run(int argc, char** argv) {
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!options_.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    if (!g_get_application_name() || std::string_view(g_get_application_name()) != kProductName)
      g_set_application_name(std::string(kProductName).c_str());
    app_ = gtk_application_new(options_.app_id.c_str(), flags);
    g_signal_connect(app_, "command-line", G_CALLBACK(&GtkShell::on_command_line), this);
    // The wake lock is the session's own inhibitor (logind, else the screen saver), asked
    // from any thread: no backend of the toolkit's stands in front of it.
    if (options_.install_wake_lock_backend) platform::set_system_awake_backend(nullptr);
    const int status = g_application_run(G_APPLICATION(app_), argc, argv);
    if (current_shell() == this) current_shell() = nullptr;
    // A window's destruction removes its record from the map at once (on_destroy), so the
    // records leave the map before the windows go, and live until the last events are done.
    std::map<std::string, std::unique_ptr<Window>> open = std::move(windows_);
    windows_.clear();
    for (auto& [label, w] : open)
      if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    open.clear();
    g_object_unref(app_);
    app_ = nullptr;
    return exit_code_ ? *exit_code_ : status;
  }

 private:
  static gint on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmd);
    if (!self->started_) {
      self->started_ = true;
      self->start();
    } else if (self->options_.on_second_instance) {
      self->options_.on_second_instance(*self, args, cwd ? cwd : "");
    }
    return 0;
  }

  void start() {
    current_shell() = this;
    // The default context lives for the process: the scheme is registered once and serves
    // whichever shell runs now.
    static bool registered = false;
    if (!registered) {
      registered = true;
      WebKitWebContext* context = webkit_web_context_get_default();
      const std::string scheme = settings::shell_scheme();
      webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShell::on_scheme_request, nullptr,
                                             nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      // The program's own icon for every window it opens (the title bar, the task switcher).
      const WindowIcon& icon = default_window_icon();
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                   static_cast<int>(icon.width * 4), nullptr, nullptr);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
      // The pages' language is US English whatever the system's (no password manager or
      // form autofill exists in this web view to switch off).
      const gchar* languages[] = {"en-US", nullptr};
      webkit_web_context_set_preferred_languages(context, languages);
      // The pages are the program's own, served from memory by the scheme above: WebKit's
      // default caches (sized for a web browser on this machine's memory) only kept earlier
      // pages and their decoded resources alive in the web process.
      webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
      // Started for a WebDriver: its sessions drive the window `main` (as WebKitGTK's own
      // MiniBrowser does). Never allowed otherwise: a driver could then read every page.
      if (options_.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), nullptr);
        log::info(kLogTarget, "automation allowed: a WebDriver may drive the main window");
      }
    }
    // The page starts loading as soon as its view exists: the web process takes about a
    // second to start (its libraries, the software GL) and gets ready while this process
    // builds and shows the window and runs the set-up. The page's first calls are answered
    // once this returns to the main loop, after the set-up.
    Window& main = create_window(std::string(kMainWindowSettings.label), app_page_url(options_.start_page));
    (void)main;
    if (options_.setup) options_.setup(shared_from_this());
  }

  Window& create_window(const std::string& label, const std::string& first_page = {}) {
    auto w = std::make_unique<Window>();
    w->label = label;
    w->shell = this;
    w->content = webkit_user_content_manager_new();
    w->bridge = true;
    // Both halves of the bridge go into every frame, so a frame that may not call is
    // answered with its refusal. Only the half in the bridge's world can post messages.
    WebKitUserScript* page_half = webkit_user_script_new(
        bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, page_half);
    webkit_user_script_unref(page_half);
    WebKitUserScript* world_half = webkit_user_script_new_for_world(
        bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, world_half);
    webkit_user_script_unref(world_half);
    // The addresses of the program's settings, before the page's scripts read their own.
    WebKitUserScript* endpoints = webkit_user_script_new(
        page_endpoints_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, endpoints);
    webkit_user_script_unref(endpoints);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "quorvel", kBridgeWorld);
    g_signal_connect(w->content, "script-message-with-reply-received::quorvel",
                     G_CALLBACK(&GtkShell::on_script_message), w.get());
    // An automation session takes only a view made for it.
    const gboolean automated = options_.automation && label == kMainWindowSettings.label;
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content,
                                           "is-controlled-by-automation", automated, nullptr));
    WebKitSettings* s = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(s, TRUE);
    webkit_settings_set_enable_developer_extras(s, options_.devtools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, options_.console_to_stdout ? TRUE : FALSE);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), this);
    if (!first_page.empty()) webkit_web_view_load_uri(w->view, first_page.c_str());

    w->window = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(w->window, std::string(kMainWindowSettings.title).c_str());
    gtk_window_set_default_size(w->window, static_cast<int>(kMainWindowSettings.width),
                                static_cast<int>(kMainWindowSettings.height));
    w->geometry.min_width = static_cast<int>(kMainWindowSettings.min_width);
    w->geometry.min_height = static_cast<int>(kMainWindowSettings.min_height);
    gtk_window_set_geometry_hints(w->window, nullptr, &w->geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(w->window, kMainWindowSettings.resizable);
    gtk_window_set_deletable(w->window, kMainWindowSettings.closable);
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    // The page may be made as small as the window's own minimum (the remote-server panel is
    // 168 high).
    gtk_widget_set_size_request(GTK_WIDGET(w->view), 1, 1);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
    gtk_widget_show_all(GTK_WIDGET(w->window));
    gtk_window_present(w->window);
    {
      std::lock_guard lock(labels_mutex_);
      labels_.push_back(label);
    }
    Window& ref = *w;
    windows_[label] = std::move(w);
    return ref;
  }

  // A window for a page from outside: a content manager of its own holding only the script the
  // caller gives (no bridge half, no message handler), its navigations through the caller's hook.
  Window& create_web_window(WebWindowOptions web_window) {
    auto w = std::make_unique<Window>();
    w->label = web_window.label;
    w->shell = this;
    w->on_navigation = std::move(web_window.on_navigation);
    w->on_new_window = std::move(web_window.on_new_window);
    w->on_destroyed = std::move(web_window.on_destroyed);
    w->content = webkit_user_content_manager_new();
    if (!web_window.init_script.empty()) {
      WebKitUserScript* script = webkit_user_script_new(web_window.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->content, script);
      webkit_user_script_unref(script);
    }
    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(w->content));
    WebKitSettings* s = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(s, TRUE);
    webkit_settings_set_enable_developer_extras(s, options_.devtools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, options_.console_to_stdout ? TRUE : FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_web_decide_policy), w.get());
    g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(&GtkShell::on_web_tls_errors), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), this);

    w->window = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(w->window, web_window.title.c_str());
    gtk_window_set_default_size(w->window, static_cast<int>(web_window.width), static_cast<int>(web_window.height));
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
    gtk_widget_show_all(GTK_WIDGET(w->window));
    gtk_window_present(w->window);
    {
      std::lock_guard lock(labels_mutex_);
      labels_.push_back(web_window.label);
    }
    Window& ref = *w;
    windows_[web_window.label] = std::move(w);
    webkit_web_view_load_uri(ref.view, web_window.url.c_str());
    return ref;
  }

  static gboolean on_web_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No second window of outside pages: the hook decides where the address goes.
      webkit_policy_decision_ignore(decision);
      if (w->on_new_window) w->on_new_window(uri);
      return TRUE;
    }
    if (w->on_navigation && !w->on_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // A page whose certificate chains to a root of the CA-bundle setting (the program's other
  // HTTPS clients trust those roots too) is let through for its host; any other TLS error
  // ends the load as WebKit decides.
  static gboolean on_web_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                                    GTlsCertificateFlags errors, gpointer) {
    if (errors != G_TLS_CERTIFICATE_UNKNOWN_CA || !certificate || !failing_uri) return FALSE;
    const std::string bundle = settings::ca_bundle();
    if (bundle.empty()) return FALSE;
    GError* error = nullptr;
    GList* roots = g_tls_certificate_list_new_from_file(bundle.c_str(), &error);
    if (error) {
      g_error_free(error);
      return FALSE;
    }
    bool trusted = false;
    for (GList* it = roots; it; it = it->next)
      if (g_tls_certificate_verify(certificate, nullptr, G_TLS_CERTIFICATE(it->data)) == 0) trusted = true;
    g_list_free_full(roots, g_object_unref);
    if (!trusted) return FALSE;
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (!uri) return FALSE;
    const gchar* host = g_uri_get_host(uri);
    if (host) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    g_uri_unref(uri);
    if (!host) return FALSE;
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
  }

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void evaluate(Window& w, const std::string& script, const char* world = nullptr) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), world,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // An event for a window's pages goes through the bridge's world, which hands it on only to
  // a document of the program's own origin.
  void deliver_to_page(Window& w, const std::string& script) { evaluate(w, script, kBridgeWorld); }

  static std::string dispatch_script(std::string_view event, const nlohmann::json& payload) {
    const auto ev = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto pl = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "window.__quorvel_deliver && window.__quorvel_deliver(" + ev + ", " + pl + ");";
  }

  void deliver_listeners(const std::string& event, const std::string& payload) {
    std::vector<std::function<void(std::string)>> handlers;
    {
      std::lock_guard lock(listeners_mutex_);
      auto it = listeners_.find(event);
      if (it != listeners_.end())
        for (const auto& [id, handler] : it->second) handlers.push_back(handler);
    }
    for (auto& h : handlers) h(payload);
  }

  static void apply_request(Window& w, const WindowRequest& r) {
    using Op = WindowRequest::Op;
    GtkWindow* win = w.window;
    switch (r.op) {
      case Op::show:
        gtk_widget_show(GTK_WIDGET(win));
        break;
      case Op::hide:
        gtk_widget_hide(GTK_WIDGET(win));
        break;
      case Op::focus:
        gtk_window_present(win);
        break;
      case Op::unminimize:
        gtk_window_deiconify(win);
        break;
      case Op::center: {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) break;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        break;
      }
      case Op::maximize:
        gtk_window_maximize(win);
        break;
      case Op::unmaximize:
        gtk_window_unmaximize(win);
        break;
      case Op::set_title:
        gtk_window_set_title(win, r.text.c_str());
        break;
      case Op::set_closable:
        gtk_window_set_deletable(win, r.flag);
        break;
      case Op::set_resizable:
        gtk_window_set_resizable(win, r.flag);
        hold_fixed_size(w);
        break;
      case Op::set_maximizable:
        // GTK 3 has no separate maximise control; the window manager follows resizability.
        break;
      case Op::set_fullscreen:
        if (r.flag) gtk_window_fullscreen(win);
        else gtk_window_unfullscreen(win);
        break;
      case Op::set_min_size:
      case Op::set_max_size: {
        if (r.op == Op::set_min_size) {
          w.geometry.min_width = static_cast<int>(r.width);
          w.geometry.min_height = static_cast<int>(r.height);
        } else {
          w.has_max = r.width > 0 && r.height > 0;
          w.geometry.max_width = static_cast<int>(r.width);
          w.geometry.max_height = static_cast<int>(r.height);
        }
        int hints = GDK_HINT_MIN_SIZE | (w.has_max ? GDK_HINT_MAX_SIZE : 0);
        gtk_window_set_geometry_hints(win, nullptr, &w.geometry, static_cast<GdkWindowHints>(hints));
        break;
      }
      case Op::set_size:
        // A window that is not resizable keeps its default size: set both.
        w.fixed_width = static_cast<int>(r.width);
        w.fixed_height = static_cast<int>(r.height);
        gtk_window_set_default_size(win, w.fixed_width, w.fixed_height);
        gtk_window_resize(win, w.fixed_width, w.fixed_height);
        hold_fixed_size(w);
        break;
    }
  }

  // GTK sizes a window that is not resizable by its size request, and a resize asked for just
  // before the window was made fixed is dropped when no layout ran in between: such a window
  // asks for the size last set, exactly; a resizable one asks for nothing of its own.
  static void hold_fixed_size(Window& w) {
    if (!gtk_window_get_resizable(w.window) && w.fixed_width > 0 && w.fixed_height > 0)
      gtk_widget_set_size_request(GTK_WIDGET(w.window), w.fixed_width, w.fixed_height);
    else
      gtk_widget_set_size_request(GTK_WIDGET(w.window), -1, -1);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    for (auto& h : w->close_handlers) h();
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    const std::string label = w->label;
    {
      std::lock_guard lock(self->labels_mutex_);
      std::erase(self->labels_, label);
    }
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    if (w->on_destroyed) w->on_destroyed();
    // The record goes once GTK is done with the window (at once on the main thread, where
    // this runs; the shell's end keeps the records of the windows it destroys itself).
    w->window = nullptr;
    self->run_on_main_thread([self, label] { self->windows_.erase(label); });
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    webkit_application_info_set_version(info, WEBKIT_MAJOR_VERSION, WEBKIT_MINOR_VERSION, WEBKIT_MICRO_VERSION);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_web_view), nullptr);
    log::info(kLogTarget, "automation session started");
  }

  // The session's browsing context is the main window's page: the program opens no other.
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    GtkShell* self = current_shell();
    Window* main = self ? self->find(std::string(kMainWindowSettings.label)) : nullptr;
    return main ? main->view : nullptr;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) {
    // Only developer builds keep the menu (its Inspect Element item).
    return static_cast<GtkShell*>(data)->options_.devtools ? FALSE : TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    if (event != WEBKIT_LOAD_FINISHED || w->label != "main") return;
    if (!self->first_load_logged_) {
      // The start-up benchmark times the program to this line.
      self->first_load_logged_ = true;
      log::debug("quorvel::shell", "main page loaded: {}", webkit_web_view_get_uri(view));
    }
    if (!self->options_.snapshot_file || self->snapshot_taken_) return;
    self->snapshot_taken_ = true;
    // A frame after the load, so the page has painted.
    g_timeout_add(300, [](gpointer d) -> gboolean {
      auto* win = static_cast<Window*>(d);
      webkit_web_view_get_snapshot(
          win->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer d2) {
            auto* ww = static_cast<Window*>(d2);
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &error);
            if (surface) {
              cairo_surface_write_to_png(surface, ww->shell->options_.snapshot_file->c_str());
              cairo_surface_destroy(surface);
              log::status("📸 [Shell] snapshot written");
            } else if (error) {
              log::status_err(std::string("❌ [Shell] snapshot failed: ") + error->message);
              g_error_free(error);
            }
          },
          win);
      return G_SOURCE_REMOVE;
    }, w);
    (void)view;
  }

  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::atomic<bool> answered{false};
  };

  static void send_reply(GtkShell* self, std::shared_ptr<PendingReply> pending, std::string envelope) {
    if (pending->answered.exchange(true)) return;
    self->run_on_main_thread([pending, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      pending->reply = nullptr;
      pending->context = nullptr;
    });
  }

  static std::string ok_envelope(const nlohmann::json& value) {
    return nlohmann::json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  static std::string error_envelope(const std::string& text) {
    return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // The bridge's world posts {"message": <the page's request as JSON text>, "frame": <the
  // sending document>}; the frame decides whether the call counts as the program's own.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

    std::optional<BridgeMessage> message;
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      message = read_bridge_message(text ? text : "");
      g_free(text);
    }
    if (!message) {
      send_reply(self, pending, error_envelope("Invalid bridge message"));
      return TRUE;
    }
    const gchar* view_uri = webkit_web_view_get_uri(w->view);
    CallOrigin origin;
    origin.window_label = w->label;
    origin.url = message->frame.url;
    origin.local = is_local_frame(w->label, message->frame, view_uri ? view_uri : "");

    CommandCall call;
    call.origin = std::move(origin);
    call.answer = [self, pending](Result<nlohmann::json> r) {
      send_reply(self, pending, r ? ok_envelope(r.value()) : error_envelope(r.error()));
    };
    if (message->kind == BridgeMessage::Kind::emit) {
      // A page's event is the event plug-in's emit, admitted as that command is.
      call.name = std::string(kPageEmitCommand);
      call.args = nlohmann::json{{"event", message->event}, {"payload", message->payload}};
      if (self->options_.check_access) {
        if (auto refusal = self->options_.check_access(call)) {
          send_reply(self, pending, error_envelope(*refusal));
          return TRUE;
        }
      }
      log::debug(kLogTarget, "page event {} from {}",
                 log::escape_for_log(std::string_view(message->event).substr(0, 200)), w->label);
      self->emit_event(message->event, message->payload);
      send_reply(self, pending, ok_envelope(nullptr));
      return TRUE;
    }
    call.name = std::move(message->name);
    call.args = std::move(message->args);
    if (self->options_.check_access) {
      if (auto refusal = self->options_.check_access(call)) {
        send_reply(self, pending, error_envelope(*refusal));
        return TRUE;
      }
    }
    const std::string name = call.name;
    bool taken = false;
    if (self->options_.invoke) taken = self->options_.invoke(*self, std::move(call));
    if (!taken) send_reply(self, pending, error_envelope(command_not_found_text(name)));
    return TRUE;
  }

  static GtkShell*& current_shell() {
    static GtkShell* shell = nullptr;
    return shell;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GtkShell* self = current_shell();
    if (!self) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No shell");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "/";
    std::optional<std::string> body;
    std::string mime;
    if (self->options_.test_pages_dir && path.find("..") == std::string::npos && path != "/") {
      if (auto page = files::read_all(*self->options_.test_pages_dir + path)) {
        body = std::move(*page);
        mime = guess_mime(path);
      }
    }
    if (!body) {
      // The embedded interface, with its lookup fallbacks.
      if (auto served = serve_asset(path)) {
        body = std::move(served->bytes);
        mime = std::string(served->mime_type);
      }
    }
    if (!body) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    int status = 200;
    std::string slice = std::move(*body);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (mime.rfind("text/html", 0) == 0)
      soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy(false).c_str());
    if (is_media(mime)) {
      soup_message_headers_append(headers, "Accept-Ranges", "bytes");
      SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
      const char* range = req_headers ? soup_message_headers_get_one(req_headers, "Range") : nullptr;
      if (range) {
        const std::size_t total = slice.size();
        if (auto r = parse_range(range, total)) {
          status = 206;
          const std::string content_range =
              "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second) + "/" + std::to_string(total);
          soup_message_headers_append(headers, "Content-Range", content_range.c_str());
          slice = slice.substr(r->first, r->second - r->first + 1);
        } else {
          status = 416;
          const std::string content_range = "bytes */" + std::to_string(total);
          soup_message_headers_append(headers, "Content-Range", content_range.c_str());
          slice.clear();
        }
      }
    }
    GBytes* bytes = g_bytes_new(slice.data(), slice.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(slice.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  bool started_ = false;
  bool first_load_logged_ = false;
  bool snapshot_taken_ = false;
  std::optional<int> exit_code_;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
  mutable std::mutex labels_mutex_;
  std::vector<std::string> labels_;
  std::mutex listeners_mutex_;
  std::uint64_t last_listener_id_ = 0;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::function<void(std::string)>>>> listeners_;
};

}  // namespace

int run_shell(ShellOptions options, int argc, char** argv) {
  auto shell = std::make_shared<GtkShell>(std::move(options));
  return shell->run(argc, argv);
}

}  // namespace quorvel::desktop
