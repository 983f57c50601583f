#pragma once
// The small checks and text helpers of the remote-server work. Everything that reaches a
// shell script, a guide, a unit file or a command line on the server passes one of these
// checks first, so outside text never changes what those do.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::remote_provisioner {

// Log target of the module.
inline constexpr std::string_view kLogTarget = "quorvel_lib::remote_provisioner";

// The names callers check identifiers under.
inline constexpr std::string_view kUserCodeName = "user_code";
inline constexpr std::string_view kDeviceIdName = "device_id";
inline constexpr std::string_view kVersionName = "version";
inline constexpr std::string_view kSshUsernameName = "ssh username";

// The trimmed value when it is 1 to 64 ASCII letters, digits, ".", "_" or "-"; else
// "Invalid {what} (must be 1..=64 ASCII [A-Za-z0-9._-])".
Result<std::string> validate_remote_identifier(std::string_view value, std::string_view what);

// "TR", "EN", "RU" or "ZN" ("ZH" counts as "ZN"); anything else "EN".
std::string normalize_language_code(std::string_view code);

// The cloud base address when it is safe to put into scripts and files: trimmed, trailing
// "/" removed, no blank, control or shell character, a URL with a host and no user
// information, https. Errors: "Invalid API URL characters", "Invalid API URL: {cause}",
// "Invalid API URL authority", "API URL must use HTTPS".
Result<std::string> resolve_api_base_url(std::string_view url);

// <local data folder>/{name}, created (0700) when nothing is there. The local data folder
// is QUORVEL under the local application data folder, else "quorvel_<pid>" under the
// temporary folder. Error: the file system's text.
Result<std::filesystem::path> local_data_path(std::string_view name);

// Where the password prompt program is looked for, in order: beside the running program,
// in the local data folder, then in the build tree the running program belongs to (a
// development build: askpass/ in one of its parent folders).
struct AskpassPlaces {
  std::optional<std::filesystem::path> program_dir;
  std::optional<std::filesystem::path> local_data_dir;  // <local app data>/QUORVEL
};
AskpassPlaces default_askpass_places();
std::optional<std::filesystem::path> find_askpass_helper(const AskpassPlaces& places);
std::optional<std::filesystem::path> find_askpass_helper();

// Every CR LF pair made a single LF; lone CR and LF stay.
std::string normalize_line_endings(std::string_view text);
// Every CR and LF removed.
std::string strip_line_breaks(std::string_view text);
// The lines of a failed service start kept for its report: not empty, without the failure
// marker, at most 15.
std::vector<std::string> find_service_failed_lines(const std::vector<std::string>& lines);
// The text's lines ("\n"-separated, a CR before the LF dropped).
std::vector<std::string> split_lines(std::string_view text);
// Whether one of the text's lines, trimmed, is `line`.
bool has_line(std::string_view text, std::string_view line);

// The SSH host as the interface gave it, trimmed, when it cannot become an option or a
// shell word: not empty, not starting with "-", no control, blank or shell character.
// Error: "Geçersiz SSH sunucu adresi".
Result<std::string> validate_ssh_host(std::string_view host);

// The login user of a configuration: trimmed, "root" when empty, else a checked identifier
// that does not start with "-" (errors: "Geçersiz SSH kullanıcı adı" for a leading "-", else
// the identifier error for "ssh username").
Result<std::string> ssh_login_user(std::string_view username);

// "host" for port 22, else "host:port" (the texts shown to the user).
std::string server_label(std::string_view host, std::uint16_t port);

// The text as one shell word between single quotes (a quote inside becomes '\'').
std::string shell_single_quote(std::string_view text);

// A value of an environment file that systemd and the core read alike: in double quotes,
// with \, " and $ escaped. Blanks, quotes and backslashes of the value survive both readers.
std::string systemd_env_value(std::string_view value);

// A value on a line of a systemd unit file: every "%" doubled, so that systemd reads the
// value itself rather than a specifier ("%b" would become the boot id, "%h" the home
// folder). Blanks, quotes, backslashes and control characters are not handled here: the
// values put into units are checked identifiers and a resolved cloud address, which hold none.
std::string systemd_unit_value(std::string_view value);

// True when the text is exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

}  // namespace quorvel::remote_provisioner
