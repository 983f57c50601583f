#include "bin/desktop/shell/app_config.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core_client/link.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

void add(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// A setting that may carry a scheme and a path: "https://host/x" -> "host".
std::string host_of(std::string value) {
  if (auto p = value.find("://"); p != std::string::npos) value = value.substr(p + 3);
  if (auto p = value.find('/'); p != std::string::npos) value = value.substr(0, p);
  return value;
}

// A setting that may lack its scheme, as an https address without a trailing "/".
std::string https_address(std::string value) {
  if (value.find("://") == std::string::npos) value = "https://" + value;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::vector<std::string> origins_of(const std::string& scheme) {
  // The bare scheme and the http/https forms of its localhost host.
  return {scheme + "://localhost", "http://" + scheme + ".localhost",
          "https://" + scheme + ".localhost"};
}

}  // namespace

std::string app_origin() { return settings::shell_scheme() + "://localhost"; }

std::string app_page_url(std::string_view page) {
  std::string p(page);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return app_origin() + p;
}

std::string content_security_policy(bool development) {
  const std::string domain = settings::vendor_domain();
  const std::string api_host = "https://" + host_of(settings::cloud_url());
  const std::vector<std::string> site = {"https://" + domain, "https://www." + domain};
  const std::string panel = "https://app." + domain;
  const auto app = origins_of(settings::shell_scheme());
  const auto asset = origins_of("asset");
  const auto ipc = origins_of("ipc");

  std::vector<std::string> default_src = {"'self'"};
  add(default_src, app);
  add(default_src, asset);
  std::vector<std::string> script_src = {"'self'", "'unsafe-inline'"};
  if (development) script_src.push_back("'unsafe-eval'");
  std::vector<std::string> style_src = {"'self'", "'unsafe-inline'", "https://fonts.googleapis.com"};
  std::vector<std::string> font_src = {"'self'", "data:", "https://fonts.gstatic.com"};
  std::vector<std::string> img_src = {"'self'", "data:", "blob:"};
  add(img_src, asset);
  img_src.push_back("https://flagcdn.com");
  add(img_src, site);
  img_src.push_back(api_host);
  std::vector<std::string> media_src = {"'self'", "data:", "blob:"};
  add(media_src, asset);
  add(media_src, site);
  std::vector<std::string> worker_src = {"'self'", "blob:"};
  std::vector<std::string> child_src = {"'self'", "blob:"};
  add(child_src, app);
  std::vector<std::string> frame_src = {"'self'"};
  add(frame_src, app);
  std::vector<std::string> connect_src = {"'self'", "data:", "blob:"};
  add(connect_src, ipc);
  add(connect_src, app);
  if (development)
    add(connect_src, {"http://127.0.0.1:1420", "ws://127.0.0.1:1420", "http://localhost:1420",
                      "ws://localhost:1420"});
  // The core's loopback address, on the port the program starts it on and asks it at.
  const std::string core_port = std::to_string(core_client::default_core_link().port);
  add(connect_src, {"http://127.0.0.1:" + core_port, "ws://127.0.0.1:" + core_port, "http://localhost:" + core_port,
                    "ws://localhost:" + core_port});
  connect_src.push_back(api_host);
  add(connect_src, site);
  connect_src.push_back(panel);
  connect_src.push_back("https://" + host_of(settings::binance_spot_rest_host()));
  connect_src.push_back("https://" + host_of(settings::binance_futures_rest_host()));
  connect_src.push_back("wss://" + host_of(settings::binance_futures_stream_host()));
  connect_src.push_back("wss://" + host_of(settings::binance_spot_stream_host()));
  connect_src.push_back("https://" + host_of(settings::binance_web_url()));
  connect_src.push_back("https://" + host_of(settings::onchain_fear_greed_url()));
  connect_src.push_back("https://" + host_of(settings::onchain_chain_stats_url()));
  connect_src.push_back("https://api.coingecko.com");
  connect_src.push_back("https://" + host_of(settings::onchain_defi_tvl_url()));
  connect_src.push_back("https://" + host_of(settings::onchain_eth_rpc_url_1()));
  connect_src.push_back("https://" + host_of(settings::onchain_eth_rpc_url_2()));
  connect_src.push_back("https://api.ipify.org");
  connect_src.push_back("https://api64.ipify.org");
  connect_src.push_back("https://translate.googleapis.com");

  const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"default-src", default_src}, {"script-src", script_src},   {"style-src", style_src},
      {"font-src", font_src},       {"img-src", img_src},         {"media-src", media_src},
      {"worker-src", worker_src},   {"child-src", child_src},     {"frame-src", frame_src},
      {"connect-src", connect_src}, {"object-src", {"'none'"}},   {"base-uri", {"'self'"}},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name + " " + join(sources);
  }
  return out;
}

std::string page_endpoints_script() {
  const nlohmann::json endpoints = {
      {"cloud", https_address(settings::cloud_url())},
      {"corePort", core_client::default_core_link().port},
      {"futuresRest", "https://" + host_of(settings::binance_futures_rest_host())},
      {"spotRest", "https://" + host_of(settings::binance_spot_rest_host())},
      {"ethRpc", {https_address(settings::onchain_eth_rpc_url_1()), https_address(settings::onchain_eth_rpc_url_2())}},
  };
  // The settings are written as JSON (ASCII only), which the script reads as one literal.
  return "(function () {\n"
         "  'use strict';\n"
         "  if (window.__QUORVEL_ENDPOINTS__) return;\n"
         "  const e = " + endpoints.dump(-1, ' ', true) + ";\n"
         "  Object.freeze(e.ethRpc);\n"
         "  const fixed = function (name, value) {\n"
         "    Object.defineProperty(window, name, { value: value, writable: false, configurable: false });\n"
         "  };\n"
         "  fixed('__QUORVEL_ENDPOINTS__', Object.freeze(e));\n"
         "  fixed('__API_URL__', e.cloud);\n"
         "})();\n";
}

}  // namespace quorvel::desktop
