#pragma once
// The program's built-in application configuration: identity, the one declared window and
// the content-security policy of the embedded pages.

#include <string>
#include <string_view>

#include "bin/desktop/first_run/first_run.hpp"  // kAppIdentifier

namespace quorvel::desktop {

inline constexpr std::string_view kProductName = "QUORVEL";
inline constexpr std::string_view kAppVersion = "12.1.4";
inline constexpr std::string_view kAppDescription = "Binance Grid Bot Trading Platform";
inline constexpr std::string_view kMainTitle = "QUORVEL - Binance Grid Bot Trading Platform";

struct WindowSettings {
  std::string_view label = "main";
  std::string_view page = "launcher.html";
  std::string_view title = kMainTitle;
  double width = 435;
  double height = 860;
  double min_width = 100;
  double min_height = 100;
  bool resizable = true;
  bool closable = false;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool zoom_hotkeys = false;
};

inline constexpr WindowSettings kMainWindowSettings{};

// The policy of the release build, or of a development build (eval allowed, the
// development server reachable). One line: "name sources; name sources; ...".
std::string content_security_policy(bool development);

// The origin of the embedded pages: "<scheme>://localhost".
std::string app_origin();
// The address of a page of the embedded interface ("launcher.html" -> origin + "/launcher.html").
std::string app_page_url(std::string_view page);

// The addresses the pages call on their own (the cloud, the core's loopback port, the
// exchange's public REST hosts, the Ethereum JSON-RPC endpoints), from the same settings the
// policy above admits: a script run at the start of every document, before the page's own,
// sets the page global `__API_URL__` (the cloud base address) and a frozen
// `__QUORVEL_ENDPOINTS__` {cloud, corePort, futuresRest, spotRest, ethRpc: [..]}.
std::string page_endpoints_script();

}  // namespace quorvel::desktop
