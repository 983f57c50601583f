#pragma once
// What the desktop program's entry settles before the shell starts: the start flags, the
// .env files, whether it runs as a service, the e-mail service and the cloud address of
// the ordered exit.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bin/desktop/app_state.hpp"

namespace quorvel::desktop {

// Extra browser arguments of the web views (language, no password manager or autofill).
inline constexpr std::string_view kBrowserArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kBrowserArguments =
    "--lang=en-US --disable-features=AutofillServerCommunication,"
    "AutofillEnableSupportForMoreStructureInNames,PasswordManager --disable-save-password-bubble";

struct StartFlags {
  bool from_tray = false;
  bool uninstall_preflight = false;
  bool automation = false;  // a WebDriver may drive the main window (end-to-end tests)
};

// Whole, case-sensitive matches of "--from-tray", "--uninstall-preflight" and "--automation"
// among the arguments (the program path first is never one of them).
StartFlags scan_start_flags(const std::vector<std::string>& args);
// Sets FROM_TRAY and UNINSTALL_PREFLIGHT for the flags found (never clears them).
void apply_start_flags(const StartFlags& flags);

// The names a .env file may set for the desktop program: its own settings only.
bool is_desktop_env_name(std::string_view name);

// The working directory's .env (or its nearest parent's), then the program folder's; the
// environment wins over both and the first file over the second.
void load_desktop_env_files(const std::filesystem::path& working_dir,
                            const std::optional<std::filesystem::path>& program_dir);

// true when started by the service manager (INVOCATION_ID, else IS_SYSTEMD_SERVICE present
// with a valid UTF-8 value, empty included): no single-instance forwarding then.
bool runs_as_service();

// The value of an environment variable when set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The e-mail sender: <api base>/api/email?op=send, ADMIN_EMAIL, a 60 s / 30 s client (a
// default client when that cannot be built).
std::shared_ptr<EmailService> build_email_service(boost::asio::any_io_executor executor);

// The cloud base address of the ordered exit: VDS_API_BASE when it is an https address of
// the vendor's domain (or a subdomain) or an http/https loopback address, without user
// information, query or fragment; else the built-in cloud address, with a warning on the
// error stream when the variable was set. Trailing slashes are dropped.
std::string resolve_vds_api_base();
// The check alone: the accepted address without trailing slashes, or none.
std::optional<std::string> accepted_vds_api_base(std::string_view value,
                                                 std::string_view vendor_domain);

}  // namespace quorvel::desktop
