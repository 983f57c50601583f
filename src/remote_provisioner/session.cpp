#include "remote_provisioner/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text_cut.hpp"
#include "remote_provisioner/bounded.hpp"
#include "remote_provisioner/builtin_ssh.hpp"
#include "remote_provisioner/checks.hpp"
#include "remote_provisioner/host_trust.hpp"
#include "remote_provisioner/ssh_process.hpp"
#include "security/crypto.hpp"
#include "security/text.hpp"
#include "terminal_credential_server/setup_token.hpp"

namespace quorvel::remote_provisioner {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::RemoteServerConfig;

namespace {

constexpr auto kConnectLimit = 12s;       // TCP connection and key exchange
constexpr auto kLoginLimit = 60s;         // the whole login
constexpr auto kVersionCheckLimit = 10s;  // `ssh -V`
constexpr std::uint64_t kProbeLimitSeconds = 60;
constexpr std::string_view kProbeScript = "echo __QUORVEL_SSH_PROBE_OK__";
constexpr std::string_view kProbeMarker = "__QUORVEL_SSH_PROBE_OK__";

using OpenOutcome = std::variant<std::unique_ptr<BuiltinClient>, BuiltinClient::OpenError>;

struct Opened {
  std::shared_ptr<BuiltinClient> client;
  std::optional<BuiltinClient::OpenError> error;
  bool timed_out = false;
};

// TCP and key exchange on the worker pool, within kConnectLimit on the clock.
runtime::Task<Opened> open_bounded(std::string host, std::uint16_t port, std::string user, const RemoteTools& tools) {
  runtime::Clock& clock = *tools.clock;
  auto interrupt = std::make_shared<Interrupt>();
  std::function<OpenOutcome()> call = [host, port, user, interrupt] {
    return BuiltinClient::open(host, port, user, *interrupt);
  };
  std::function<void()> abort = [interrupt] { interrupt->fire(); };
  std::optional<OpenOutcome> outcome = co_await run_bounded<OpenOutcome>(clock, std::move(call), bounded_limit(tools, kConnectLimit), abort);
  Opened opened;
  if (!outcome) {
    opened.timed_out = true;
  } else if (auto* client = std::get_if<std::unique_ptr<BuiltinClient>>(&*outcome)) {
    opened.client = std::shared_ptr<BuiltinClient>(std::move(*client));
  } else {
    opened.error = std::get<BuiltinClient::OpenError>(*outcome);
  }
  co_return opened;
}

Result<fs::path> trust_file_of(const RemoteTools& tools) {
  if (tools.trust_file) return *tools.trust_file;
  return known_hosts_path();
}

std::optional<fs::path> profile_dir_of(const RemoteTools& tools) {
  if (tools.profile_dir) return tools.profile_dir;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home);
  return std::nullopt;
}

// Checks the key the server presented against the trust file (on the worker pool: the
// file is locked and read there). The refusal text, or none.
runtime::Task<std::optional<std::string>> check_host_key(const RemoteTools& tools, std::string address,
                                                         ServerHostKey key) {
  log::info(kLogTarget, "SSH Server Pubkey received: {} ({})", key.type, key.fingerprint);
  auto file = trust_file_of(tools);
  if (!file) co_return file.error();
  std::function<std::optional<std::string>()> verify = [path = *file, address, fp = key.fingerprint] {
    return verify_known_host(path, address, fp);
  };
  std::optional<std::string> refusal = co_await runtime::spawn_blocking(verify);
  co_return refusal;
}

// The login of 24.102 step 5 on: the private key first, then the password.
Status authenticate(BuiltinClient& client, const std::string& user, std::optional<std::string> key_text,
                    bool key_named, const std::optional<std::string>& password) {
  const bool has_password = password && !password->empty();
  if (key_text) {
    std::optional<PrivateKey> key = PrivateKey::decode(*key_text, std::nullopt);
    if (!key && has_password) key = PrivateKey::decode(*key_text, password);
    security::wipe(*key_text);
    if (!key) {
      if (key_named) return fail("SSH Özel anahtarı çözülemedi (şifreli veya geçersiz format).");
    } else {
      std::vector<std::string> algorithms = key->signature_algorithms();
      if (algorithms.empty()) algorithms.emplace_back();
      for (const std::string& algorithm : algorithms) {
        if (client.login_with_key(user, key->handle(), algorithm.empty() ? nullptr : algorithm.c_str())) {
          log::info(kLogTarget, "SSH auth successful via public key for user {}", log::escape_for_log(user));
          return {};
        }
      }
      if (key_named) return fail("SSH anahtarı sunucu tarafından reddedildi.");
    }
  }
  if (!has_password) return fail("Kimlik doğrulama yöntemi eksik: Lütfen parola veya SSH anahtar dosyası giriniz.");
  std::string detail;
  switch (client.login_with_password(user, *password, detail)) {
    case BuiltinClient::PasswordOutcome::success:
      log::info(kLogTarget, "SSH auth successful via password for user {}", log::escape_for_log(user));
      return {};
    case BuiltinClient::PasswordOutcome::denied:
    case BuiltinClient::PasswordOutcome::partial:
      return fail("SSH kullanıcı adı veya parola hatalı: " + detail);
    case BuiltinClient::PasswordOutcome::error:
      break;
  }
  return fail("SSH parola kimlik doğrulama isteği hatası: " + detail);
}

// A new file only the owner can read, written whole and synced; it exists 0600 from its
// creation on.
Status write_private_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return {};
}

// OpenSSH's options of this session (the trusted key as the only known one), then "--" and
// the destination: ssh takes options only before the destination, and after "--" nothing is
// read as one, neither the destination nor the remote command that follows it.
std::vector<std::string> native_options(const RemoteSession::Native& n, bool keepalive) {
  std::vector<std::string> args = {"-o", "StrictHostKeyChecking=yes",
                                   "-o", "UserKnownHostsFile=" + n.known_hosts_file.string(),
                                   "-o", "GlobalKnownHostsFile=/dev/null",
                                   "-o", "ConnectTimeout=10",
                                   "-o", "NumberOfPasswordPrompts=1"};
  if (keepalive) {
    for (const char* o : {"ServerAliveInterval=15", "ServerAliveCountMax=3"}) {
      args.emplace_back("-o");
      args.emplace_back(o);
    }
  }
  args.emplace_back("-p");
  args.push_back(std::to_string(n.port));
  if (n.key_path) {
    args.emplace_back("-i");
    args.push_back(n.key_path->string());
  } else if (!n.password) {
    args.emplace_back("-o");
    args.emplace_back("BatchMode=yes");
  }
  args.emplace_back("--");
  args.push_back(n.user + "@" + n.host);
  return args;
}

std::vector<std::pair<std::string, std::string>> native_env(const RemoteSession::Native& n) {
  std::vector<std::pair<std::string, std::string>> env;
  if (!n.askpass_path) return env;
  env.emplace_back("SSH_ASKPASS", n.askpass_path->string());
  env.emplace_back("SSH_ASKPASS_REQUIRE", "force");
  env.emplace_back("DISPLAY", "dummy:0");
  if (n.password) env.emplace_back("QUORVEL_ASKPASS_PASS", *n.password);
  return env;
}

struct NativeRun {
  std::optional<ProcessOutcome> outcome;
  std::optional<std::string> spawn_error;
  bool timed_out = false;
};

runtime::Task<NativeRun> run_native(ProcessSpec spec, const RemoteTools& tools,
                                    std::optional<runtime::Clock::duration> limit) {
  runtime::Clock& clock = *tools.clock;
  if (tools.deadline) limit = bounded_limit(tools, limit.value_or(*tools.deadline - clock.monotonic()));
  auto control = std::make_shared<ProcessControl>();
  auto shared_spec = std::make_shared<ProcessSpec>(std::move(spec));
  std::function<Result<ProcessOutcome>()> call = [shared_spec, control] {
    return run_process_blocking(*shared_spec, *control);
  };
  NativeRun run;
  if (!limit) {
    Result<ProcessOutcome> r = co_await runtime::spawn_blocking(call);
    if (r) run.outcome = std::move(*r);
    else run.spawn_error = r.error();
    co_return run;
  }
  std::function<void()> abort = [control] { control->kill_group(); };
  std::optional<Result<ProcessOutcome>> r =
      co_await run_bounded<Result<ProcessOutcome>>(clock, std::move(call), *limit, abort);
  if (!r || control->killed()) {
    run.timed_out = true;
  } else if (*r) {
    run.outcome = std::move(**r);
  } else {
    run.spawn_error = r->error();
  }
  co_return run;
}

// OpenSSH refused the server's key.
bool is_host_key_refusal(std::string_view err) {
  return err.find("Host key verification failed") != std::string_view::npos ||
         err.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos;
}

// The first "SHA256:..." word of OpenSSH's text (the key the server showed it).
std::string presented_fingerprint(std::string_view err) {
  const auto at = err.find("SHA256:");
  if (at == std::string_view::npos) return "?";
  std::size_t end = at;
  while (end < err.size() && !std::isspace(static_cast<unsigned char>(err[end]))) ++end;
  std::string fp(err.substr(at, end - at));
  while (!fp.empty() && fp.back() == '.') fp.pop_back();
  return fp;
}

// The error of a failed native probe, from OpenSSH's standard error.
std::string probe_failure_text(const ProcessOutcome& probe, std::uint16_t port) {
  const std::string_view err = probe.err;
  if (err.find("Permission denied") != std::string_view::npos)
    return "SSH kimlik doğrulama başarısız: Kullanıcı adı veya parola hatalı (Permission denied).";
  if (err.find("Connection refused") != std::string_view::npos)
    return fmt::format("Sunucuya bağlanılamadı (Port {} kapalı veya SSH servisi çalışmıyor).", port);
  if (err.find("timed out") != std::string_view::npos || err.find("Timeout") != std::string_view::npos)
    return "Sunucuya bağlantı zaman aşımına uğradı. IP adresini ve güvenlik duvarını kontrol edin.";
  const std::string_view trimmed = security::trim(err);
  if (!trimmed.empty()) return "SSH bağlantı hatası: " + text_cut::cut_middle(trimmed);
  return fmt::format("SSH bağlantı testi başarısız (çıkış kodu: {})", probe.exit_code);
}

// The same texts for the key check before OpenSSH runs, which meets the same failures.
std::string precheck_failure_text(const Opened& opened, std::uint16_t port) {
  if (opened.timed_out) return "Sunucuya bağlantı zaman aşımına uğradı. IP adresini ve güvenlik duvarını kontrol edin.";
  const std::string& text = opened.error ? opened.error->text : std::string("unknown error");
  if (text.find("Connection refused") != std::string::npos)
    return fmt::format("Sunucuya bağlanılamadı (Port {} kapalı veya SSH servisi çalışmıyor).", port);
  if (text.find("timed out") != std::string::npos || text.find("Timeout") != std::string::npos)
    return "Sunucuya bağlantı zaman aşımına uğradı. IP adresini ve güvenlik duvarını kontrol edin.";
  return "SSH bağlantı hatası: " + text;
}

runtime::Task<bool> openssh_present(const RemoteTools& tools) {
  ProcessSpec spec;
  spec.program = tools.ssh_program;
  spec.args = {"-V"};
  const std::optional<runtime::Clock::duration> limit = kVersionCheckLimit;
  NativeRun run = co_await run_native(std::move(spec), tools, limit);
  if (!run.outcome) co_return false;
  co_return run.outcome->exit_code == 0 || !run.outcome->err.empty();
}

std::string known_hosts_line(std::string_view host, std::uint16_t port, const ServerHostKey& key) {
  const std::string name = security::ascii_lower(host);
  const std::string entry = port == 22 ? name : "[" + name + "]:" + std::to_string(port);
  return entry + " " + key.type + " " + key.base64 + "\n";
}

}  // namespace

runtime::Clock::duration bounded_limit(const RemoteTools& tools, runtime::Clock::duration limit) {
  if (!tools.deadline) return limit;
  const runtime::Clock::duration left = *tools.deadline - tools.clock->monotonic();
  if (left <= runtime::Clock::duration::zero()) return runtime::Clock::duration::zero();
  return std::min(limit, left);
}

RemoteSession::RemoteSession(RemoteSession&& o) noexcept
    : native_(std::move(o.native_)), owned_files_(std::move(o.owned_files_)), builtin_(std::move(o.builtin_)) {
  o.native_.reset();
  o.owned_files_.clear();
}

RemoteSession& RemoteSession::operator=(RemoteSession&& o) noexcept {
  if (this != &o) {
    release();
    native_ = std::move(o.native_);
    owned_files_ = std::move(o.owned_files_);
    builtin_ = std::move(o.builtin_);
    o.native_.reset();
    o.owned_files_.clear();
  }
  return *this;
}

RemoteSession::~RemoteSession() { release(); }

void RemoteSession::release() {
  for (const fs::path& file : owned_files_) {
    std::error_code ec;
    fs::remove(file, ec);  // a failure leaves a file only the owner can read
  }
  owned_files_.clear();
  builtin_.reset();
}

RemoteSession RemoteSession::native(Native n, std::vector<fs::path> owned_files) {
  RemoteSession s;
  s.native_ = std::move(n);
  s.owned_files_ = std::move(owned_files);
  return s;
}

RemoteSession RemoteSession::builtin(std::shared_ptr<BuiltinClient> client) {
  RemoteSession s;
  s.builtin_ = std::move(client);
  return s;
}

std::vector<std::string> native_script_args(const RemoteSession::Native& n) {
  std::vector<std::string> args = native_options(n, true);
  args.emplace_back(kRemoteCommand);
  return args;
}

std::optional<std::string> find_local_ssh_keys(const std::optional<fs::path>& profile_dir) {
  if (!profile_dir) return std::nullopt;
  for (const char* name : {"id_rsa", "id_ed25519"}) {
    const fs::path file = *profile_dir / ".ssh" / name;
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    auto text = files::read_all(file);
    if (!text) return std::nullopt;  // there, but unreadable: the second is not tried
    return std::move(*text);
  }
  return std::nullopt;
}

runtime::Task<Result<std::shared_ptr<BuiltinClient>>> connect_ssh_client(RemoteServerConfig config,
                                                                         RemoteTools tools) {
  const std::string host(security::trim(config.host));
  const std::uint16_t port = config.port;
  const std::string address = host + ":" + std::to_string(port);
  const std::string display = server_label(host, port);
  const std::string user(security::trim(config.username));

  Opened opened = co_await open_bounded(host, port, user, tools);
  if (opened.timed_out) {
    co_return fail(fmt::format(
        "Sunucuya bağlantı zaman aşımına uğradı (12s): {}. Güvenlik duvarı veya IP adresini kontrol edin.", display));
  }
  if (opened.error) {
    if (opened.error->kind == "socket") {
      co_return fail(fmt::format(
          "Sunucu soket bağlantısı kurulamadı ({}): {}. Güvenlik duvarı veya sunucu durumunu kontrol edin.", display,
          opened.error->text));
    }
    co_return fail("SSH istemcisi başlatılamadı: " + opened.error->text);
  }
  std::shared_ptr<BuiltinClient> client = opened.client;

  auto key = client->host_key();
  if (!key) co_return fail("SSH istemcisi başlatılamadı: " + key.error());
  std::optional<std::string> refusal = co_await check_host_key(tools, address, *key);
  if (refusal) co_return fail(std::move(*refusal));

  // The key: the text given, else the file named, else a default key of the profile.
  std::optional<std::string> key_text;
  bool key_named = false;
  if (config.privateKeyContent) {
    const std::string_view trimmed = security::trim(*config.privateKeyContent);
    if (!trimmed.empty()) {
      key_text = std::string(trimmed);
      key_named = true;
    }
  } else if (config.privateKeyPath) {
    const std::string path(security::trim(*config.privateKeyPath));
    if (!path.empty()) {
      auto text = files::read_all(path);
      if (!text) co_return fail(fmt::format("SSH Özel anahtar dosyası okunamadı ({}): {}", path, text.error()));
      key_text = std::move(*text);
      key_named = true;
    }
  } else {
    key_text = find_local_ssh_keys(profile_dir_of(tools));
  }

  auto interrupt = std::make_shared<Interrupt>();
  interrupt->watch_socket(client->socket_fd());
  std::optional<std::string> password = config.password;
  std::function<Status()> login = [client, user, key_text, key_named, password] {
    return authenticate(*client, user, key_text, key_named, password);
  };
  std::function<void()> abort = [interrupt] { interrupt->fire(); };
  std::optional<Status> logged_in = co_await run_bounded<Status>(*tools.clock, std::move(login), bounded_limit(tools, kLoginLimit), abort);
  if (!logged_in) co_return fail("SSH kimlik doğrulama zaman aşımına uğradı (60s): " + display);
  if (!*logged_in) co_return fail(logged_in->error());
  co_return client;
}

runtime::Task<Result<RemoteSession>> connect_remote_server(RemoteServerConfig config, RemoteTools tools) {
  auto host = validate_ssh_host(config.host);
  if (!host) co_return fail(host.error());
  auto user = ssh_login_user(config.username);
  if (!user) co_return fail(user.error());
  config.username = *user;
  const std::uint16_t port = config.port;

  const bool have_openssh = co_await openssh_present(tools);
  if (!have_openssh) {
    log::info(kLogTarget, "Native OpenSSH client not found; trying the built-in SSH client");
    auto client = co_await connect_ssh_client(config, tools);
    if (!client) co_return fail(client.error());
    co_return RemoteSession::builtin(std::move(*client));
  }
  log::info(kLogTarget, "Native OpenSSH client detected. Testing probe connection to {}@{}:{}...", *user,
            log::escape_for_log(*host), port);

  auto folder = local_data_path("tmp_ssh");
  if (!folder) co_return fail(folder.error());

  // The server's key, checked against the trust file before anything is offered to it.
  Opened precheck = co_await open_bounded(*host, port, *user, tools);
  if (!precheck.client) co_return fail(precheck_failure_text(precheck, port));
  auto server_key = precheck.client->host_key();
  precheck.client.reset();
  if (!server_key) co_return fail("SSH bağlantı hatası: " + server_key.error());
  const std::string address = *host + ":" + std::to_string(port);
  std::optional<std::string> refusal = co_await check_host_key(tools, address, *server_key);
  if (refusal) co_return fail(std::move(*refusal));

  std::vector<fs::path> owned;
  RemoteSession::Native native;
  native.host = *host;
  native.user = *user;
  native.port = port;
  native.password = config.password;
  native.known_hosts_file = *folder / ("quorvel_known_hosts_" + terminal_credential_server::new_uuid_v4());
  if (auto written = write_private_file(native.known_hosts_file, known_hosts_line(*host, port, *server_key)); !written)
    co_return fail(written.error());
  owned.push_back(native.known_hosts_file);
  if (config.privateKeyContent && !security::trim(*config.privateKeyContent).empty()) {
    const fs::path key_file = *folder / ("quorvel_key_" + terminal_credential_server::new_uuid_v4() + ".pem");
    std::string text(security::trim(*config.privateKeyContent));
    text += '\n';  // OpenSSH reads the last line only when it is ended
    Status written = write_private_file(key_file, text);
    security::wipe(text);
    if (!written) {
      RemoteSession cleanup = RemoteSession::native(native, owned);
      co_return fail(written.error());
    }
    owned.push_back(key_file);
    native.key_path = key_file;
  } else if (config.privateKeyPath && !security::trim(*config.privateKeyPath).empty()) {
    native.key_path = fs::path(std::string(security::trim(*config.privateKeyPath)));
  }
  if (config.password && !config.password->empty()) {
    native.askpass_path = tools.find_askpass ? tools.find_askpass() : find_askpass_helper();
  }
  RemoteSession session = RemoteSession::native(native, std::move(owned));

  std::string probe_error;
  std::optional<ProcessOutcome> bad_probe;
  {
    ProcessSpec spec;
    spec.program = tools.ssh_program;
    spec.args = native_script_args(native);
    spec.env = native_env(native);
    spec.stdin_data = std::string(kProbeScript) + "\n";
    const std::optional<runtime::Clock::duration> probe_limit = std::chrono::seconds(kProbeLimitSeconds);
    NativeRun probe = co_await run_native(std::move(spec), tools, probe_limit);
    if (probe.timed_out) {
      probe_error = fmt::format("SSH komutu zaman aşımına uğradı ({}s)", kProbeLimitSeconds);
    } else if (probe.spawn_error) {
      probe_error = "SSH komut spawn hatası: " + *probe.spawn_error;
    } else if (probe.outcome->exit_code != 0 || !has_line(probe.outcome->out, kProbeMarker)) {
      bad_probe = probe.outcome;
    } else {
      log::info(kLogTarget, "Native OpenSSH probe connection succeeded!");
      co_return session;
    }
  }
  if (bad_probe && is_host_key_refusal(bad_probe->err)) {
    // OpenSSH itself refused the key: never try the other client on such a server.
    std::string stored = server_key->fingerprint;
    auto trust = trust_file_of(tools);
    co_return fail(host_key_mismatch_text(address, stored,
                                          presented_fingerprint(bad_probe->err),
                                          trust ? *trust : fs::path(kKnownHostsFile)));
  }
  if (bad_probe) {
    log::warn(kLogTarget, "Native OpenSSH probe returned non-zero code {}: stdout='{}', stderr='{}'",
              bad_probe->exit_code, log::escape_for_log(text_cut::cut_middle(security::trim(bad_probe->out))),
              log::escape_for_log(text_cut::cut_middle(security::trim(bad_probe->err))));
  } else {
    log::warn(kLogTarget, "Native OpenSSH run failed: {}", probe_error);
  }
  log::info(kLogTarget, "Trying the built-in SSH client");
  auto client = co_await connect_ssh_client(config, tools);
  session = RemoteSession();  // the native attempt's files go now
  if (client) {
    log::info(kLogTarget, "Built-in SSH client connected after the OpenSSH attempt");
    co_return RemoteSession::builtin(std::move(*client));
  }
  if (!bad_probe) co_return fail("SSH istemcisi çalıştırılamadı: " + probe_error);
  co_return fail(probe_failure_text(*bad_probe, port));
}

runtime::Task<Result<RemoteScriptOutput>> exec_remote_script(const RemoteSession& session, std::string script,
                                                             std::uint64_t limit_seconds, RemoteTools tools) {
  const std::string input = normalize_line_endings(script);
  const auto limit = std::chrono::seconds(limit_seconds);
  const std::string timeout_text = fmt::format("SSH komutu zaman aşımına uğradı ({}s)", limit_seconds);
  if (const RemoteSession::Native* n = session.native_kind()) {
    ProcessSpec spec;
    spec.program = tools.ssh_program;
    spec.args = native_script_args(*n);
    spec.env = native_env(*n);
    spec.stdin_data = input;
    const std::optional<runtime::Clock::duration> run_limit = limit;
    NativeRun run = co_await run_native(std::move(spec), tools, run_limit);
    if (run.timed_out) co_return fail(timeout_text);
    if (run.spawn_error) co_return fail("SSH komut spawn hatası: " + *run.spawn_error);
    RemoteScriptOutput out;
    out.out = std::move(run.outcome->out);
    out.err = std::move(run.outcome->err);
    out.exit_code = run.outcome->exit_code;
    co_return out;
  }
  std::shared_ptr<BuiltinClient> client = session.builtin_client();
  if (!client) co_return fail("SSH oturumu açılamadı: no connection");
  auto interrupt = std::make_shared<Interrupt>();
  std::function<Result<ChannelRun>()> call = [client, input, interrupt] {
    return client->run(std::string(kRemoteCommand), input, *interrupt);
  };
  std::function<void()> abort = [interrupt] { interrupt->fire(); };
  std::optional<Result<ChannelRun>> ran = co_await run_bounded<Result<ChannelRun>>(*tools.clock, std::move(call), bounded_limit(tools, limit), abort);
  if (!ran || (*ran && (*ran)->interrupted)) co_return fail(timeout_text);
  if (!*ran) co_return fail(ran->error());
  RemoteScriptOutput out;
  out.out = std::move((*ran)->out);
  out.err = std::move((*ran)->err);
  out.exit_code = (*ran)->exit_status.value_or(-1);
  co_return out;
}

runtime::Task<Status> upload_remote_file(const RemoteSession& session, std::string remote_path, std::string bytes,
                                         RemoteTools tools) {
  const std::string command = "cat > " + shell_single_quote(remote_path);
  if (const RemoteSession::Native* n = session.native_kind()) {
    ProcessSpec spec;
    spec.program = tools.ssh_program;
    spec.args = native_options(*n, true);
    spec.args.push_back(command);
    spec.env = native_env(*n);
    spec.stdin_data = std::move(bytes);
    const std::optional<runtime::Clock::duration> no_limit;
    NativeRun run = co_await run_native(std::move(spec), tools, no_limit);
    if (run.spawn_error) co_return fail("SSH pipe spawn hatası: " + *run.spawn_error);
    if (!run.outcome) co_return fail("SSH pipe tamamlama hatası: no outcome");
    if (run.outcome->exit_code != 0) {
      std::string err = text_cut::cut_middle(security::trim(run.outcome->err));
      if (err.empty()) err = fmt::format("exit code {}", run.outcome->exit_code);
      co_return fail("Dosya yükleme hatası: " + err);
    }
    co_return Status();
  }
  std::shared_ptr<BuiltinClient> client = session.builtin_client();
  if (!client) co_return fail("SSH oturumu açılamadı: no connection");
  auto interrupt = std::make_shared<Interrupt>();
  auto data = std::make_shared<std::string>(std::move(bytes));
  std::function<Status()> call = [client, command, data, interrupt] { return client->upload(command, *data, *interrupt); };
  if (!tools.deadline) {
    Status sent = co_await runtime::spawn_blocking(call);
    co_return sent;
  }
  std::function<void()> abort = [interrupt] { interrupt->fire(); };
  const runtime::Clock::duration left = bounded_limit(tools, *tools.deadline - tools.clock->monotonic());
  std::optional<Status> sent = co_await run_bounded<Status>(*tools.clock, std::move(call), left, abort);
  if (!sent) co_return fail("Stdin veri gönderim hatası: interrupted");
  co_return std::move(*sent);
}

std::string build_sudo_preamble(const RemoteSession& session, std::string_view script) {
  std::string out =
      "export PATH=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH\"\n"
      "export DEBIAN_FRONTEND=noninteractive\n"
      "export HOME=\"${HOME:-/root}\"\n"
      "export USER=\"${USER:-$(whoami 2>/dev/null || echo \"root\")}\"\n";
  const RemoteSession::Native* n = session.native_kind();
  const bool with_password = n && n->password && !n->password->empty();
  if (with_password) out += "QUORVEL_SUDO_PASS=" + shell_single_quote(*n->password) + "\n";
  // sudo_password_refused: true only when sudo turned the stored password down. sudo is
  // given the password once: its second prompt reads the end of its input and gives up at
  // once, so the check pays sudo's failed-login delay one time, where each run_sudo with a
  // wrong password would pay it again. Its words are read in the C locale; a password sudo
  // takes for a command it then refuses to run is no refusal here.
  constexpr std::string_view kNeverRefused = "    sudo_password_refused() { return 1; }\n";
  out +=
      "if [ \"$(id -u 2>/dev/null || echo 1)\" -eq 0 ]; then\n"
      "    run_sudo() { \"$@\"; }\n";
  out += kNeverRefused;
  out +=
      "elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then\n"
      "    run_sudo() { sudo -n \"$@\"; }\n";
  out += kNeverRefused;
  out += "else\n";
  if (with_password) {
    out +=
        "    run_sudo() { printf '%s\\n' \"$QUORVEL_SUDO_PASS\" | sudo -S -p '' -- \"$@\"; }\n"
        "    sudo_password_refused() {\n"
        "        QUORVEL_SUDO_ERR=$(printf '%s\\n' \"$QUORVEL_SUDO_PASS\" | LC_ALL=C sudo -S -p '' -- true 2>&1 >/dev/null) && return 1\n"
        "        case \"$QUORVEL_SUDO_ERR\" in *'incorrect password'*|*'Sorry, try again'*) return 0 ;; esac\n"
        "        return 1\n"
        "    }\n";
  } else {
    out += "    run_sudo() { sudo \"$@\"; }\n";
    out += kNeverRefused;
  }
  out += "fi\n";
  out += script;
  out += '\n';
  return out;
}

}  // namespace quorvel::remote_provisioner
