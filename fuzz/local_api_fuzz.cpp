// libFuzzer target: the core local interface's handling of a request as it arrives, without
// the network. The input is the request's bytes: the head is found and parsed as the
// connection task does (request line, headers, origin, length, query, secret), the route is
// chosen, and every route's reader of bodies and queries runs on the same bytes. A crash, a
// sanitizer report or a broken invariant (an answer frame whose length is wrong, text that is
// not UTF-8 where UTF-8 is promised) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bin/core/local_api/bodies.hpp"
#include "bin/core/local_api/request.hpp"
#include "bin/core/local_api/routes.hpp"
#include "security/text.hpp"

using namespace quorvel::core::local_api;

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_utf8(const char* what, std::string_view text) {
  if (!quorvel::security::is_valid_utf8(text)) broken(what, text);
}

void check_frame(std::string_view status, std::string_view cors, std::string_view body) {
  const std::string frame = frame_answer(status, cors, body);
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const auto head_end = frame.find("\r\n\r\n");
  if (head_end == std::string::npos || frame.find(length) == std::string::npos ||
      frame.compare(head_end + 4, std::string::npos, body) != 0)
    broken("answer frame", frame);
}

void route_inputs(const std::string& request_text, const std::string& path) {
  if (auto body = request_body(request_text)) {
    if (auto parsed = read_json_body(*body)) {
      CommandRequest command = read_command_request(*parsed);
      (void)is_user_mismatch(command.target_user, "U1");
      CredentialsRequest credentials = read_credentials_request(*parsed);
      if (!credentials.api_key.empty()) (void)contains_line_break_or_nul(credentials.api_key);
      StopRequest stop = read_stop_request(*parsed);
      (void)is_user_mismatch(stop.target_user, "U1");
      (void)read_cancel_orders_flag(*parsed);
      (void)read_missing_orders_request(*parsed);
      (void)text_field(*parsed, {"version"});
      check_frame("200 OK", "", error_body(command.cmd));
    }
  }
  if (auto parsed = read_json_body(settings_body(request_text))) (void)text_field(*parsed, {"userCode", "user_code"});
  DeleteOrderQuery del = read_delete_order_query(path);
  if (del.order_id && *del.order_id == 0) broken("order id 0 accepted", path);
  auto symbols = read_refresh_symbols(path);
  (void)debug_list(symbols);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)mentions_websocket_upgrade(bytes.substr(0, kPeekBytes));

  const auto head_end = find_head_end(bytes);
  if (head_end) {
    if (*head_end > bytes.size()) broken("head end past the input", bytes);
    const std::string_view tail = bytes.substr(0, *head_end);
    if (!tail.ends_with("\r\n\r\n") && !tail.ends_with("\n\n")) broken("head end", bytes);
  }
  const std::string head = decode_utf8_lossy(bytes.substr(0, head_end.value_or(bytes.size())));
  check_utf8("decoded head", head);
  const std::string request_text = decode_utf8_lossy(bytes);

  auto line = parse_request_line(head);
  if (!line) return 0;
  if (line->method.empty() || line->path.empty()) broken("empty request word", head);

  auto cors = cors_headers_for_origin(find_header_value(head, "origin"));
  if (cors && !cors->empty() && cors->size() < 4) broken("cors lines", *cors);
  (void)parse_content_length(find_header_value(head, "content-length"));
  if (auto secret = query_secret(line->path)) check_utf8("query secret", *secret);
  for (const auto& [key, value] : query_pairs(line->path)) {
    if (auto decoded = percent_decode(value)) check_utf8("decoded value", *decoded);
    (void)key;
  }
  if (auto auth = find_header_value(head, "authorization")) (void)authorization_token(*auth);
  (void)is_open_request(line->method, line->path);
  (void)stamps_desktop_presence(line->path);

  const Route route = match_route(line->method, line->path);
  if (route_name(route).empty()) broken("route without a name", line->path);
  check_frame("200 OK", cors.value_or(std::string()), request_text.substr(0, 64));
  route_inputs(request_text, line->path);
  return 0;
}
