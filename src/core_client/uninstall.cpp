/*
 * Finds what a user still has open on the futures account before the program is removed, then
 * carries the removal out. The preflight summary gathers positions, orders and core state from one
 * source after another until one of them verifies the lists. The uninstall sequence cancels and
 * closes, stops the local core, stops the remote engine if asked, writes a receipt and hands over
 * to the uninstaller. Both complete one identity in the same order (arguments, saved sign-in,
 * state file, local core, engine status), and steps that need a user code or device id are skipped
 * while it is empty. A failed source or request along the way does not end either run.
 */
#include "core_client/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/orders/market_orders.hpp"
#include "core_client/cloud_calls.hpp"
#include "core_client/normalize.hpp"
#include "ipc_auth/auth_token.hpp"
#include "json/record.hpp"
#include "order_badges/client_order_id.hpp"
#include "platform/core_process.hpp"
#include "platform/folders.hpp"
#include "platform/user_dirs.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_barrier.hpp"
#include "security/text.hpp"
#include "version_updater/version_updater.hpp"

namespace quorvel::core_client {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A leg counts as open only strictly above this: 0.0000005 is left alone, 0.001 is closed.
constexpr double kUninstallOpenQuantity = 0.000001;

// Set when no key pair could be loaded. It does not last if step 10 then finds a list in the
// cloud: kCloudCacheWarning takes its place.
constexpr const char* kNoLocalKeys = "Lokal API anahtarı bulunamadı; merkezi önbellek kontrol ediliyor.";
constexpr const char* kCloudCacheWarning =
    "Canlı Binance bağlantısı kurulamadı; veriler son bulut senkronizasyon kaydından gösteriliyor.";
// The last resort, used when the lists are unverified and no step has left a more exact warning.
constexpr const char* kNotVerified =
    "Binance hesabı canlı olarak doğrulanamadı. Açık emir veya pozisyonunuz varsa kaldırmadan önce kontrol ediniz.";

// The link may come without a clock. Both entry points store the result back in link.clock, so the
// waits here and the calls that are handed the link share one clock.
std::shared_ptr<runtime::Clock> uninstall_clock_of(const CoreLink& link) {
  return link.clock ? link.clock : runtime::system_clock();
}

// Null means "not an object" or "no such key". A key holding JSON null still gives a pointer, so
// callers check the type before reading. The pointer refers into `object` and is valid only while
// that lives unchanged.
const Json* uninstall_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The value at the first of the pointers present, whatever it is.
const Json* first_pointer(const Json& doc, std::initializer_list<const char*> pointers) {
  // The order of the list is the priority. A null at the first pointer still wins over a filled
  // list at the second, because presence is tested and not content.
  for (const char* text : pointers) {
    try {
      const Json::json_pointer pointer(text);
      if (doc.contains(pointer)) return &doc.at(pointer);
    } catch (const Json::exception&) {
      // A step through something that is neither object nor array: not present.
    }
  }
  return nullptr;
}

// The same list may sit directly under "data", in a "miniState" inside it, or in a "miniState" at
// the top. When several are present, the one directly under "data" is taken.
const Json* snapshot_positions(const Json& doc) {
  return first_pointer(doc, {"/data/portfolioHoldings", "/data/miniState/portfolioHoldings",
                             "/miniState/portfolioHoldings"});
}

const Json* snapshot_orders(const Json& doc) {
  return first_pointer(doc, {"/data/openOrders", "/data/orders", "/data/miniState/openOrders",
                             "/miniState/openOrders"});
}

// A snapshot that says it is of a paper account.
bool snapshot_is_paper(const Json& doc) {
  const Json* flag = first_pointer(doc, {"/data/isPaperTrading", "/data/miniState/isPaperTrading",
                                         "/miniState/isPaperTrading"});
  // A missing flag, or one that is not a boolean, reads as not paper.
  return flag && flag->is_boolean() && flag->get<bool>();
}

// The engine status as the uninstall reads it: active, the host type and the answer.
struct EngineStatus {
  // The whole answer is kept next to the parsed fields because callers still take the device id
  // and the version from it.
  bool active = false;
  std::string host_type;
  Json answer;
};

// An empty result means the cloud gave no usable answer, which callers keep apart from an engine
// that answered but is not active. The clock is held by reference, so the caller must keep it
// alive until this has been awaited.
runtime::Task<std::optional<EngineStatus>> engine_status(net::HttpClient client, runtime::Clock& clock,
                                                         std::string user_code, std::chrono::milliseconds limit) {
  CloudCall call;
  call.url = cloud_url("/api/sync", {{"op", "engineStatus"}, {"userCode", user_code}});
  call.limit = limit;
  std::optional<Json> answer = co_await cloud_json(std::move(client), clock, std::move(call));
  if (!answer) co_return std::nullopt;
  EngineStatus out;
  const Json* active = uninstall_member(*answer, "active");
  out.active = active && active->is_boolean() && active->get<bool>();
  const Json* host = uninstall_member(*answer, "hostType");
  // "platform" is read only when "hostType" is absent. A "hostType" that is present but not a
  // string leaves host_type empty.
  if (!host) host = uninstall_member(*answer, "platform");
  if (host && host->is_string()) out.host_type = trimmed(host->get<std::string>());
  // This move has to come last: `active` and `host` point into the answer.
  out.answer = std::move(*answer);
  co_return out;
}

// Steps 8 and 10 of the summary both use this request. What the result is worth, live lists or
// only a cache, is decided by the caller.
runtime::Task<std::optional<Json>> pull_snapshot(net::HttpClient client, runtime::Clock& clock,
                                                 std::string device_id) {
  CloudCall call;
  call.url = cloud_url("/api/sync", {{"op", "pull"}, {"deviceId", device_id}});
  call.device_id = device_id;
  call.limit = 4s;
  co_return co_await cloud_json(std::move(client), clock, std::move(call));
}

// Every load error becomes an empty result and its text is dropped, so callers cannot tell a user
// without keys from a load that failed.
runtime::Task<std::optional<records::BinanceCredentials>> stored_keys(ExchangeAccess access, std::string user_code) {
  Result<records::BinanceCredentials> keys =
      co_await require_user_credentials(std::move(access), std::move(user_code), LoadErrorForm::short_form);
  if (!keys) co_return std::nullopt;
  co_return std::move(*keys);
}

Json order_list_value(const std::vector<records::FuturesOrder>& orders) { return records::futures_orders_to_value(orders); }

// The identity the uninstall acts for, completed from a core's answer (its preflight or its
// status): what the request, the saved sign-in and vds_state.json left empty is the core's.
// The summary and the sequence both take it this way, so the sequence acts on the lists the
// summary showed.
void complete_identity_from_core(UninstallIdentity& id, const Json& answer) {
  if (id.user_code.empty()) id.user_code = trimmed(text_member(answer, "userCode"));
  if (id.device_id.empty()) id.device_id = trimmed(text_member(answer, "deviceId"));
}

}  // namespace

// Places that cannot be resolved stay unset, and the steps that use them skip them. The saved user
// code is a callback, so the sign-in is read when an identity is loaded and not when the places
// are built.
UninstallPlaces default_uninstall_places() {
  UninstallPlaces places;
  if (auto dir = platform::config_home()) places.vds_state_file = *dir / "quorvel" / "vds_state.json";
  places.saved_user_code = []() -> std::optional<std::string> {
    auto token = ipc_auth::load_auth_token();
    // There are two layers to unwrap, the load and the token it may hold. Either one being empty
    // means there is no saved user code.
    if (!token || !*token) return std::nullopt;
    return (*token)->user_code;
  };
  places.program_dir = platform::program_dir();
  places.local_app_data = platform::local_app_data_dir();
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a missing temporary folder ends
  // in the fallback below.
  places.temp_dir = fs::temp_directory_path(ec);
  if (ec) places.temp_dir = "/tmp";
  return places;
}

// Each source fills only what the earlier ones left empty: first the arguments, then the saved
// sign-in (user code only), then the state file. Given " ab1 " and no device id, the user code
// becomes "ab1", the sign-in is not asked, and the file is read for the device id alone. Either
// field may still be empty on return.
UninstallIdentity load_vds_state_file(const std::optional<std::string>& user_code,
                                      const std::optional<std::string>& device_id, const UninstallPlaces& places) {
  UninstallIdentity id;
  id.user_code = trimmed(user_code.value_or(""));
  id.device_id = trimmed(device_id.value_or(""));
  if (id.user_code.empty() && places.saved_user_code) {
    if (auto saved = places.saved_user_code()) id.user_code = trimmed(*saved);
  }
  if ((id.user_code.empty() || id.device_id.empty()) && places.vds_state_file) {
    Result<std::string> text = files::read_all(*places.vds_state_file);
    // A failed read is turned into a failed parse so that one check below covers both. The text
    // "unreadable" is not shown to anyone; a missing or malformed file just leaves the fields
    // empty.
    Result<Json> doc = text ? json::parse_value(*text) : Result<Json>(fail("unreadable"));
    if (doc) {
      if (id.user_code.empty()) id.user_code = trimmed(text_member(*doc, "userCode"));
      if (id.device_id.empty()) id.device_id = trimmed(text_member(*doc, "deviceId"));
    }
  }
  return id;
}

// The program's own folder is tried before the local application data folder, and the first path
// that passes the check is returned. An empty result makes the sequence answer
// "devModeNoUninstaller" instead of handing over.
std::optional<fs::path> find_uninstaller(const UninstallPlaces& places) {
  std::vector<fs::path> candidates;
  const std::string name(kUninstallerName);
  if (places.program_dir) candidates.push_back(*places.program_dir / name);
  if (places.local_app_data) candidates.push_back(*places.local_app_data / "QUORVEL" / name);
  for (const fs::path& path : candidates)
    if (is_trusted_core_program(path)) return path;
  return std::nullopt;
}

// --- the preflight --------------------------------------------------------------------------

runtime::Task<Result<Json>> get_uninstall_preflight_summary(CoreLink link, ExchangeAccess access,
                                                            CorePlaces core_places, UninstallPlaces places,
                                                            std::optional<std::string> user_code_arg,
                                                            std::optional<std::string> device_id_arg) {
  using Out = Result<Json>;
  // The sources are tried in falling order of preference: the local core, the remote engine's
  // snapshot, the exchange, the cloud cache. `verified` stops the search, while `source` and
  // `warning` tell the user where the lists came from and what is doubtful about them.
  auto clock = uninstall_clock_of(link);
  link.clock = clock;
  // 1, 2.
  UninstallIdentity id = load_vds_state_file(user_code_arg, device_id_arg, places);
  auto client = create_http_client();
  // The one failure that makes the summary an error. Later ones end in empty lists or a warning,
  // so the user still gets an answer.
  if (!client) co_return Out(client.take_error());
  // 3.
  auto process_check = [&link, &core_places] { return is_core_process_running(link, core_places); };
  // True when a core process is found, even one that does not answer. An answer below also sets
  // it, so a responsive core counts as active even if the process check missed it.
  bool local_active = co_await runtime::spawn_blocking(process_check);
  bool responsive = false;
  std::string mode;
  bool paper = false;
  bool remote_active = false;
  Json remote_host = nullptr, remote_version = nullptr;
  bool verified = false;
  std::string source = "none";
  std::optional<std::string> warning;
  Json positions = Json::array();
  Json orders = Json::array();

  // Runs for the first answer that parses, from the preflight or the status request. It can change
  // `id`, which is why it must come before the user comparison and before the cloud steps that
  // need a user code or device id.
  auto take_core_identity = [&](const Json& answer) {
    responsive = true;
    local_active = true;
    const Json* m = uninstall_member(answer, "mode");
    mode = m && m->is_string() ? m->get<std::string>() : std::string("local");
    const Json* p = uninstall_member(answer, "isPaperTrading");
    paper = p && p->is_boolean() && p->get<bool>();
    complete_identity_from_core(id, answer);
  };

  // 4. The core's own preflight answer; its lists count only for the core's own user.
  {
    Result<net::HttpResponse> answer =
        co_await send_to_core(link, *client, "GET", "/api/uninstall-preflight", 4s);
    if (answer && answer->ok()) {
      Result<Json> parsed = json::parse_value(answer->body);
      if (parsed) {
        const Json& doc = *parsed;
        take_core_identity(doc);
        // An empty user code has just been filled from this very answer, so the comparison is then
        // with the core's own code. If the caller asked for U1 and the core serves U2, the lists
        // are ignored, though the core is still reported as active and responsive.
        if (same_identity(text_member(doc, "userCode"), id.user_code)) {
          if (const Json* list = uninstall_member(doc, "positions")) positions = normalize_core_position(*list);
          if (const Json* list = uninstall_member(doc, "openOrders")) orders = normalize_core_order(*list);
          const Json* v = uninstall_member(doc, "verified");
          // Lists the core does not vouch for are kept for display but leave `verified` false, so
          // the later sources still run and may replace them.
          if (v && v->is_boolean() && v->get<bool>()) {
            // Paper lists are the paper account's, not the exchange's: named, never verified.
            source = paper ? "local_core_paper" : "local_core";
            verified = !paper;
          }
        }
      }
    }
  }
  // 5.
  if (!responsive) {
    // Reached when the preflight request failed, was refused or did not parse. The status answer
    // supplies identity, mode and the paper flag but no lists, so verification is left to the
    // later steps.
    Result<net::HttpResponse> answer = co_await send_to_core(link, *client, "GET", "/api/status", 1500ms);
    if (answer && answer->ok()) {
      Result<Json> parsed = json::parse_value(answer->body);
      if (parsed) take_core_identity(*parsed);
    }
  }
  // 6. A remote engine of this user.
  if (!id.user_code.empty()) {
    // Asked after the core because the user code may have come from the core's answer. The
    // engine's answer can in turn supply the device id that steps 8 and 10 need.
    std::optional<EngineStatus> engine = co_await engine_status(*client, *clock, id.user_code, 4s);
    if (engine) {
      if (id.device_id.empty()) id.device_id = trimmed(text_member(engine->answer, "deviceId"));
      const std::string& host = engine->host_type;
      // PI and VDS count as remote whatever runs here. Another named host counts only while no
      // local core is active, and an engine without a host type does not count in this summary.
      if (engine->active && (host == "PI" || host == "VDS" || (!local_active && !host.empty()))) {
        remote_active = true;
        remote_host = host;
        const Json* version = uninstall_member(engine->answer, "version");
        remote_version = version && version->is_string() ? *version : Json(nullptr);
      }
    }
  }
  // 8. The remote engine's snapshot: verified only when it holds this account's live lists.
  if (!verified && remote_active && !id.device_id.empty()) {
    std::optional<Json> snapshot = co_await pull_snapshot(*client, *clock, id.device_id);
    if (snapshot) {
      const Json* p = snapshot_positions(*snapshot);
      const Json* o = snapshot_orders(*snapshot);
      if (p) positions = normalize_core_position(*p);
      if (o) orders = normalize_core_order(*o);
      // A paper snapshot may fill the lists but verifies nothing, so step 9 still asks the
      // exchange.
      if ((p || o) && !snapshot_is_paper(*snapshot)) {
        verified = true;
        source = "remote_core_sync";
        warning.reset();
      }
    }
  }
  // 9. The exchange itself, with the user's stored keys.
  bool try_cache = !verified;
  if (!verified && !id.user_code.empty()) {
    std::optional<records::BinanceCredentials> keys = co_await stored_keys(access, id.user_code);
    if (!keys) {
      if (!warning) warning = kNoLocalKeys;
    } else {
      binance::BinanceClient exchange = new_exchange_client(access);
      // The client is new and local to this call, so the keys set on it are not shared with
      // another command.
      binance::set_credentials(exchange, std::move(*keys));
      Result<std::vector<records::FuturesSymbolPosition>> held = co_await binance::get_futures_positions(exchange);
      std::optional<std::string> no_symbol;
      Result<std::vector<records::FuturesOrder>> open = co_await binance::get_futures_orders(exchange, no_symbol);
      // Both reads must succeed before either list is replaced, so the summary does not pair fresh
      // positions with older orders. When both fail, the warning names the positions error.
      if (!held) {
        warning = "Binance API doğrulanamadı (" + held.error() + ")";
      } else if (!open) {
        warning = "Binance emirleri doğrulanamadı (" + open.error() + ")";
      } else {
        positions = normalize_core_position(records::futures_symbol_positions_to_value(*held));
        orders = normalize_core_order(order_list_value(*open));
        verified = true;
        source = "direct_binance";
        warning.reset();
        try_cache = false;
      }
    }
  }
  // 10. The cloud's last snapshot, as a cache only.
  if (try_cache && !id.device_id.empty()) {
    std::optional<Json> snapshot = co_await pull_snapshot(*client, *clock, id.device_id);
    if (snapshot) {
      const Json* p = snapshot_positions(*snapshot);
      const Json* o = snapshot_orders(*snapshot);
      // The cache fills only lists that are still empty. If the core gave 2 positions and no
      // orders, and the cache holds 1 position and 3 orders, the summary shows the core's 2
      // positions and the cache's 3 orders. `verified` stays false.
      if (p && positions.empty()) positions = normalize_core_position(*p);
      if (o && orders.empty()) orders = normalize_core_order(*o);
      if (p || o) {
        source = "cloud_sync_cache";
        // Replaces any earlier warning, the exchange's error text included, because the user must
        // know that stored data was used.
        warning = kCloudCacheWarning;
      }
    }
  }
  // 11, 12.
  if (!verified && !warning) warning = kNotVerified;
  Json out = Json::object();
  out["deviceId"] = id.device_id;
  out["exchangeVerified"] = verified;
  out["isPaperTrading"] = paper;
  out["localCoreActive"] = local_active;
  out["localCoreMode"] = mode;
  out["localCoreResponsive"] = responsive;
  // Each count is taken before its list is moved into the answer; after the move the size would no
  // longer be that of the list.
  out["openOrdersCount"] = orders.size();
  out["openOrders"] = std::move(orders);
  out["positionsCount"] = positions.size();
  out["positions"] = std::move(positions);
  out["remoteHostType"] = remote_host;
  out["remoteServiceActive"] = remote_active;
  out["remoteVersion"] = remote_version;
  out["userCode"] = id.user_code;
  out["verificationSource"] = source;
  out["verificationWarning"] = warning ? Json(*warning) : Json(nullptr);
  co_return out;
}

// --- the sequence -----------------------------------------------------------------------------

namespace {

// Posts the command to the cloud under the engine's device id; nothing is sent to the engine
// directly. Since the answer is dropped, callers learn neither whether it arrived nor whether it
// was carried out. `now` is passed in so that a payload can carry the same time as the command.
runtime::Task<void> queue_remote_command(net::HttpClient client, runtime::Clock& clock, std::string device_id,
                                         std::string cmd, Json payload, std::int64_t now) {
  Json body = Json::object();
  body["cmd"] = std::move(cmd);
  body["payload"] = std::move(payload);
  body["timestamp"] = now;
  CloudCall call;
  call.method = "POST";
  call.url = cloud_url("/api/sync", {{"op", "command"}, {"deviceId", device_id}});
  call.device_id = device_id;
  call.json_body = json_text(body);
  call.limit = 3s;
  Result<net::HttpResponse> answer = co_await send_cloud(std::move(client), clock, std::move(call));
  (void)answer;  // the answer is not read
}

// Outlives the sequence that starts it, so the clock and both hooks are taken by value. With a
// first pause of 250 ms, exit_app runs at about 250 ms and exit_process at about 400 ms, if the
// program is still there. An empty hook is skipped, its pause is not.
runtime::Task<void> delayed_exit(std::chrono::milliseconds first_pause, std::shared_ptr<runtime::Clock> clock,
                                 std::function<void(int)> exit_app, std::function<void(int)> exit_process) {
  co_await clock->sleep_for(first_pause);
  if (exit_app) exit_app(0);
  co_await clock->sleep_for(150ms);
  if (exit_process) exit_process(0);
}

// Whether the core's answer to a cancel or a close settled the user's account on the exchange:
// a 2xx from a core that trades live, whose body says it succeeded. A paper core answers for
// its paper account alone, and a live core answers 200 with "success": false when the
// exchange refused part of it; either way the direct cancel or close still runs.
bool core_settled_account(const Result<net::HttpResponse>& answer, bool core_live) {
  // Each doubt counts as not settled, which costs only an extra direct attempt. From a live core,
  // {"success": true} settles the account, while {"success": true, "paper": true}, a body without
  // "success" or one that does not parse does not.
  if (!core_live || !answer || !answer->ok()) return false;
  Result<Json> body = json::parse_value(answer->body);
  if (!body) return false;
  const Json* success = uninstall_member(*body, "success");
  const Json* paper = uninstall_member(*body, "paper");
  const bool succeeded = success && success->is_boolean() && success->get<bool>();
  const bool of_paper = paper && paper->is_boolean() && paper->get<bool>();
  return succeeded && !of_paper;
}

// What the direct cancel and close did, for the receipt.
struct DirectOutcomes {
  // Empty lists without a read error do not prove that something was done: the core may have
  // settled the account, nothing may have been open, or no keys were found.
  Json orders = Json::array();     // {error, orderId, succeeded, symbol}
  Json positions = Json::array();  // {error, positionSide, quantity, side, succeeded, symbol}
  std::optional<std::string> orders_read_error;
  std::optional<std::string> positions_read_error;
  std::optional<std::string> hedge_mode;  // "hedge", "one_way" or "unknown"; none: not needed
};

// Cancels symbol by symbol but reports order by order. Without keys it returns with nothing
// recorded. `outcomes` belongs to the caller, which must await this before reading it.
runtime::Task<void> cancel_directly(ExchangeAccess access, std::string user_code, DirectOutcomes& outcomes) {
  std::optional<records::BinanceCredentials> keys = co_await stored_keys(access, user_code);
  if (!keys) co_return;
  binance::BinanceClient exchange = new_exchange_client(access);
  binance::set_credentials(exchange, std::move(*keys));
  std::optional<std::string> no_symbol;
  Result<std::vector<records::FuturesOrder>> open = co_await binance::get_futures_orders(exchange, no_symbol);
  if (!open) {
    outcomes.orders_read_error = open.error();
    co_return;
  }
  // The set makes one cancel call per symbol: three orders on two symbols give two calls and three
  // outcomes.
  std::set<std::string> symbols;
  for (const auto& order : *open) symbols.insert(order.symbol);
  for (const std::string& symbol : symbols) {
    Result<Json> cancelled = co_await binance::cancel_all_open_orders(exchange, symbol);
    // One call answers for the whole symbol, so its success or error text is copied to each of
    // that symbol's orders. A failed symbol does not stop the next.
    for (const auto& order : *open) {
      if (order.symbol != symbol) continue;
      Json item = Json::object();
      item["error"] = cancelled ? Json(nullptr) : Json(cancelled.error());
      item["orderId"] = order.orderId;
      item["succeeded"] = cancelled.ok();
      item["symbol"] = symbol;
      outcomes.orders.push_back(std::move(item));
    }
  }
}

// Reads the positions afresh from the exchange, so whatever a core closed before this runs is no
// longer in the list and is not closed twice.
runtime::Task<void> close_directly(ExchangeAccess access, std::string user_code, DirectOutcomes& outcomes) {
  std::optional<records::BinanceCredentials> keys = co_await stored_keys(access, user_code);
  if (!keys) co_return;
  binance::BinanceClient exchange = new_exchange_client(access);
  binance::set_credentials(exchange, std::move(*keys));
  Result<bool> mode = co_await binance::get_futures_position_mode(exchange);
  // An unknown mode is sent as hedge, and said to be unknown.
  const bool hedge = mode ? *mode : true;
  // Set before the positions are read, so the receipt names the mode even when that read fails.
  outcomes.hedge_mode = !mode ? "unknown" : *mode ? "hedge" : "one_way";
  Result<std::vector<records::FuturesSymbolPosition>> held = co_await binance::get_futures_positions(exchange);
  if (!held) {
    outcomes.positions_read_error = held.error();
    co_return;
  }
  for (const auto& position : *held) {
    struct Leg {
      double quantity;
      const char* side;
      const char* position_side;
    };
    // Each record is checked for both directions. With 0.5 long and 0.2 short it leads to two
    // orders: SELL 0.5 for LONG and BUY 0.2 for SHORT.
    const Leg legs[] = {{position.long_qty, "SELL", "LONG"}, {position.short_qty, "BUY", "SHORT"}};
    for (const Leg& leg : legs) {
      // Written as a negated "greater than" so that a NaN quantity is skipped as well.
      if (!(leg.quantity > kUninstallOpenQuantity)) continue;
      std::optional<std::string> position_side;
      // The side is named in hedge mode only. In one-way mode it stays unset, and the receipt
      // shows null for it.
      if (hedge) position_side = std::string(leg.position_side);
      // A close, with the close badge (and an id to read it back by, should its answer be lost).
      std::optional<std::string> client_order_id =
          order_badges::make_client_order_id("quor_close_", exchange.clock().now_ms());
      std::string symbol = position.symbol;
      std::string side = leg.side;
      Result<Json> placed = co_await binance::create_futures_market_order(exchange, symbol, side, leg.quantity,
                                                                          position_side, true, client_order_id);
      // A refused order is recorded and the loop goes on, so one failing symbol does not leave the
      // others open.
      Json item = Json::object();
      item["error"] = placed ? Json(nullptr) : Json(placed.error());
      item["positionSide"] = position_side ? Json(*position_side) : Json(nullptr);
      item["quantity"] = leg.quantity;
      item["side"] = leg.side;
      item["succeeded"] = placed.ok();
      item["symbol"] = position.symbol;
      outcomes.positions.push_back(std::move(item));
    }
  }
}

}  // namespace

runtime::Task<Result<Json>> execute_safe_uninstall(CoreLink link, ExchangeAccess access, CorePlaces core_places,
                                                   UninstallPlaces places, SafeUninstallRequest request,
                                                   SafeUninstallHooks hooks) {
  using Out = Result<Json>;
  // The order of the steps matters: the core must still be running to cancel and close, so it is
  // stopped only after that. The receipt comes after everything it reports, and the program's exit
  // is started last. Failures on the exchange are written down for the receipt and do not end the
  // sequence.
  auto clock = uninstall_clock_of(link);
  link.clock = clock;
  // 1, 2.
  UninstallIdentity id = load_vds_state_file(request.user_code, request.device_id, places);
  auto client = create_http_client();
  // Nothing has been cancelled, closed or stopped yet, so this error leaves everything as it was.
  if (!client) co_return Out(client.take_error());

  // 3. The local core: whose it is, and whether it trades live. What the request and the
  // saved sign-in leave empty is the core's, as in the summary the user confirmed.
  bool core_answered = false;
  bool core_live = false;
  std::string core_user;
  {
    Result<net::HttpResponse> answer = co_await send_to_core(link, *client, "GET", "/api/status", 1500ms);
    if (answer && answer->ok()) {
      // A 2xx is enough to count as answered. If the body does not parse, core_user stays empty
      // and core_live stays false.
      core_answered = true;
      Result<Json> parsed = json::parse_value(answer->body);
      if (parsed) {
        core_user = trimmed(text_member(*parsed, "userCode"));
        complete_identity_from_core(id, *parsed);
        const Json* paper = uninstall_member(*parsed, "isPaperTrading");
        // Live only on an explicit false. With the flag missing, the core's answer to a cancel or
        // close settles nothing and the direct path runs too.
        core_live = paper && paper->is_boolean() && !paper->get<bool>();
      }
    }
  }
  // The user code sent with the shutdown request: the core's own where it gave one, otherwise the
  // identity found above.
  const std::string owner = core_user.empty() ? id.user_code : core_user;
  auto process_check = [&link, &core_places] { return is_core_process_running(link, core_places); };
  bool core_running = core_answered;
  // The process check is needed only for a silent core; one that answered is known to be running.
  if (!core_running) core_running = co_await runtime::spawn_blocking(process_check);
  // With identity U1, a core of U1 is asked to cancel and close, and a core of U2 is left running.
  // A core that answers without a user code is not taken as another user's, so step 9 still asks
  // it to stop.
  const bool core_is_users = core_answered && same_identity(core_user, id.user_code);
  // Another user's core is left as it is.
  const bool core_is_others = core_answered && !core_user.empty() && !same_identity(core_user, id.user_code);

  // 4. A remote engine of this user.
  bool remote_active = false;
  if (!id.user_code.empty()) {
    std::optional<EngineStatus> engine = co_await engine_status(*client, *clock, id.user_code, 3s);
    if (engine) {
      // The device the summary read the engine's lists of.
      if (id.device_id.empty()) id.device_id = trimmed(text_member(engine->answer, "deviceId"));
      const std::string& host = engine->host_type;
      // PI and VDS count whatever runs here; another active engine counts only when no local core
      // is running. This decides whether steps 5 and 6 also queue commands for it.
      remote_active = engine->active && (host == "PI" || host == "VDS" || !core_running);
    }
  }

  DirectOutcomes outcomes;
  bool canceled_by_core = false;
  bool closed_by_core = false;
  // 5. Open orders.
  if (request.cancel_orders) {
    if (core_is_users) {
      Result<net::HttpResponse> answer = co_await send_to_core(link, *client, "POST", "/api/cancel-all-orders", 6s);
      canceled_by_core = core_settled_account(answer, core_live);
    }
    // Skipped once the core has settled the orders; the receipt then has "canceledByCore" true and
    // no outcomes per order.
    if (!canceled_by_core && !id.user_code.empty()) co_await cancel_directly(access, id.user_code, outcomes);
    // The remote engine is told as well, whatever came of the local or direct cancel.
    if (remote_active && !id.device_id.empty()) {
      Json payload = Json::object();
      payload["reason"] = "app_uninstall";
      payload["userCode"] = id.user_code;
      co_await queue_remote_command(*client, *clock, id.device_id, "CANCEL_ALL_ORDERS", std::move(payload),
                                    clock->now_ms());
    }
  }
  // 6. Open positions.
  if (request.close_positions) {
    if (core_is_users) {
      Json body = Json::object();
      body["cancelOrders"] = request.cancel_orders;
      Result<net::HttpResponse> answer =
          co_await send_to_core(link, *client, "POST", "/api/panic-close", 8s, json_text(body));
      // Judged like the cancel: a paper core or a partial failure leaves this false, and the
      // direct close deals with what is still open.
      closed_by_core = core_settled_account(answer, core_live);
    }
    if (!closed_by_core && !id.user_code.empty()) co_await close_directly(access, id.user_code, outcomes);
    if (remote_active && !id.device_id.empty()) {
      Json payload = Json::object();
      payload["cancelOrders"] = request.cancel_orders;
      payload["reason"] = "app_uninstall";
      payload["userCode"] = id.user_code;
      co_await queue_remote_command(*client, *clock, id.device_id, "PANIC_CLOSE_ALL", std::move(payload),
                                    clock->now_ms());
    }
  }
  // 7, 8.
  if (request.cancel_orders || request.close_positions) co_await clock->sleep_for(1200ms);
  if (hooks.close_webapp_windows) hooks.close_webapp_windows();

  // 9. This user's local core: its own shutdown first, then by signal. The receipt says what
  // came of it: "stopped" (it ended by itself), "force_stopped" (ended by signal) or
  // "still_running" (neither ended it: a core not proven this user's is never signalled).
  bool core_stopped = false;
  // These first values stay only when step 9 is skipped. For any other running core the value is
  // overwritten below.
  std::string core_stop = core_running ? "skipped_other_user" : "not_running";
  if (core_running && !core_is_others) {
    // A core that runs but did not answer is sent no shutdown request and goes straight to the
    // signal path.
    if (core_answered) {
      Json body = Json::object();
      body["force"] = true;
      body["reason"] = "app_uninstall";
      body["timestamp"] = clock->now_ms();
      body["userCode"] = owner.empty() ? Json(nullptr) : Json(owner);
      Result<net::HttpResponse> answer =
          co_await send_to_core(link, *client, "POST", "/api/shutdown", 3s, json_text(body));
      (void)answer;
      // Twelve rounds of 500 ms give the core at least 6 s to end by itself. A probe may add up to
      // 400 ms to each round, about 10.8 s in all without the process checks.
      for (int attempt = 0; attempt < 12 && !core_stopped; ++attempt) {
        co_await clock->sleep_for(500ms);
        Result<net::HttpResponse> probe = co_await send_to_core(link, *client, "GET", "/api/status", 400ms);
        // Any HTTP answer, an error status included, means the core is still up. Only once it
        // falls silent is the process looked for, and only its absence counts as stopped.
        if (probe) continue;
        const bool still = co_await runtime::spawn_blocking(process_check);
        core_stopped = !still;
      }
    }
    if (core_stopped) {
      core_stop = "stopped";
    } else {
      // By signal: the process this program started, and the cores proven this user's.
      auto slot = co_await core_child_slot()->lock();
      // The lock is held to the end of this block, so nothing else that takes it can use the slot
      // meanwhile. Moving out of an optional leaves it engaged with a moved-from handle, hence the
      // reset below.
      std::optional<platform::ProcessHandle> child = std::move(*slot);
      slot->reset();
      CoreRequester requester;
      requester.user_code = id.user_code;
      // A blank device id is left unset so that it is not used as an identity to match cores by.
      if (!trimmed(id.device_id).empty()) requester.device_id = id.device_id;
      CoresEnded ended = co_await end_requesters_cores(link, core_places, requester, std::move(child), 0ms);
      co_await clock->sleep_for(500ms);
      const bool still = co_await runtime::spawn_blocking(process_check);
      const bool signalled = !ended.ended.empty() || ended.child_killed;
      // What is seen now outweighs what was sent: a signalled core that is still there is
      // "still_running". If it is gone and nothing was signalled, it ended by itself after the
      // wait, which is "stopped".
      core_stop = still ? "still_running" : signalled ? "force_stopped" : "stopped";
    }
  }

  // 10. The remote engine, when asked.
  if (request.stop_remote_service && !id.device_id.empty()) {
    // One time for the whole step, so the command, its payload and the "lastSeen" pushed below
    // agree. This step depends on the request and a device id, not on the engine having been found
    // active.
    const std::int64_t now = clock->now_ms();
    Json payload = Json::object();
    payload["force"] = true;
    payload["reason"] = "app_uninstall";
    payload["targetPlatform"] = "VDS";
    payload["timestamp"] = now;
    payload["userCode"] = id.user_code;
    co_await queue_remote_command(*client, *clock, id.device_id, "STOP_SERVICE", std::move(payload), now);
    // The offline state is pushed from here without waiting for the engine to act on the command.
    Json offline = Json::object();
    offline["active"] = false;
    offline["botActive"] = false;
    offline["botStatus"] = "PAUSED";
    offline["coreLive"] = false;
    offline["lastSeen"] = now;
    offline["serviceStopped"] = true;
    offline["status"] = "offline";
    CloudCall push;
    push.method = "POST";
    push.url = cloud_url("/api/sync", {{"op", "push"}, {"deviceId", id.device_id}});
    push.device_id = id.device_id;
    push.json_body = json_text(offline);
    push.limit = 3s;
    Result<net::HttpResponse> pushed = co_await send_cloud(*client, *clock, std::move(push));
    (void)pushed;
    // The heartbeat is filed under the user code, so it is left out when there is none.
    if (!id.user_code.empty()) {
      CloudCall beat;
      beat.method = "POST";
      beat.url = cloud_url("/api/sync", {{"op", "heartbeat"},
                                         {"userCode", id.user_code},
                                         {"hostType", "VDS"},
                                         {"status", "STOPPED"},
                                         {"deviceId", id.device_id}});
      beat.device_id = id.device_id;
      beat.limit = 3s;
      Result<net::HttpResponse> sent = co_await send_cloud(*client, *clock, std::move(beat));
      (void)sent;
    }
  }

  // 11. The receipt: what was asked, and per order and position what succeeded and failed.
  const fs::path receipt = places.temp_dir / std::string(kReceiptFileName);
  {
    std::error_code ec;
    // Removes the receipt of an earlier run first, so that if no new one is written an old one is
    // not taken for this run's. A missing file is no error here.
    fs::remove(receipt, ec);
  }
  const bool keep_remote = remote_active && !request.stop_remote_service;
  if (!id.user_code.empty()) {
    Json body = Json::object();
    body["deviceId"] = id.device_id;
    body["userCode"] = id.user_code;
    CloudCall prepare;
    prepare.method = "POST";
    prepare.url = cloud_url("/api/user", {{"op", "prepare-uninstall"}});
    if (!id.device_id.empty()) prepare.device_id = id.device_id;
    prepare.json_body = json_text(body);
    prepare.limit = 5s;
    std::optional<Json> answer = co_await cloud_json(*client, *clock, std::move(prepare));
    const Json* token = answer ? uninstall_member(*answer, "receiptToken") : nullptr;
    // Without a non-blank token no receipt is written, and the uninstall goes on regardless.
    if (token && token->is_string() && !trimmed(token->get<std::string>()).empty()) {
      Json doc = Json::object();
      doc["canceledByCore"] = canceled_by_core;
      // Holds what was asked, not what was achieved. If each cancel was refused, this is still
      // true and the failures stand in "orderOutcomes"; "closedPositions" works the same way.
      doc["canceledOrders"] = request.cancel_orders;
      doc["closedByCore"] = closed_by_core;
      doc["closedPositions"] = request.close_positions;
      doc["deviceId"] = id.device_id;
      doc["hedgeMode"] = outcomes.hedge_mode ? Json(*outcomes.hedge_mode) : Json(nullptr);
      doc["keepRemoteActive"] = keep_remote;
      doc["localCoreStop"] = core_stop;
      doc["orderOutcomes"] = outcomes.orders;
      doc["ordersReadError"] = outcomes.orders_read_error ? Json(*outcomes.orders_read_error) : Json(nullptr);
      doc["platform"] = "linux";
      doc["positionOutcomes"] = outcomes.positions;
      doc["positionsReadError"] =
          outcomes.positions_read_error ? Json(*outcomes.positions_read_error) : Json(nullptr);
      doc["receiptToken"] = *token;
      // True when a stop was asked for and an engine had been found active. Whether it really
      // stopped is not known here.
      doc["stoppedRemote"] = request.stop_remote_service && remote_active;
      doc["userCode"] = id.user_code;
      doc["version"] = std::string(version_updater::kOwnVersion);
      const std::string text = json_text(doc);
      // It carries the receipt token, the user code and the device id, and the temporary
      // folder is shared by every user of the machine: the file is created readable by this
      // user alone. The folder itself is the system's and stays as it is.
      auto write = [&receipt, &text] { return files::write_atomic(receipt, text, files::Mode::secret_file); };
      Status written = co_await runtime::spawn_blocking(write);
      // A failed write is logged only; by now the orders, positions and core have been dealt with
      // and the hand-over should still happen.
      if (!written) log::warn(kLogTarget, "Uninstall receipt not written: {}", log::escape_for_log(written.error()));
    }
  }

  // 12, 13.
  if (hooks.unregister_restart) hooks.unregister_restart();
  {
    // Step 9 empties the slot only on its signal path. This covers the others: no core running,
    // another user's core, or one that stopped when asked.
    auto slot = co_await core_child_slot()->lock();
    slot->reset();  // let go of the handle; the process is not ended here
  }

  // 14. Hand over.
  runtime::Executor executor = hooks.executor;
  // Without an executor from the hooks, the exit runs on the one this coroutine runs on.
  if (!executor) executor = co_await boost::asio::this_coro::executor;
  // Captures by reference are enough because delayed_exit copies its arguments into its own frame
  // during the call, before this coroutine returns.
  auto start_delayed_exit = [&](std::chrono::milliseconds first_pause) {
    // The program's stop begins with the hand-over: nothing else starts before the exit.
    runtime::spawn_stop(executor, delayed_exit(first_pause, clock, hooks.exit_app, hooks.exit_process),
                        "uninstall exit");
  };
  // Here the uninstaller is already waiting for the result, so none is started: control goes back
  // through handed_back and the program exits shortly after.
  if (request.from_nsis_preflight) {
    if (hooks.handed_back) hooks.handed_back();
    start_delayed_exit(150ms);
    Json out = Json::object();
    out["handedOff"] = true;
    out["mode"] = "nsis_preflight_return";
    co_return out;
  }
  std::optional<fs::path> uninstaller = find_uninstaller(places);
  // With no uninstaller to read it, the receipt is taken away again. No exit is started, so the
  // program keeps running, though the steps above are not undone.
  if (!uninstaller) {
    std::error_code ec;
    fs::remove(receipt, ec);
    Json out = Json::object();
    out["devModeNoUninstaller"] = true;
    out["handedOff"] = false;
    co_return out;
  }
  platform::DetachedStart start;
  start.program = *uninstaller;
  start.args = {"/PREFLIGHT_DONE", "/CLEAN_ALL"};
  start.cwd = uninstaller->parent_path();
  Result<platform::ProcessHandle> started = platform::start_detached(start);
  // The exit has not been scheduled yet, so the program stays open and can show this error.
  if (!started) {
    co_return Out(fail(fmt::format("Failed to start uninstaller {}: {}", uninstaller->string(), started.error())));
  }
  started->close();
  // Started only once the uninstaller runs. The pause leaves time for the answer below to reach
  // the caller before the program goes.
  start_delayed_exit(250ms);
  Json out = Json::object();
  out["handedOff"] = true;
  out["uninstallerPath"] = uninstaller->string();
  co_return out;
}

}  // namespace quorvel::core_client
