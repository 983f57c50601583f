#include "remote_provisioner/remote_scripts.hpp"

#include <fmt/format.h>

namespace quorvel::remote_provisioner {
namespace {

// Adds the sudoers drop-in for TARGET_USER (the script sets it and SUDOERS_COMMANDS). A
// drop-in that visudo refuses is removed again, so a broken file never stays in place.
constexpr std::string_view kSudoersBlock = R"SH(run_sudo usermod -aG systemd-journal "$TARGET_USER" 2>/dev/null || true
SUDOERS_TMP=$(mktemp /tmp/quorvel-core.sudoers.XXXXXX)
printf '%s\n' "$TARGET_USER ALL=(root) NOPASSWD: $SUDOERS_COMMANDS" > "$SUDOERS_TMP"
chmod 440 "$SUDOERS_TMP"
if ! run_sudo mv -f "$SUDOERS_TMP" /etc/sudoers.d/quorvel-core 2>/dev/null; then
    rm -f "$SUDOERS_TMP"
fi
run_sudo chown root:root /etc/sudoers.d/quorvel-core 2>/dev/null || true
run_sudo chmod 440 /etc/sudoers.d/quorvel-core 2>/dev/null || true
if ! run_sudo visudo -c -q 2>/dev/null; then
    run_sudo rm -f /etc/sudoers.d/quorvel-core 2>/dev/null || true
    echo "SUDOERS_REFUSED"
fi
)SH";

// TARGET_USER: the login user ("root" and empty alike mean the shell's own user), and its
// group.
constexpr std::string_view kTargetUser = R"SH(if [ -z "$TARGET_USER" ] || [ "$TARGET_USER" = "root" ]; then
    TARGET_USER="${USER:-$(whoami 2>/dev/null || echo "root")}"
fi
TARGET_GROUP=$(id -gn "$TARGET_USER" 2>/dev/null || echo "$TARGET_USER")
)SH";

// SHA-256 of "$1" in lower case with the first tool the server has; empty without one.
constexpr std::string_view kDigestFunction = R"SH(file_sha256() {
    if command -v sha256sum >/dev/null 2>&1; then
        sha256sum "$1" | awk '{print $1}' | tr 'A-F' 'a-f'
    elif command -v shasum >/dev/null 2>&1; then
        shasum -a 256 "$1" | awk '{print $1}' | tr 'A-F' 'a-f'
    elif command -v openssl >/dev/null 2>&1; then
        openssl dgst -sha256 "$1" | awk '{print $NF}' | tr 'A-F' 'a-f'
    fi
}
)SH";

}  // namespace

std::string sudoers_command_list() {
  static constexpr const char* kCommands[] = {
      "stop quorvel-core.service", "--no-block stop quorvel-core.service", "restart quorvel-core.service",
      "start quorvel-core.service", "status quorvel-core.service",          "daemon-reload",
      "stop quorvel-core",          "--no-block stop quorvel-core",          "stop --no-block quorvel-core",
      "restart quorvel-core"};
  std::string out;
  for (const char* command : kCommands) {
    for (const char* prefix : {"/bin/systemctl ", "/usr/bin/systemctl "}) {
      if (!out.empty()) out += ", ";
      out += prefix;
      out += command;
    }
  }
  return out;
}

std::string digest_function_script() { return std::string(kDigestFunction); }

std::string system_query_script() {
  return "uname -s && (cat /etc/os-release 2>/dev/null || cat /etc/issue 2>/dev/null || echo \"Unknown Linux\")";
}

// The running service's user code is read with every character a user code may hold
// (validate_remote_identifier: letters, digits, ".", "_", "-"); a narrower set would read
// "ab" from "ab.c" and take another user's service for this user's, or this user's for
// another's.
std::string service_detection_script() {
  return R"SH(if ! systemctl is-active --quiet quorvel-core 2>/dev/null; then
    echo "NO_ACTIVE_SERVICE"
    exit 0
fi
ACTIVE_CODE=$(grep -oP '(?<=--user-code\s)[A-Za-z0-9._-]+' /etc/systemd/system/quorvel-core.service 2>/dev/null | head -1)
if [ -z "$ACTIVE_CODE" ]; then
    ACTIVE_CODE=$(pgrep -a quorvel-core 2>/dev/null | grep -oP '(?<=--user-code\s)[A-Za-z0-9._-]+' | head -1)
fi
echo "ACTIVE_USER:${ACTIVE_CODE:-UNKNOWN}"
exit 0
)SH";
}

std::string dependency_script() {
  return R"SH(if sudo_password_refused; then
    echo "SUDO_PASSWORD_REFUSED"
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
export NEEDRESTART_MODE=a
if command -v apt-get >/dev/null 2>&1; then
    run_sudo apt-get update -qq || true
    run_sudo apt-get install -y -qq libssl-dev ca-certificates curl wget openssl || run_sudo apt-get install -y -qq curl wget ca-certificates || true
elif command -v dnf >/dev/null 2>&1; then
    run_sudo dnf install -y -q openssl-devel ca-certificates curl wget || run_sudo dnf install -y -q curl wget || true
elif command -v yum >/dev/null 2>&1; then
    run_sudo yum install -y -q openssl-devel ca-certificates curl wget || run_sudo yum install -y -q curl wget || true
fi
if command -v curl >/dev/null 2>&1 || command -v wget >/dev/null 2>&1; then
    echo "DOWNLOAD_TOOL_READY"
else
    echo "NO_DOWNLOAD_TOOL"
fi
exit 0
)SH";
}

std::string server_download_script(std::string_view target_user, std::string_view url, std::string_view expected_sha) {
  std::string s = fmt::format("TARGET_USER=\"{}\"\nURL=\"{}\"\nEXPECTED_SHA=\"{}\"\nSUDOERS_COMMANDS=\"{}\"\n",
                              target_user, url, expected_sha, sudoers_command_list());
  s += kTargetUser;
  s += kDigestFunction;
  s += R"SH(run_sudo systemctl stop quorvel-core 2>/dev/null || true
run_sudo mkdir -p /opt/quorvel
DL_TMP=$(mktemp /tmp/quorvel-core.XXXXXX)
trap 'rm -f "$DL_TMP"' EXIT
INSTALLED_OK="no"
if command -v curl >/dev/null 2>&1; then
    curl -fLo "$DL_TMP" --connect-timeout 15 -m 60 "$URL" || run_sudo curl -fLo "$DL_TMP" --connect-timeout 15 -m 60 "$URL" 2>/dev/null || true
fi
if [ ! -s "$DL_TMP" ] && command -v wget >/dev/null 2>&1; then
    wget -q --timeout=60 -O "$DL_TMP" "$URL" || run_sudo wget -q --timeout=60 -O "$DL_TMP" "$URL" 2>/dev/null || true
fi
if [ -s "$DL_TMP" ]; then
    ACTUAL_SHA=$(file_sha256 "$DL_TMP")
    if [ -n "$ACTUAL_SHA" ] && [ "$ACTUAL_SHA" = "$EXPECTED_SHA" ]; then
        if run_sudo mv -f "$DL_TMP" /opt/quorvel/quorvel-core; then
            INSTALLED_OK="yes"
        fi
    else
        rm -f "$DL_TMP"
        echo "FAIL_CHECKSUM:$ACTUAL_SHA"
    fi
fi
run_sudo chmod +x /opt/quorvel/quorvel-core 2>/dev/null || true
run_sudo chown -R "$TARGET_USER":"$TARGET_GROUP" /opt/quorvel 2>/dev/null || true
if [ "$TARGET_USER" != "root" ]; then
)SH";
  s += kSudoersBlock;
  s += R"SH(fi
if [ "$INSTALLED_OK" = "yes" ] && [ -s /opt/quorvel/quorvel-core ]; then
    echo "OK"
    exit 0
fi
echo "FAIL"
exit 1
)SH";
  return s;
}

std::string upload_install_script(std::string_view target_user, std::string_view upload_path,
                                  std::string_view expected_sha) {
  std::string s = fmt::format("TARGET_USER=\"{}\"\nUPLOAD_PATH=\"{}\"\nEXPECTED_SHA=\"{}\"\n", target_user,
                              upload_path, expected_sha);
  s += kTargetUser;
  s += kDigestFunction;
  s += R"SH(run_sudo systemctl stop quorvel-core 2>/dev/null || true
run_sudo mkdir -p /opt/quorvel
INSTALLED_OK="no"
ACTUAL_SHA=$(file_sha256 "$UPLOAD_PATH" 2>/dev/null)
if [ -z "$ACTUAL_SHA" ] || [ "$ACTUAL_SHA" != "$EXPECTED_SHA" ]; then
    rm -f "$UPLOAD_PATH"
    echo "FAIL_CHECKSUM:$ACTUAL_SHA"
    echo "FAIL"
    exit 1
fi
if run_sudo mv -f "$UPLOAD_PATH" /opt/quorvel/quorvel-core || run_sudo cp -f "$UPLOAD_PATH" /opt/quorvel/quorvel-core; then
    INSTALLED_OK="yes"
fi
run_sudo chmod +x /opt/quorvel/quorvel-core 2>/dev/null || true
run_sudo chown -R "$TARGET_USER":"$TARGET_GROUP" /opt/quorvel 2>/dev/null || true
rm -f "$UPLOAD_PATH" 2>/dev/null || true
if [ "$INSTALLED_OK" = "yes" ] && [ -s /opt/quorvel/quorvel-core ]; then
    echo "OK"
    exit 0
fi
echo "FAIL"
exit 1
)SH";
  return s;
}

std::string env_file_script(std::string_view target_user, std::string_view env_base64) {
  std::string s = fmt::format("TARGET_USER=\"{}\"\nENV_B64='{}'\n", target_user, env_base64);
  s += R"SH(if [ -z "$TARGET_USER" ]; then
    TARGET_USER=$(whoami 2>/dev/null || echo "root")
fi
TARGET_GROUP=$(id -gn "$TARGET_USER" 2>/dev/null || echo "$TARGET_USER")
umask 077
ENV_TMP=$(mktemp /tmp/quorvel.env.XXXXXX) || exit 1
trap 'rm -f "$ENV_TMP"' EXIT
printf '%s' "$ENV_B64" | base64 -d > "$ENV_TMP" || exit 1
chmod 600 "$ENV_TMP"
run_sudo mkdir -p /opt/quorvel || exit 1
run_sudo mv -f "$ENV_TMP" /opt/quorvel/.env || exit 1
run_sudo chown "$TARGET_USER":"$TARGET_GROUP" /opt/quorvel/.env 2>/dev/null || true
run_sudo chmod 600 /opt/quorvel/.env 2>/dev/null || true
echo "ENV_WRITTEN"
exit 0
)SH";
  return s;
}

// The service counts as started once the same main process has been up at three polls in a
// row, a second apart. The unit has Restart=always: a core that ends soon after each start
// is "active" for a moment every RestartSec, and one poll that met such a moment would
// report a core that is down most of the time, and trades not at all, as running. A
// restart gives a new main process, so the PID tells one run of the service from the next.
std::string service_script(std::string_view target_user, std::string_view unit_base64) {
  std::string s = fmt::format("TARGET_USER=\"{}\"\nSUDOERS_COMMANDS=\"{}\"\nUNIT_B64='{}'\n", target_user,
                              sudoers_command_list(), unit_base64);
  s += R"SH(if [ -z "$TARGET_USER" ]; then
    TARGET_USER=$(whoami 2>/dev/null || echo "root")
fi
run_sudo rm -f /opt/quorvel/.stop_flag 2>/dev/null || true
run_sudo systemctl stop quorvel-core.service 2>/dev/null || true
run_sudo systemctl stop quorvel-core 2>/dev/null || true
run_sudo chown -R "$TARGET_USER" /opt/quorvel 2>/dev/null || true
run_sudo chmod +x /opt/quorvel/quorvel-core 2>/dev/null || true
if [ "$TARGET_USER" != "root" ]; then
)SH";
  s += kSudoersBlock;
  s += R"SH(fi
UNIT_TMP=$(mktemp /tmp/quorvel-core.service.XXXXXX)
trap 'rm -f "$UNIT_TMP"' EXIT
printf '%s' "$UNIT_B64" | base64 -d > "$UNIT_TMP"
run_sudo mv -f "$UNIT_TMP" /etc/systemd/system/quorvel-core.service
run_sudo chown root:root /etc/systemd/system/quorvel-core.service
run_sudo chmod 644 /etc/systemd/system/quorvel-core.service
run_sudo systemctl daemon-reload
run_sudo systemctl enable quorvel-core.service
run_sudo systemctl restart quorvel-core.service
ACTIVE="no"
SEEN_PID=""
SEEN=0
for attempt in 1 2 3 4 5 6 7 8; do
    sleep 1
    if systemctl is-active --quiet quorvel-core; then
        PID=$(systemctl show -p MainPID --value quorvel-core 2>/dev/null)
        if [ "$SEEN" -gt 0 ] && [ "$PID" = "$SEEN_PID" ]; then
            SEEN=$((SEEN + 1))
        else
            SEEN=1
            SEEN_PID=$PID
        fi
        if [ "$SEEN" -ge 3 ]; then
            ACTIVE="yes"
            break
        fi
    else
        SEEN=0
    fi
done
if [ "$ACTIVE" = "yes" ]; then
    echo "QUORVEL_SERVICE_ACTIVE"
    exit 0
fi
echo "QUORVEL_SERVICE_FAILED"
echo "=== SYSTEMCTL STATUS ==="
systemctl status quorvel-core.service --no-pager 2>&1 || true
echo "=== JOURNAL LOGS ==="
run_sudo journalctl -u quorvel-core.service -n 25 --no-pager 2>&1 || journalctl -u quorvel-core.service -n 25 --no-pager 2>&1 || true
exit 1
)SH";
  return s;
}

std::string stop_script() {
  // run_sudo comes from the session's preamble (build_sudo_preamble): as root directly, with
  // passwordless sudo, or with the login password on sudo's standard input.
  //
  // The core's processes are found by their executable (/proc/PID/exe), never by their command
  // line. `sudo pkill -9 -f quorvel-core` matches every command line naming the core: its own
  // sudo (pkill spares only itself), a shell running a command that names it, and any unrelated
  // process whose arguments merely mention the name or the path (an editor on the unit, a
  // `tail` of the core's log). The executable is the one thing only a running core has. That
  // also finds a core started outside the service (the install guide's foreground test run),
  // which stopping the unit leaves running.
  //
  // CORE_SCAN prints the PID of every such process, ending each first when its first argument
  // is "kill". Run by root it sees every process. Run without root (sudo refused) it can read
  // only the user's own executables; a process whose executable it cannot read but whose name
  // is the core's is printed too: it may be a core this user cannot end, and the stop must not
  // report it gone.
  //
  // The service counts as stopped only in the states "inactive" and "failed". The unit has
  // Restart=always: when the login's sudo cannot stop it, the scan (as the login user, who
  // runs the service) still kills its main process, and systemd puts the unit in
  // "activating" (auto-restart) and starts it again after RestartSec. is-active fails for
  // that state as it does for a stopped unit, so its exit status alone would call a core
  // that is back within seconds stopped. Any other state ("activating", "deactivating",
  // "reloading", "active", or no answer from the manager) is a service that is not down.
  // A server without systemctl has no service manager to start the core again, and neither
  // has one where systemctl is installed but systemd does not run (a container, another
  // init: no /run/systemd/system, and systemctl answers nothing). There the scan alone tells
  // whether a core still runs. With systemd running, no answer stays a service not known
  // to be down.
  //
  // The stop marker goes with a stop that took effect. Without the stored password the
  // service commands the install's sudoers drop-in allows still stop the service, but the
  // drop-in lets the login run no `touch`: the marker is then written with the login user's
  // own rights on /opt/quorvel, which the install gave it. A stop that could not stop the
  // service leaves no marker behind.
  //
  // A stored password sudo refuses is said, and the privileged steps then go without it
  // (`sudo -n`): with the password each of them would pay sudo's failed-login delay, together
  // far past the stop's time limit, and the user would read a time-out where the password is
  // wrong; without it the service commands the install let its user run without a password
  // still stop the service, and every other step fails at once.
  return R"SH(if sudo_password_refused; then
    echo "SUDO_PASSWORD_REFUSED"
    run_sudo() { sudo -n "$@"; }
fi
CORE_SCAN='CORE=/opt/quorvel/quorvel-core
find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$CORE" -o -lname "$CORE (deleted)" \) -print 2>/dev/null |
while read -r link; do
    pid=${link#/proc/}
    pid=${pid%/exe}
    if [ "$1" = kill ]; then kill -9 "$pid" 2>/dev/null; fi
    echo "$pid"
done
if [ "$(id -u)" -ne 0 ]; then
    for dir in /proc/[0-9]*; do
        name=
        { read -r name < "$dir/comm"; } 2>/dev/null
        [ "$name" = quorvel-core ] || continue
        readlink "$dir/exe" >/dev/null 2>&1 && continue
        stat=
        { read -r stat < "$dir/stat"; } 2>/dev/null
        case "$stat" in *") Z "*|"") continue ;; esac
        echo "${dir#/proc/}"
    done
fi
exit 0'
core_processes() {
    run_sudo sh -c "$CORE_SCAN" core-scan "$1" 2>/dev/null || sh -c "$CORE_SCAN" core-scan "$1"
}
SERVICE_STOPPED=no
run_sudo systemctl stop quorvel-core.service 2>/dev/null && SERVICE_STOPPED=yes
run_sudo systemctl stop quorvel-core 2>/dev/null && SERVICE_STOPPED=yes
core_processes kill >/dev/null
if ! run_sudo touch /opt/quorvel/.stop_flag 2>/dev/null && [ "$SERVICE_STOPPED" = yes ]; then
    touch /opt/quorvel/.stop_flag 2>/dev/null
fi
run_sudo chmod 644 /opt/quorvel/.stop_flag 2>/dev/null || chmod 644 /opt/quorvel/.stop_flag 2>/dev/null || true
sleep 1
LEFT=$(core_processes | sort -n -u | tr '\n' ' ')
LEFT=${LEFT% }
if [ -n "$LEFT" ]; then
    echo "CORE_PROCESSES_LEFT:$LEFT"
fi
if ! command -v systemctl >/dev/null 2>&1; then
    echo "SERVICE_STATUS:INACTIVE"
    exit 0
fi
STATE=$(systemctl is-active quorvel-core 2>/dev/null)
case "$STATE" in
    inactive|failed) echo "SERVICE_STATUS:INACTIVE" ;;
    "")
        if [ -d /run/systemd/system ]; then
            echo "SERVICE_STATUS:ACTIVE"
        else
            echo "SERVICE_STATUS:INACTIVE"
        fi
        ;;
    *) echo "SERVICE_STATUS:ACTIVE" ;;
esac
)SH";
}

}  // namespace quorvel::remote_provisioner
