#pragma once
// Settings of the programs that have a built-in default but may differ per installation or
// per test run: host names, the vendor domain, key-derivation texts, the CA bundle.
//
// Each setting is one line of QUORVEL_SETTINGS below: its function name, the environment
// variable that overrides it, its built-in default and what it is. A variable set to a text
// that is not empty after trimming wins over the default; the value is returned trimmed.
// Defaults may name "{vendor_domain}", which stands for the vendor_domain() setting, so
// moving the vendor domain moves every address derived from it.
//
// Values are read from the environment on every call (no cache), so a test can set a
// variable and see it at once. Certificate checks are never switched off: the CA bundle
// setting only chooses which roots are trusted.
//
// | function               | variable                        | default                          |
// |------------------------|---------------------------------|----------------------------------|
// | vendor_domain          | QUORVEL_VENDOR_DOMAIN           | quorvel.com                      |
// | cloud_url              | QUORVEL_CLOUD_URL               | https://api.{vendor_domain}      |
// | ca_bundle              | QUORVEL_CA_BUNDLE               | (empty: the system's roots)      |
// | dpapi_entropy          | QUORVEL_DPAPI_ENTROPY           | QUORVEL_HOMEY_WINCR_SHUFFLE_W7   |
// | e2ee_key_suffix        | QUORVEL_E2EE_KEY_SUFFIX         | :vault_tnl_k7                    |
// | legacy_token_key       | QUORVEL_LEGACY_TOKEN_KEY        | QUORVEL_LOGN_PASSE_VAULTED_PIN_R9_1987 |
// | legacy_credentials_key | QUORVEL_LEGACY_CREDENTIALS_KEY  | quorvel_hidden_pin_7391          |
// | shell_scheme           | QUORVEL_SHELL_SCHEME            | quorvel                          |
// | shell_local_host       | QUORVEL_SHELL_LOCAL_HOST        | quorvel.localhost                |
// | secret_service_label   | QUORVEL_SECRET_SERVICE_LABEL    | Quorvel local sealing key        |
// | secret_service         | QUORVEL_SECRET_SERVICE          | on ("off": never use it)         |
// | binance_futures_rest_host   | QUORVEL_BINANCE_FUTURES_REST_HOST   | fapi.binance.com        |
// | binance_spot_rest_host      | QUORVEL_BINANCE_SPOT_REST_HOST      | api.binance.com         |
// | binance_futures_stream_host | QUORVEL_BINANCE_FUTURES_STREAM_HOST | fstream.binance.com     |
// | binance_spot_stream_host    | QUORVEL_BINANCE_SPOT_STREAM_HOST    | stream.binance.com:9443 |
// | binance_spot_ws_api_host    | QUORVEL_BINANCE_SPOT_WS_API_HOST    | ws-api.binance.com:443  |
// | binance_web_url             | QUORVEL_BINANCE_WEB_URL             | www.binance.com         |
// | ip_alert_phone_number       | QUORVEL_IP_ALERT_PHONE_NUMBER       | (empty: no recipient)   |
// | local_api_max_connections   | QUORVEL_LOCAL_API_MAX_CONNECTIONS   | 64                      |
// | server_env_file             | QUORVEL_SERVER_ENV_FILE             | /opt/quorvel/.env       |
// | onchain_fear_greed_url      | QUORVEL_ONCHAIN_FEAR_GREED_URL      | https://api.alternative.me |
// | onchain_chain_stats_url     | QUORVEL_ONCHAIN_CHAIN_STATS_URL     | https://api.blockchain.info |
// | onchain_defi_tvl_url        | QUORVEL_ONCHAIN_DEFI_TVL_URL        | https://api.llama.fi    |
// | onchain_eth_rpc_url_1..3    | QUORVEL_ONCHAIN_ETH_RPC_URL_1..3    | cloudflare-eth.com, eth.llamarpc.com, rpc.ankr.com/eth |
// | public_ip_echo_url_1        | QUORVEL_PUBLIC_IP_ECHO_URL_1        | https://api.ipify.org   |
// | public_ip_echo_url_2        | QUORVEL_PUBLIC_IP_ECHO_URL_2        | https://ipv4.icanhazip.com |
// | public_ip_trace_url         | QUORVEL_PUBLIC_IP_TRACE_URL         | https://1.1.1.1         |
// | connectivity_probe_url      | QUORVEL_CONNECTIVITY_PROBE_URL      | https://www.google.com  |
// | update_public_key           | QUORVEL_UPDATE_PUBLIC_KEY           | (the release key, base64) |
// | update_signing_domain       | QUORVEL_UPDATE_SIGNING_DOMAIN       | QUORVEL-RELEASE-V1      |
// | update_trusted_hosts        | QUORVEL_UPDATE_TRUSTED_HOSTS        | {vendor_domain}, www. and api. under it, github.com, objects. and release-assets.githubusercontent.com |
// | update_api_url              | QUORVEL_UPDATE_API_URL              | https://api.{vendor_domain} |
// | update_site_url             | QUORVEL_UPDATE_SITE_URL             | https://www.{vendor_domain} |
// | mobile_webapp_host          | QUORVEL_MOBILE_WEBAPP_HOST          | m.{vendor_domain}       |
// | tray_backend                | QUORVEL_TRAY_BACKEND                | auto (or headless)      |
// | tray_dump_file              | QUORVEL_TRAY_DUMP_FILE              | (empty: no dump)        |
// | autonomous_warmup_seconds   | QUORVEL_AUTONOMOUS_WARMUP_SECONDS   | 300                     |
// | core_port                   | QUORVEL_PORT                        | 8765                    |
// | translate_service_url       | QUORVEL_TRANSLATE_SERVICE_URL       | https://translate.googleapis.com |
// | speech_service_url          | QUORVEL_SPEECH_SERVICE_URL          | https://translate.google.com |
// | coin_data_url               | QUORVEL_COIN_DATA_URL               | https://api.coingecko.com |
// | url_opener                  | QUORVEL_URL_OPENER                  | /usr/bin/xdg-open       |
// | machine_id_file             | QUORVEL_MACHINE_ID_FILE             | (empty: the system's machine id) |

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::settings {

// X(function, environment variable, built-in default, description)
// To add a setting, add one line here.
#define QUORVEL_SETTINGS(X)                                                                     \
  X(vendor_domain, "QUORVEL_VENDOR_DOMAIN", "quorvel.com",                                      \
    "the vendor's bare web domain; the cloud hosts and the web-site origins derive from it")    \
  X(cloud_url, "QUORVEL_CLOUD_URL", "https://api.{vendor_domain}",                              \
    "default base address of the vendor's cloud service (API_URL still overrides at run time)") \
  X(ca_bundle, "QUORVEL_CA_BUNDLE", "",                                                         \
    "PEM file of trusted root certificates for HTTPS; empty uses the system's roots")           \
  X(dpapi_entropy, "QUORVEL_DPAPI_ENTROPY", "QUORVEL_HOMEY_WINCR_SHUFFLE_W7",                   \
    "entropy text bound into DPAPI_V2 sealed secrets")                                          \
  X(e2ee_key_suffix, "QUORVEL_E2EE_KEY_SUFFIX", ":vault_tnl_k7",                                \
    "text appended to the device secret when deriving the end-to-end credential key")           \
  X(legacy_token_key, "QUORVEL_LEGACY_TOKEN_KEY", "QUORVEL_LOGN_PASSE_VAULTED_PIN_R9_1987",     \
    "key text of the legacy auth_token.enc form; used only to read old files")                  \
  X(legacy_credentials_key, "QUORVEL_LEGACY_CREDENTIALS_KEY", "quorvel_hidden_pin_7391",        \
    "key text of the legacy credential file form; used only to read old files")                 \
  X(shell_scheme, "QUORVEL_SHELL_SCHEME", "quorvel",                                            \
    "custom URI scheme under which the desktop program's web view shows its interface")         \
  X(shell_local_host, "QUORVEL_SHELL_LOCAL_HOST", "quorvel.localhost",                          \
    "local host name of the desktop program's web view (http and https origins)")               \
  X(secret_service_label, "QUORVEL_SECRET_SERVICE_LABEL", "Quorvel local sealing key",          \
    "label of the per-user sealing key kept in the desktop's Secret Service")                   \
  X(secret_service, "QUORVEL_SECRET_SERVICE", "on",                                             \
    "\"off\" keeps the user-bound seal away from the desktop's Secret Service (MK_V2 only)")       \
  X(binance_futures_rest_host, "QUORVEL_BINANCE_FUTURES_REST_HOST", "fapi.binance.com",         \
    "host (and optional :port) of the exchange's USD-M futures REST interface")                 \
  X(binance_spot_rest_host, "QUORVEL_BINANCE_SPOT_REST_HOST", "api.binance.com",                \
    "host (and optional :port) of the exchange's spot and wallet REST interface")               \
  X(binance_futures_stream_host, "QUORVEL_BINANCE_FUTURES_STREAM_HOST", "fstream.binance.com",  \
    "host (and optional :port) of the exchange's futures WebSocket streams")                    \
  X(binance_spot_stream_host, "QUORVEL_BINANCE_SPOT_STREAM_HOST", "stream.binance.com:9443",    \
    "host and port of the exchange's spot WebSocket streams")                                   \
  X(binance_spot_ws_api_host, "QUORVEL_BINANCE_SPOT_WS_API_HOST", "ws-api.binance.com:443",    \
    "host and port of the exchange's spot WebSocket API (the spot account stream's subscription)") \
  X(binance_web_url, "QUORVEL_BINANCE_WEB_URL", "www.binance.com",                              \
    "the exchange's web address shown to the user (API key management hints)")                 \
  X(ip_alert_phone_number, "QUORVEL_IP_ALERT_PHONE_NUMBER", "",                                 \
    "recipient number of the IP-restriction message alert; empty: no recipient")               \
  X(local_api_max_connections, "QUORVEL_LOCAL_API_MAX_CONNECTIONS", "64",                       \
    "connections the core's local interface serves at once; further ones are closed unanswered") \
  X(server_env_file, "QUORVEL_SERVER_ENV_FILE", "/opt/quorvel/.env",                             \
    "environment file of a core run as a server service; the credential commands rewrite it")   \
  X(onchain_fear_greed_url, "QUORVEL_ONCHAIN_FEAR_GREED_URL", "https://api.alternative.me",      \
    "base address of the Fear & Greed index service (/fng/) read by the on-chain analyzer")      \
  X(onchain_chain_stats_url, "QUORVEL_ONCHAIN_CHAIN_STATS_URL", "https://api.blockchain.info",    \
    "base address of the blockchain statistics service (/stats) read by the on-chain analyzer") \
  X(onchain_defi_tvl_url, "QUORVEL_ONCHAIN_DEFI_TVL_URL", "https://api.llama.fi",                \
    "base address of the DeFi total-value-locked service (/charts) read by the on-chain analyzer") \
  X(onchain_eth_rpc_url_1, "QUORVEL_ONCHAIN_ETH_RPC_URL_1", "https://cloudflare-eth.com",        \
    "first Ethereum JSON-RPC endpoint asked for the gas price")                                 \
  X(onchain_eth_rpc_url_2, "QUORVEL_ONCHAIN_ETH_RPC_URL_2", "https://eth.llamarpc.com",          \
    "second Ethereum JSON-RPC endpoint asked for the gas price")                                \
  X(onchain_eth_rpc_url_3, "QUORVEL_ONCHAIN_ETH_RPC_URL_3", "https://rpc.ankr.com/eth",          \
    "third Ethereum JSON-RPC endpoint asked for the gas price")                                \
  X(public_ip_echo_url_1, "QUORVEL_PUBLIC_IP_ECHO_URL_1", "https://api.ipify.org",              \
    "plain-text IP echo service raced for the machine's public address")                        \
  X(public_ip_echo_url_2, "QUORVEL_PUBLIC_IP_ECHO_URL_2", "https://ipv4.icanhazip.com",         \
    "second plain-text IPv4 echo service raced for the machine's public address")               \
  X(public_ip_trace_url, "QUORVEL_PUBLIC_IP_TRACE_URL", "https://1.1.1.1",                      \
    "base address (by IP) of a CDN whose /cdn-cgi/trace page names the caller's address")   \
  X(connectivity_probe_url, "QUORVEL_CONNECTIVITY_PROBE_URL", "https://www.google.com",         \
    "address (https) of a large public web site whose root the connection test asks last")     \
  X(update_public_key, "QUORVEL_UPDATE_PUBLIC_KEY", "ub68/3G/x48Toa9IL4WR9dsemtx+61LazKHP9xk6QIg=", \
    "Ed25519 public key (standard base64 of 32 bytes) that release update packages are signed with") \
  X(update_signing_domain, "QUORVEL_UPDATE_SIGNING_DOMAIN", "QUORVEL-RELEASE-V1",                \
    "first line of every signed update message, so a release signature means nothing else")   \
  X(update_trusted_hosts, "QUORVEL_UPDATE_TRUSTED_HOSTS",                                        \
    "{vendor_domain},www.{vendor_domain},api.{vendor_domain},github.com,"                       \
    "objects.githubusercontent.com,release-assets.githubusercontent.com",                       \
    "comma-separated host names that update packages may be probed and downloaded from (https)") \
  X(update_api_url, "QUORVEL_UPDATE_API_URL", "https://api.{vendor_domain}",                      \
    "the vendor's fixed API host (https) whose /downloads/ folder the updater probes second")   \
  X(update_site_url, "QUORVEL_UPDATE_SITE_URL", "https://www.{vendor_domain}",                    \
    "the vendor's web site (https): third download folder, version file, home page, manual download; its host is named in the tray's update texts")   \
  X(mobile_webapp_host, "QUORVEL_MOBILE_WEBAPP_HOST", "m.{vendor_domain}",                       \
    "host of the vendor's mobile web app (the mobile control panel) that the tray opens")       \
  X(tray_backend, "QUORVEL_TRAY_BACKEND", "auto",                                                \
    "the core's tray: auto (a desktop indicator when a desktop session runs), headless")        \
  X(tray_dump_file, "QUORVEL_TRAY_DUMP_FILE", "",                                                \
    "file the core's tray writes what it shows (tooltip, menu, balloons) to; empty: none")      \
  X(autonomous_warmup_seconds, "QUORVEL_AUTONOMOUS_WARMUP_SECONDS", "300",                       \
    "seconds after the core's start before the stop-loss shield and the profit harvest may act "  \
    "and the harvest takes its first baseline (1 to 3600)")                                    \
  X(core_port, "QUORVEL_PORT", "8765",                                                           \
    "loopback port of the local core's interface: the core binds it, the desktop program "       \
    "reaches and starts its core there")                                                        \
  X(translate_service_url, "QUORVEL_TRANSLATE_SERVICE_URL", "https://translate.googleapis.com",  \
    "base address (https) of the public translation service (/translate_a/single) the in-app "  \
    "reader and the interface's page fetches use")                                             \
  X(speech_service_url, "QUORVEL_SPEECH_SERVICE_URL", "https://translate.google.com",            \
    "base address (https) of the public speech service (/translate_tts) the in-app reader uses") \
  X(coin_data_url, "QUORVEL_COIN_DATA_URL", "https://api.coingecko.com",                          \
    "base address of the public coin data service the interface may fetch from")               \
  X(url_opener, "QUORVEL_URL_OPENER", "/usr/bin/xdg-open",                                       \
    "absolute path of the desktop's opener of addresses (started with the address as its one argument)") \
  X(machine_id_file, "QUORVEL_MACHINE_ID_FILE", "",                                              \
    "file holding the machine GUID the machine identity is made from; empty: /etc/machine-id, "  \
    "else /var/lib/dbus/machine-id")

#define QUORVEL_SETTING_DECLARE(name, env, def, what) std::string name();
QUORVEL_SETTINGS(QUORVEL_SETTING_DECLARE)
#undef QUORVEL_SETTING_DECLARE

// One setting as documented, with the value in force now (for diagnostics and --help).
struct SettingInfo {
  std::string_view name;
  std::string_view env;
  std::string_view default_value;
  std::string_view description;
  std::string value;
  bool overridden = false;
};

std::vector<SettingInfo> list_settings();

}  // namespace quorvel::settings
