// libcurl's multi interface driven by Asio. One multi handle per client, touched only on the
// client's strand. curl tells us which descriptors to watch (socket callback) and when to call
// it back (timer callback); we watch its descriptors with stream_descriptor::async_wait and
// call curl_multi_socket_action from those handlers, never from inside a curl callback.
//
// The engine may run on another io_context than the tasks awaiting its transfers (the exchange
// client keeps one network thread for the tasks of every runtime), and a runtime may be
// destroyed the moment its task has its answer, or while the task still waits. A finished
// transfer is therefore handed back through a gate of the awaiting task's execution context
// (net/handback.hpp): the engine touches that context only under the gate's lock, which the
// context takes when it shuts down.

#include "net/http_client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "net/handback.hpp"
#include "net/peer_owner.hpp"
#include "net/proxy.hpp"
#include "net/url_target.hpp"

namespace quorvel::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using detail::end_wait;
using detail::gate_of;
using detail::HandbackGate;
using detail::HandbackSlot;
using detail::wait_finished;

constexpr std::string_view kLogTarget = "quorvel_lib::net";

void ensure_curl_initialised() {
  // curl_global_init is not thread-safe on every build; a function-local static is.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string errno_text(int err) { return std::system_category().message(err); }

// One request in flight. Owned by the engine while curl runs it and by the awaiting
// coroutine, which reads the outcome once handed back.
struct Transfer : HandbackSlot, std::enable_shared_from_this<Transfer> {
  explicit Transfer(std::shared_ptr<HandbackGate> g) : HandbackSlot(std::move(g)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    discard_file();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void discard_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path.clear();
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  HttpResponse response;
  std::optional<std::uint64_t> announced_length;  // Content-Length of the current answer
  bool head_complete = false;                     // blank line after the current answer's head
  std::uint64_t memory_limit = 0;
  std::optional<std::uint64_t> file_limit;

  std::optional<std::filesystem::path> download_to;
  std::string temp_path;
  int fd = -1;
  ProgressCallback on_progress;

  std::string failure;  // our own reason when a callback stopped the transfer
  // The client's cookie store, kept until the easy handle is gone (members go after the
  // destructor's body).
  std::shared_ptr<void> cookie_share;
  CURLcode rc = CURLE_OK;
  std::uint64_t connects = 0;
  bool transfer_began = false;  // curl got past connecting: the request may have gone out
  // HttpRequest::require_same_user_peer, and whether the check stopped the request.
  bool require_same_user_peer = false;
  bool peer_refused = false;

  // Body time limits (HttpRequest::body_timeout, error_body_timeout), armed when the head of
  // the final answer arrives. Strand-only, like everything curl touches.
  std::optional<std::chrono::milliseconds> body_timeout;
  std::optional<std::chrono::milliseconds> error_body_timeout;
  bool report_body_errors = false;
  bool follow_redirects = false;
  bool final_head = false;  // the head of the answer handed back has arrived
  std::unique_ptr<asio::steady_timer> body_timer;
  std::weak_ptr<HttpClient::Engine> engine;
};

bool body_goes_to_file(const Transfer& t) {
  return t.download_to.has_value() && t.response.status >= 200 && t.response.status < 300;
}

Status open_temp_file(Transfer& t) {
  std::string templ = t.download_to->string() + ".part-XXXXXX";
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write " + t.download_to->string() + ": " + errno_text(errno));
  ::fchmod(fd, 0644);
  t.fd = fd;
  t.temp_path = templ;
  return {};
}

void on_head_complete(Transfer& t);

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer starts (1xx, a redirect, then the final one): keep only the last.
    t.response.headers.clear();
    t.response.body.clear();
    t.response.body_bytes = 0;
    t.response.reason.clear();
    t.announced_length.reset();
    t.head_complete = false;
    t.final_head = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      if (auto v = parse_u64(code)) t.response.status = static_cast<int>(*v);
      if (sp2 != std::string_view::npos) t.response.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  if (line.empty()) {
    t.head_complete = true;
    on_head_complete(t);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    // Obsolete line folding: a continuation of the previous value.
    auto& value = t.response.headers.back().second;
    value += ' ';
    value += trim(line);
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (ascii_iequals(name, "content-length")) t.announced_length = parse_u64(value);
  t.response.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  try {
    if (body_goes_to_file(t)) {
      if (t.file_limit && t.response.body_bytes + len > *t.file_limit) {
        t.failure = "response body larger than " + std::to_string(*t.file_limit) + " bytes";
        return 0;
      }
      if (t.fd < 0) {
        if (Status st = open_temp_file(t); !st) {
          t.failure = st.error();
          return 0;
        }
      }
      size_t written = 0;
      while (written < len) {
        ssize_t n = ::write(t.fd, data + written, len - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          t.failure = "cannot write " + t.download_to->string() + ": " + errno_text(errno);
          return 0;
        }
        written += static_cast<size_t>(n);
      }
      t.response.body_bytes += len;
      if (t.on_progress) t.on_progress(t.response.body_bytes, t.announced_length);
      return len;
    }
    if (t.response.body.size() + len > t.memory_limit) {
      t.failure = "response body larger than " + std::to_string(t.memory_limit) + " bytes";
      return 0;
    }
    t.response.body.append(data, len);
    t.response.body_bytes += len;
    return len;
  } catch (const std::exception& e) {
    // Nothing may unwind through curl's C frames.
    t.failure = std::string("download aborted: ") + e.what();
    return 0;
  } catch (...) {
    t.failure = "download aborted";
    return 0;
  }
}

// curl opens its connections without SOCK_CLOEXEC: every program this process starts would
// hold them.
curl_socket_t open_socket_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The sockets of this process that a started program would inherit (not closed on exec),
// each with its inode, so a number closed and opened again meanwhile is told apart.
std::vector<std::pair<int, ino_t>> inheritable_sockets() {
  std::vector<std::pair<int, ino_t>> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd < 3 || fd == own || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.emplace_back(fd, st.st_ino);
  }
  ::closedir(dir);
  return out;
}

// curl_multi_init opens a socket pair of its own (to wake a waiting poll) without
// close-on-exec and offers no way to reach it: the sockets the call added are marked here.
CURLM* multi_init_close_on_exec() {
  const std::vector<std::pair<int, ino_t>> before = inheritable_sockets();
  CURLM* multi = curl_multi_init();
  for (const auto& socket : inheritable_sockets())
    if (std::find(before.begin(), before.end(), socket) == before.end()) ::fcntl(socket.first, F_SETFD, FD_CLOEXEC);
  return multi;
}

// curl calls this once the connection stands (a reused one too) and before it writes a byte of
// the request: the program at the far end must be this user's or root's.
int check_peer_owner(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string peer = peer_ip ? peer_ip : "";
  const std::string where = (peer.find(':') != std::string::npos ? "[" + peer + "]" : peer) + ":" +
                            std::to_string(peer_port);
  try {
    const std::optional<std::uint32_t> owner = tcp_peer_owner(peer, peer_port, local_ip ? local_ip : "", local_port);
    if (owner && (*owner == ::getuid() || *owner == 0)) return CURL_PREREQFUNC_OK;
    t.failure = owner ? "not sent: the program listening on " + where + " belongs to another user (uid " +
                            std::to_string(*owner) + ")"
                      : "not sent: the owner of the program listening on " + where + " could not be found";
  } catch (...) {
    // Nothing may unwind through curl's C frames; an owner not read is not proven.
    t.failure = "not sent: the owner of the program listening on " + where + " could not be found";
  }
  t.peer_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

template <class T>
Status set(CURL* easy, CURLoption option, T value) {
  if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK)
    return fail(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  return {};
}

}  // namespace

// A descriptor curl asked us to watch. Asio only borrows it: release(), never close().
struct Watch {
  Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t s) : sd(strand), fd(s) {
    sd.assign(s, assign_error);
  }
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  error_code assign_error;
  int what = 0;  // CURL_POLL_IN / OUT / INOUT
  bool read_pending = false;
  bool write_pending = false;
  bool active = true;  // false once curl removed it (or the engine is going away)

  void forget() {
    active = false;
    if (sd.is_open()) sd.release();  // cancels our waits; curl still owns the descriptor
  }
};

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  enum class Dir { read, write };

  // The cookie store shared by the client's transfers (HttpClientOptions::keep_cookies).
  std::shared_ptr<void> cookie_share;

  Engine(asio::any_io_executor executor, HttpClientOptions opts)
      : options(std::move(opts)), strand(asio::make_strand(executor)), timer(strand) {
    multi = multi_init_close_on_exec();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::socket_callback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::timer_callback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_connections));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(options.max_connections_per_host));
    if (options.keep_cookies) {
      // Every transfer of this client runs on its strand, one at a time: no share locks.
      if (CURLSH* share = curl_share_init()) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        cookie_share = std::shared_ptr<void>(share, [](void* p) { curl_share_cleanup(static_cast<CURLSH*>(p)); });
      }
    }
  }

  ~Engine() {
    // Runs on the strand or when no handler can reach us any more (they hold weak refs).
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [s, w] : watches) w->forget();
    watches.clear();
    for (auto& [easy, t] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    timer.cancel();
    curl_multi_cleanup(multi);
  }

  // --- on the strand ---

  void start(const std::shared_ptr<Transfer>& t) {
    if (CURLMcode mc = curl_multi_add_handle(multi, t->easy); mc != CURLM_OK) {
      t->rc = CURLE_FAILED_INIT;
      t->failure = curl_multi_strerror(mc);
      end_wait(*t, true, error_code{});
      return;
    }
    if (t->body_timeout || t->error_body_timeout) {
      t->body_timer = std::make_unique<asio::steady_timer>(strand);
      t->engine = weak_from_this();
    }
    running.emplace(t->easy, t);
  }

  void abort(const std::shared_ptr<Transfer>& t) {
    if (t->body_timer) t->body_timer->cancel();
    if (running.erase(t->easy) > 0) curl_multi_remove_handle(multi, t->easy);
  }

  // The body of the final answer did not arrive within its limit: the transfer ends here,
  // as a time-out of curl's own would.
  void expire_body(const std::shared_ptr<Transfer>& t, std::chrono::milliseconds limit) {
    auto it = running.find(t->easy);
    if (it == running.end() || it->second != t) return;
    running.erase(it);
    note_connection(*t);
    curl_multi_remove_handle(multi, t->easy);
    t->rc = CURLE_OPERATION_TIMEDOUT;
    t->failure = "timed out reading the response body after " + std::to_string(limit.count()) + " ms";
    end_wait(*t, true, error_code{});
  }

  // What curl did with the connection: how many it opened, and whether the request may have
  // gone out.
  void note_connection(Transfer& t) {
    long connects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
    // Set once the connection (and its TLS) stood and the request was about to go out.
    curl_off_t pretransfer = 0;
    long request_size = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &request_size);
    // A request the peer check stopped never had a byte written.
    t.transfer_began = !t.peer_refused && (pretransfer > 0 || request_size > 0);
    t.connects = static_cast<std::uint64_t>(connects);
    connections_opened.fetch_add(t.connects, std::memory_order_relaxed);
  }

  void drain_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = running.find(easy);
      if (it == running.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      running.erase(it);
      if (t->body_timer) t->body_timer->cancel();
      note_connection(*t);
      curl_multi_remove_handle(multi, easy);
      t->rc = rc;
      end_wait(*t, true, error_code{});
    }
  }

  static bool ready_now(curl_socket_t fd, Dir dir) {
    pollfd p{};
    p.fd = fd;
    p.events = dir == Dir::read ? POLLIN : POLLOUT;
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  static bool wants(const Watch& w, Dir dir) {
    return (w.what & (dir == Dir::read ? CURL_POLL_IN : CURL_POLL_OUT)) != 0;
  }

  void arm(const std::shared_ptr<Watch>& w) {
    arm_one(w, Dir::read);
    arm_one(w, Dir::write);
  }

  void arm_one(const std::shared_ptr<Watch>& w, Dir dir) {
    bool& pending = dir == Dir::read ? w->read_pending : w->write_pending;
    if (!w->active || !wants(*w, dir) || pending || w->assign_error) return;
    pending = true;
    std::weak_ptr<Engine> self = weak_from_this();
    // Asio's reactor is edge-triggered and does not look before it waits: a descriptor that
    // is already ready (curl left data in the socket, or the send buffer has room) would
    // never wake us. Look first, like a level-triggered poll.
    if (ready_now(w->fd, dir)) {
      asio::post(strand, [self, w, dir] {
        if (auto e = self.lock()) e->on_ready(w, dir, error_code{});
      });
      return;
    }
    auto wait = dir == Dir::read ? asio::posix::stream_descriptor::wait_read
                                 : asio::posix::stream_descriptor::wait_write;
    w->sd.async_wait(wait, [self, w, dir](error_code ec) {
      if (auto e = self.lock()) e->on_ready(w, dir, ec);
    });
  }

  void on_ready(const std::shared_ptr<Watch>& w, Dir dir, error_code ec) {
    (dir == Dir::read ? w->read_pending : w->write_pending) = false;
    if (!w->active || ec == asio::error::operation_aborted || !wants(*w, dir)) return;
    int events = dir == Dir::read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) events |= CURL_CSELECT_ERR;
    int still_running = 0;
    curl_multi_socket_action(multi, w->fd, events, &still_running);
    drain_done();
    if (!ec) arm(w);  // after an error curl fails the transfer; do not spin on it
  }

  void on_timeout() {
    int still_running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still_running);
    drain_done();
  }

  // --- curl callbacks (on the strand, inside a curl call: no socket_action here) ---

  static int socket_callback(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* e = static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = e->watches.find(s); it != e->watches.end()) {
        it->second->forget();
        e->watches.erase(it);
      }
      return 0;
    }
    auto& w = e->watches[s];
    if (!w) {
      w = std::make_shared<Watch>(e->strand, s);
      if (w->assign_error)
        log::error(kLogTarget, "HTTP client cannot watch socket {}: {}", s, w->assign_error.message());
    }
    w->what = what;
    e->arm(w);
    return 0;
  }

  static int timer_callback(CURLM*, long timeout_ms, void* user) {
    auto* e = static_cast<Engine*>(user);
    if (timeout_ms < 0) {
      e->timer.cancel();
      return 0;
    }
    e->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<Engine> self = e->weak_from_this();
    e->timer.async_wait([self](error_code ec) {
      if (ec) return;
      if (auto eng = self.lock()) eng->on_timeout();
    });
    return 0;
  }

  HttpClientOptions options;
  std::string proxy;  // normalised, "" for none
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
  std::atomic<std::uint64_t> connections_opened{0};
};

namespace {

void on_head_complete(Transfer& t) {
  const int status = t.response.status;
  if (status < 200) return;  // 1xx: the real answer follows
  const bool redirect = status >= 300 && status < 400 && header_value(t.response.headers, "location");
  if (t.follow_redirects && redirect) return;  // curl goes on to the next answer
  t.final_head = true;
  if (!t.body_timer) return;
  const std::optional<std::chrono::milliseconds> limit =
      status >= 200 && status < 300 ? t.body_timeout : t.error_body_timeout;
  if (!limit) return;
  // A timer and not curl's own time-out: curl's counts from the start of the transfer.
  t.body_timer->expires_after(*limit);
  std::weak_ptr<Transfer> transfer = t.weak_from_this();
  std::weak_ptr<HttpClient::Engine> engine = t.engine;
  const std::chrono::milliseconds after = *limit;
  t.body_timer->async_wait([transfer, engine, after](error_code ec) {
    if (ec) return;
    std::shared_ptr<Transfer> tr = transfer.lock();
    std::shared_ptr<HttpClient::Engine> e = engine.lock();
    if (tr && e) e->expire_body(tr, after);
  });
}

Status prepare(Transfer& t, HttpRequest& req, const HttpClient::Engine& engine) {
  const HttpClientOptions& o = engine.options;
  if (!is_http_token(req.method)) return fail("HTTP request failed: invalid method \"" + req.method + "\"");
  for (const auto& [name, value] : req.headers) {
    if (!is_http_token(name) || has_line_break(value))
      return fail("HTTP request failed: invalid header \"" + name + "\"");
  }
  t.easy = curl_easy_init();
  if (!t.easy) return fail("HTTP request failed: cannot create a transfer");
  CURL* e = t.easy;

  auto total = req.timeout.value_or(o.total_timeout);
  auto connect = req.connect_timeout.value_or(o.connect_timeout);
  t.memory_limit = req.max_body_bytes.value_or(o.max_body_bytes);
  t.file_limit = req.max_body_bytes;
  t.download_to = std::move(req.download_to);
  t.on_progress = std::move(req.on_progress);
  t.request_body = std::move(req.body);
  t.body_timeout = req.body_timeout;
  t.error_body_timeout = req.error_body_timeout;
  t.report_body_errors = req.report_body_errors;
  t.follow_redirects = req.follow_redirects;
  t.require_same_user_peer = req.require_same_user_peer;

  Status st;
  auto apply = [&](Status s) {
    if (st && !s) st = std::move(s);
  };
  apply(set(e, CURLOPT_URL, req.url.c_str()));
  apply(set(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  // A request that went out over TLS is never carried on in clear by a redirect.
  const bool over_tls = req.url.size() >= 8 && ascii_iequals(std::string_view(req.url).substr(0, 8), "https://");
  apply(set(e, CURLOPT_REDIR_PROTOCOLS_STR, over_tls ? "https" : "http,https"));
  apply(set(e, CURLOPT_NOSIGNAL, 1L));
  apply(set(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket_close_on_exec));
  apply(set(e, CURLOPT_PRIVATE, static_cast<void*>(&t)));
  apply(set(e, CURLOPT_ERRORBUFFER, t.errbuf));
  apply(set(e, CURLOPT_HEADERFUNCTION, &on_header_line));
  apply(set(e, CURLOPT_HEADERDATA, static_cast<void*>(&t)));
  apply(set(e, CURLOPT_WRITEFUNCTION, &on_body_data));
  apply(set(e, CURLOPT_WRITEDATA, static_cast<void*>(&t)));
  if (t.require_same_user_peer) {
    apply(set(e, CURLOPT_PREREQFUNCTION, &check_peer_owner));
    apply(set(e, CURLOPT_PREREQDATA, static_cast<void*>(&t)));
  }
  apply(set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())));
  apply(set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count())));
  // Certificate and host name checks stay on whatever the caller configures.
  apply(set(e, CURLOPT_SSL_VERIFYPEER, 1L));
  apply(set(e, CURLOPT_SSL_VERIFYHOST, 2L));
  apply(set(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  apply(set(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  if (o.ca_file) {
    apply(set(e, CURLOPT_CAINFO, o.ca_file->c_str()));
    apply(set(e, CURLOPT_PROXY_CAINFO, o.ca_file->c_str()));
  }
  // An empty proxy keeps curl from picking one up from the environment.
  if (!engine.proxy.empty() || !o.use_environment_proxy)
    apply(set(e, CURLOPT_PROXY, engine.proxy.c_str()));
  apply(set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (engine.cookie_share) {
    // Cookies the answers set go with this client's later requests (kept in memory only).
    t.cookie_share = engine.cookie_share;
    apply(set(e, CURLOPT_SHARE, static_cast<CURLSH*>(engine.cookie_share.get())));
    apply(set(e, CURLOPT_COOKIEFILE, ""));
  }
  apply(set(e, CURLOPT_USERAGENT, o.user_agent.c_str()));
  apply(set(e, CURLOPT_TCP_NODELAY, 1L));
  apply(set(e, CURLOPT_TCP_KEEPALIVE, 1L));
  apply(set(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive.count())));
  apply(set(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive.count())));
  apply(set(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count())));
  if (req.follow_redirects) {
    apply(set(e, CURLOPT_FOLLOWLOCATION, 1L));
    apply(set(e, CURLOPT_MAXREDIRS, 10L));
  }
  // Downloads get the bytes as stored, so progress totals match what is written.
  if (o.accept_compressed && !t.download_to) apply(set(e, CURLOPT_ACCEPT_ENCODING, ""));
  const std::string& m = req.method;
  const bool write = m != "GET" && m != "HEAD";
  if (!req.reuse_connection || (o.fresh_connection_for_writes && write)) {
    apply(set(e, CURLOPT_FRESH_CONNECT, 1L));
    apply(set(e, CURLOPT_FORBID_REUSE, 1L));
  }

  bool send_body = !t.request_body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET" && !send_body) {
    apply(set(e, CURLOPT_HTTPGET, 1L));
  } else if (m == "HEAD") {
    apply(set(e, CURLOPT_NOBODY, 1L));
  } else {
    if (send_body) {
      apply(set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size())));
      apply(set(e, CURLOPT_POSTFIELDS, t.request_body.c_str()));
    }
    if (m != "POST") apply(set(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
  }

  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    has_content_type = has_content_type || ascii_iequals(name, "content-type");
    has_expect = has_expect || ascii_iequals(name, "expect");
    // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) return fail("HTTP request failed: out of memory");
    t.header_list = next;
  }
  // No form content type the caller did not ask for, and no 100-continue round trip.
  for (const char* line : {has_content_type ? nullptr : "Content-Type:", has_expect ? nullptr : "Expect:"}) {
    if (!line) continue;
    curl_slist* next = curl_slist_append(t.header_list, line);
    if (!next) return fail("HTTP request failed: out of memory");
    t.header_list = next;
  }
  apply(set(e, CURLOPT_HTTPHEADER, t.header_list));
  return st;
}

Result<HttpResponse> finish(Transfer& t) {
  if (t.rc != CURLE_OK) {
    std::string cause = !t.failure.empty() ? t.failure
                        : t.errbuf[0]      ? std::string(t.errbuf)
                                           : std::string(curl_easy_strerror(t.rc));
    if (t.rc == CURLE_OPERATION_TIMEDOUT && !is_timeout_error(cause)) cause = "timed out: " + cause;
    t.discard_file();
    if (t.report_body_errors && t.final_head) {
      // Sent and answered; only the body is missing.
      HttpResponse answered;
      answered.status = t.response.status;
      answered.reason = t.response.reason.empty() ? std::string(canonical_reason(answered.status))
                                                  : std::move(t.response.reason);
      answered.headers = std::move(t.response.headers);
      answered.body_error = std::move(cause);
      return answered;
    }
    return fail("HTTP request failed: " + cause);
  }
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0) t.response.status = static_cast<int>(code);
  if (t.response.reason.empty()) t.response.reason = std::string(canonical_reason(t.response.status));

  if (body_goes_to_file(t)) {
    // Runs in the awaiting coroutine, not on the client's strand, so a long fsync does not
    // hold up other transfers.
    if (t.fd < 0) {
      if (Status st = open_temp_file(t); !st) return fail("HTTP request failed: " + st.error());
    }
    if (::fsync(t.fd) != 0 || ::close(t.fd) != 0) {
      t.fd = -1;
      std::string why = errno_text(errno);
      t.discard_file();
      return fail("HTTP request failed: cannot write " + t.download_to->string() + ": " + why);
    }
    t.fd = -1;
    if (::rename(t.temp_path.c_str(), t.download_to->c_str()) != 0) {
      std::string why = errno_text(errno);
      t.discard_file();
      return fail("HTTP request failed: cannot write " + t.download_to->string() + ": " + why);
    }
    t.temp_path.clear();
    // The rename itself survives a crash only once the folder is synced.
    auto dir = t.download_to->parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return std::move(t.response);
}

}  // namespace

Result<HttpClient> HttpClient::create(asio::any_io_executor executor, HttpClientOptions options) {
  ensure_curl_initialised();
  std::string proxy;
  if (options.proxy && !options.proxy->empty()) {
    auto p = normalise_proxy(*options.proxy);
    if (!p) return p.take_error();
    proxy = std::move(*p);
  }
  if (options.ca_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*options.ca_file, ec))
      return fail("CA bundle not found: " + options.ca_file->string());
  }
  auto engine = std::make_shared<Engine>(std::move(executor), std::move(options));
  engine->proxy = std::move(proxy);
  return HttpClient(std::move(engine));
}

const HttpClientOptions& HttpClient::options() const { return engine_->options; }

std::uint64_t HttpClient::connections_opened() const {
  return engine_->connections_opened.load(std::memory_order_relaxed);
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  SendOutcome outcome = co_await send_outcome(std::move(request));
  co_return std::move(outcome.response);
}

asio::awaitable<SendOutcome> HttpClient::send_outcome(HttpRequest request) const {
  std::shared_ptr<Engine> engine = engine_;
  asio::any_io_executor self = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>(gate_of(self));
  SendOutcome outcome;
  if (Status st = prepare(*transfer, request, *engine); !st) {
    outcome.response = st.take_error();
    co_return outcome;
  }

  asio::dispatch(engine->strand, [engine, transfer] { engine->start(transfer); });
  auto [ec] = co_await wait_finished(transfer, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The awaiting coroutine was cancelled: take the transfer out of curl's hands. Whether it
    // had gone out is not known here.
    asio::dispatch(engine->strand, [engine, transfer] { engine->abort(transfer); });
    outcome.response = fail("HTTP request failed: cancelled");
    outcome.may_have_reached_server = true;
    co_return outcome;
  }
  outcome.response = finish(*transfer);
  outcome.may_have_reached_server = !outcome.response && transfer->transfer_began;
  co_return outcome;
}

}  // namespace quorvel::net
