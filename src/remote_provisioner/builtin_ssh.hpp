#pragma once
// The built-in SSH client on libssh, for servers that the system's OpenSSH client cannot
// reach (or machines without it). libssh is blocking: every call here runs on the worker
// pool, and an Interrupt lets the waiting side end a call that outlives its time limit (it
// shuts the socket down, so the call returns with an error at once).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quorvel::remote_provisioner {

// Wakes a blocked connect and shuts the connection's socket down; the session is unusable
// afterwards. Safe from any thread, any number of times.
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  void fire();
  bool fired() const { return fired_.load(); }
  int wake_fd() const { return wake_fd_; }
  // The socket to shut down when fired (-1: none yet).
  void watch_socket(int fd);
  void forget_socket();

 private:
  std::atomic<bool> fired_{false};
  int wake_fd_ = -1;
  std::mutex mutex_;
  int socket_ = -1;
};

// The key a server presented.
struct ServerHostKey {
  std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
  std::string base64;       // the public key blob, as in known_hosts files
  std::string fingerprint;  // "SHA256:<base64>", as OpenSSH shows it
};

// What a script run on a session channel gave.
struct ChannelRun {
  std::string out;
  std::string err;
  std::optional<int> exit_status;  // none when the server reported none
  bool interrupted = false;        // the interrupt ended it before the command finished
};

// One connection with libssh: TCP, key exchange, then login. Not for concurrent use: one
// call at a time, from any thread.
class BuiltinClient {
 public:
  ~BuiltinClient();
  BuiltinClient(const BuiltinClient&) = delete;
  BuiltinClient& operator=(const BuiltinClient&) = delete;

  // TCP connection to host:port (the first address that answers) and the key exchange,
  // with the algorithms added to libssh's defaults. The error names the failing part:
  // kind "socket" (the connection), "ssh" (the SSH protocol).
  struct OpenError {
    std::string kind;
    std::string text;
  };
  static std::variant<std::unique_ptr<BuiltinClient>, OpenError> open(const std::string& host, std::uint16_t port,
                                                                      const std::string& user, Interrupt& interrupt);

  Result<ServerHostKey> host_key();

  // Public-key login with one signature algorithm; false when the server refused it.
  bool login_with_key(const std::string& user, const void* key, const char* algorithm);
  enum class PasswordOutcome { success, denied, partial, error };
  // Password login; `detail` gets the methods that may continue or the library's error.
  PasswordOutcome login_with_password(const std::string& user, const std::string& password, std::string& detail);

  // Runs `command` with `input` on its standard input and collects both outputs until the
  // channel ends; a fired interrupt (checked every 100 ms) ends it early (interrupted).
  // Errors: "SSH oturumu açılamadı: {cause}", "Komut yürütme zaman aşımı/hatası: {cause}".
  Result<ChannelRun> run(const std::string& command, const std::string& input, Interrupt& interrupt);

  // `command` (which writes its standard input to a file) fed `bytes` in pieces of at most
  // 32 KiB. Errors: "SSH oturumu açılamadı: ", "Komut çalıştırma hatası: ",
  // "Stdin veri gönderim hatası: ", "EOF gönderim hatası: ", "Dosya yükleme hatası: " (the
  // command's own failure, with its standard error).
  Status upload(const std::string& command, const std::string& bytes, Interrupt& interrupt);

  std::string last_error() const;
  // The connection's socket, for an Interrupt of a later call to shut down.
  int socket_fd() const;

 private:
  BuiltinClient() = default;
  void* session_ = nullptr;  // ssh_session
};

// A private key decoded by libssh (ssh_key), freed with it.
class PrivateKey {
 public:
  PrivateKey() = default;
  ~PrivateKey();
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // Decodes PEM/OpenSSH text, with the passphrase when given; none when it cannot.
  static std::optional<PrivateKey> decode(const std::string& text, const std::optional<std::string>& passphrase);
  const void* handle() const { return key_; }
  // The signature algorithms tried for its type, in order (empty: libssh's own choice).
  std::vector<std::string> signature_algorithms() const;

 private:
  void* key_ = nullptr;  // ssh_key
};

}  // namespace quorvel::remote_provisioner
