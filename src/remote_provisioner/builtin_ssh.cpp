#include "remote_provisioner/builtin_ssh.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <libssh/libssh.h>

#include "base/text_cut.hpp"

namespace quorvel::remote_provisioner {
namespace {

ssh_session as_session(void* p) { return static_cast<ssh_session>(p); }

// Blocking calls of libssh that hang on a silent server end at the latest after this; the
// callers' own limits (on the program's clock) normally end them much earlier.
constexpr long kLibraryTimeoutSeconds = 300;

constexpr std::size_t kUploadPiece = 32768;
constexpr std::size_t kMaxChannelOutputBytes = 16u << 20;

std::string error_of(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string("unknown error");
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

// A connected TCP socket, or the error of the last address tried.
Result<int> connect_tcp(const std::string& host, std::uint16_t port, Interrupt& interrupt) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo found;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found.list); rc != 0)
    return fail(::gai_strerror(rc));
  std::string last = "no address";
  for (addrinfo* a = found.list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {interrupt.wake_fd(), POLLIN, 0}};
      for (;;) {
        rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        break;
      }
      if (interrupt.fired() || (fds[1].revents & POLLIN)) {
        ::close(fd);
        return fail("interrupted");
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      rc = so_error == 0 ? 0 : -1;
      errno = so_error;
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  return fail(last);
}

// Reads what the channel holds of one stream without waiting.
bool read_available(ssh_channel ch, int is_stderr, std::string& into) {
  char buf[16384];
  for (;;) {
    const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_stderr);
    if (n == SSH_ERROR) return false;
    if (n <= 0) return true;
    if (into.size() < kMaxChannelOutputBytes)
      into.append(buf, std::min<std::size_t>(n, kMaxChannelOutputBytes - into.size()));
  }
}

// Collects the channel's outputs until it ends. false: the connection failed (or the
// interrupt fired: run.interrupted).
bool collect(ssh_channel ch, ChannelRun& run, Interrupt& interrupt) {
  for (;;) {
    if (interrupt.fired()) {
      run.interrupted = true;
      return false;
    }
    const int out = ssh_channel_poll_timeout(ch, 100, 0);
    if (out == SSH_ERROR) return false;
    if (out > 0 && !read_available(ch, 0, run.out)) return false;
    if (ssh_channel_poll(ch, 1) > 0 && !read_available(ch, 1, run.err)) return false;
    if (out == SSH_EOF) {
      while (ssh_channel_poll(ch, 1) > 0) {
        if (!read_available(ch, 1, run.err)) return false;
      }
      return true;
    }
  }
}

struct Channel {
  ssh_channel ch = nullptr;
  ~Channel() {
    if (!ch) return;
    if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
};

}  // namespace

Interrupt::Interrupt() { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Interrupt::~Interrupt() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Interrupt::fire() {
  fired_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  std::lock_guard lock(mutex_);
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void Interrupt::watch_socket(int fd) {
  std::lock_guard lock(mutex_);
  socket_ = fd;
  if (fired_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Interrupt::forget_socket() {
  std::lock_guard lock(mutex_);
  socket_ = -1;
}

BuiltinClient::~BuiltinClient() {
  if (!session_) return;
  ssh_session s = as_session(session_);
  if (ssh_is_connected(s)) ssh_disconnect(s);
  ssh_free(s);
}

std::variant<std::unique_ptr<BuiltinClient>, BuiltinClient::OpenError> BuiltinClient::open(
    const std::string& host, std::uint16_t port, const std::string& user, Interrupt& interrupt) {
  auto fd = connect_tcp(host, port, interrupt);
  if (!fd) return OpenError{"socket", fd.error()};

  std::unique_ptr<BuiltinClient> client(new BuiltinClient());
  ssh_session s = ssh_new();
  if (!s) {
    ::close(*fd);
    return OpenError{"ssh", "ssh_new failed"};
  }
  client->session_ = s;
  const int no = 0;
  const long timeout = kLibraryTimeoutSeconds;
  const unsigned int port_value = port;
  socket_t sock = *fd;
  // The library owns the socket from here on and closes it with the session.
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  bool ok = ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port_value) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK;
  // libssh's default lists already hold diffie-hellman-group14-sha256 and -group16-sha512
  // for the key exchange and ecdsa-sha2-nistp256/384 for host keys: they stay as they are.
  if (!ok) return OpenError{"ssh", error_of(s)};
  interrupt.watch_socket(sock);
  const int rc = ssh_connect(s);
  interrupt.forget_socket();
  if (interrupt.fired()) return OpenError{"socket", "interrupted"};
  if (rc != SSH_OK) return OpenError{"ssh", error_of(s)};
  return client;
}

Result<ServerHostKey> BuiltinClient::host_key() {
  ssh_session s = as_session(session_);
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return fail(error_of(s));
  ServerHostKey out;
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  char* b64 = nullptr;
  const bool ok = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == SSH_OK &&
                  ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK;
  if (ok) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (fp) {
      out.fingerprint = fp;
      ssh_string_free_char(fp);
    }
    out.base64 = b64;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    out.type = type ? type : "";
  }
  if (hash) ssh_clean_pubkey_hash(&hash);
  if (b64) ssh_string_free_char(b64);
  ssh_key_free(key);
  if (!ok || out.fingerprint.empty()) return fail("host key unreadable");
  return out;
}

bool BuiltinClient::login_with_key(const std::string& user, const void* key, const char* algorithm) {
  ssh_session s = as_session(session_);
  if (algorithm && ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, algorithm) != SSH_OK) return false;
  const int rc = ssh_userauth_publickey(s, user.c_str(), static_cast<ssh_key>(const_cast<void*>(key)));
  return rc == SSH_AUTH_SUCCESS;
}

BuiltinClient::PasswordOutcome BuiltinClient::login_with_password(const std::string& user,
                                                                 const std::string& password, std::string& detail) {
  ssh_session s = as_session(session_);
  const int rc = ssh_userauth_password(s, user.c_str(), password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return PasswordOutcome::success;
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    const int methods = ssh_userauth_list(s, nullptr);
    std::string names;
    auto add = [&names](const char* n) {
      if (!names.empty()) names += ", ";
      names += n;
    };
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) add("publickey");
    if (methods & SSH_AUTH_METHOD_PASSWORD) add("password");
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) add("keyboard-interactive");
    if (methods & SSH_AUTH_METHOD_HOSTBASED) add("hostbased");
    if (methods & SSH_AUTH_METHOD_GSSAPI_MIC) add("gssapi-with-mic");
    detail = "remaining methods: " + (names.empty() ? std::string("none") : names) +
             "; partial success: " + (rc == SSH_AUTH_PARTIAL ? "true" : "false");
    return rc == SSH_AUTH_PARTIAL ? PasswordOutcome::partial : PasswordOutcome::denied;
  }
  detail = error_of(s);
  return PasswordOutcome::error;
}

Result<ChannelRun> BuiltinClient::run(const std::string& command, const std::string& input, Interrupt& interrupt) {
  ssh_session s = as_session(session_);
  interrupt.watch_socket(socket_fd());
  Channel channel;
  channel.ch = ssh_channel_new(s);
  if (!channel.ch || ssh_channel_open_session(channel.ch) != SSH_OK) {
    interrupt.forget_socket();
    return fail("SSH oturumu açılamadı: " + error_of(s));
  }
  if (ssh_channel_request_exec(channel.ch, command.c_str()) != SSH_OK) {
    interrupt.forget_socket();
    return fail("Komut yürütme zaman aşımı/hatası: " + error_of(s));
  }
  ChannelRun run;
  // Failures while sending the script are not reported on their own: the command's end
  // (and its status) tells what happened.
  std::size_t sent = 0;
  while (sent < input.size() && !interrupt.fired()) {
    const std::size_t piece = std::min(kUploadPiece, input.size() - sent);
    const int n = ssh_channel_write(channel.ch, input.data() + sent, static_cast<uint32_t>(piece));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (!interrupt.fired()) ssh_channel_send_eof(channel.ch);
  const bool ended = collect(channel.ch, run, interrupt);
  if (ended && !run.interrupted) {
    const int status = ssh_channel_get_exit_status(channel.ch);
    if (status >= 0) run.exit_status = status;
  }
  interrupt.forget_socket();
  if (!ended && !run.interrupted) return fail("Komut yürütme zaman aşımı/hatası: " + error_of(s));
  return run;
}

Status BuiltinClient::upload(const std::string& command, const std::string& bytes, Interrupt& interrupt) {
  ssh_session s = as_session(session_);
  interrupt.watch_socket(socket_fd());
  Channel channel;
  channel.ch = ssh_channel_new(s);
  if (!channel.ch || ssh_channel_open_session(channel.ch) != SSH_OK) {
    interrupt.forget_socket();
    return fail("SSH oturumu açılamadı: " + error_of(s));
  }
  if (ssh_channel_request_exec(channel.ch, command.c_str()) != SSH_OK) {
    interrupt.forget_socket();
    return fail("Komut çalıştırma hatası: " + error_of(s));
  }
  // The file is whole only when the command that wrote it says so; a command that failed
  // is the upload's failure in its own words.
  const auto command_failure = [](const ChannelRun& run, int status) {
    std::string err = run.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (err.empty()) err = "exit status " + (status < 0 ? std::string("unknown") : std::to_string(status));
    return "Dosya yükleme hatası: " + text_cut::cut_middle(err);
  };
  for (std::size_t sent = 0; sent < bytes.size();) {
    const std::size_t piece = std::min(kUploadPiece, bytes.size() - sent);
    const int n = ssh_channel_write(channel.ch, bytes.data() + sent, static_cast<uint32_t>(piece));
    if (n <= 0 || interrupt.fired()) {
      const std::string write_error = interrupt.fired() ? std::string("interrupted") : error_of(s);
      if (!interrupt.fired()) {
        // A command that ended before it took all its input (a folder that is not there)
        // closes the channel under the write: its own answer says why.
        ChannelRun run;
        if (collect(channel.ch, run, interrupt)) {
          const int status = ssh_channel_get_exit_status(channel.ch);
          if (status != 0) {
            interrupt.forget_socket();
            return fail(command_failure(run, status));
          }
        }
      }
      interrupt.forget_socket();
      return fail("Stdin veri gönderim hatası: " + write_error);
    }
    sent += static_cast<std::size_t>(n);
  }
  if (ssh_channel_send_eof(channel.ch) != SSH_OK && ssh_channel_is_open(channel.ch)) {
    interrupt.forget_socket();
    return fail("EOF gönderim hatası: " + error_of(s));
  }
  ChannelRun run;
  const bool ended = collect(channel.ch, run, interrupt);
  const int status = ended ? ssh_channel_get_exit_status(channel.ch) : -1;
  interrupt.forget_socket();
  if (!ended) return fail("EOF gönderim hatası: " + (run.interrupted ? std::string("interrupted") : error_of(s)));
  if (status != 0) return fail(command_failure(run, status));
  return {};
}

std::string BuiltinClient::last_error() const { return error_of(as_session(session_)); }

int BuiltinClient::socket_fd() const { return ssh_get_fd(as_session(session_)); }

PrivateKey::~PrivateKey() {
  if (key_) ssh_key_free(static_cast<ssh_key>(key_));
}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    if (key_) ssh_key_free(static_cast<ssh_key>(key_));
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

std::optional<PrivateKey> PrivateKey::decode(const std::string& text, const std::optional<std::string>& passphrase) {
  ssh_key key = nullptr;
  const char* pass = passphrase ? passphrase->c_str() : nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &key) != SSH_OK || !key) return std::nullopt;
  PrivateKey out;
  out.key_ = key;
  return out;
}

std::vector<std::string> PrivateKey::signature_algorithms() const {
  switch (ssh_key_type(static_cast<ssh_key>(key_))) {
    case SSH_KEYTYPE_ED25519:
      return {"ssh-ed25519"};
    case SSH_KEYTYPE_RSA:
      return {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
    case SSH_KEYTYPE_ECDSA_P256:
      return {"ecdsa-sha2-nistp256"};
    case SSH_KEYTYPE_ECDSA_P384:
      return {"ecdsa-sha2-nistp384"};
    default:
      return {};
  }
}

}  // namespace quorvel::remote_provisioner
