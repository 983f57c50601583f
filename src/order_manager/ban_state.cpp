#include "order_manager/ban_state.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "json/document.hpp"
#include "binance/transport/rate_gate.hpp"

namespace quorvel::order_manager {
namespace {

using nlohmann::json;
namespace json_doc = ::quorvel::json;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string text_field(const json& order, const char* key) {
  auto it = order.find(key);
  if (it == order.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A decimal number held as text; 0 when it is not one (or not finite).
double decimal_field(const json& order, const char* key) {
  auto it = order.find(key);
  if (it == order.end() || !it->is_string()) return 0;
  const std::string& text = it->get_ref<const std::string&>();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

class BanView final : public binance::OrderManager {
 public:
  explicit BanView(const order_manager::OrderManager& m) : ban_(m.ban_until), cooldown_(m.post_ban_cooldown_until) {}
  runtime::Task<std::optional<std::int64_t>> ban_until_ms() override { co_return binance::stored_ban_end(*ban_); }
  runtime::Task<std::optional<std::int64_t>> cooldown_until_ms() override { co_return cooldown_->get(); }

 private:
  std::shared_ptr<binance::ExchangeShared> ban_;
  Member<std::optional<std::int64_t>> cooldown_;
};

}  // namespace

std::string ban_date_text(std::int64_t ms) {
  using namespace std::chrono;
  const std::int64_t seconds = floor_div(ms, 1000);
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t in_day = seconds - days * 86'400;
  // std::chrono's calendar covers the years -32767 to 32767.
  constexpr std::int64_t kDayLimit = 11'000'000;
  if (days < -kDayLimit || days > kDayLimit) return "Invalid date";
  const year_month_day date{sys_days{std::chrono::days{days}}};
  if (!date.ok()) return "Invalid date";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3600,
                     (in_day / 60) % 60, in_day % 60);
}

std::string plain_decimal(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

void record_ban_until(const OrderManager& manager, std::int64_t until) {
  const std::int64_t now = manager.clock->now_ms();
  // A ban at least as long still runs: nothing to tell.
  const std::optional<std::int64_t> stored = binance::record_exchange_ban_end(*manager.ban_until, until, now);
  if (!stored) return;
  const std::int64_t end = *stored;
  json payload = json::object();
  payload["bannedUntil"] = end;
  payload["timestamp"] = now;
  payload["remainingMs"] = end > now ? json(end - now) : json(nullptr);
  send_event(manager, "ban-detected", payload);
  log::warn(kLogTarget, "🚫 Ban synced from BinanceClient: {} ({})", end, ban_date_text(end));
}

bool is_ban_active(const OrderManager& manager) {
  const std::int64_t now = manager.clock->now_ms();
  const std::optional<std::int64_t> end = ban_end(manager);
  if (!end) return false;
  if (*end > now) return true;
  if (binance::clear_passed_ban(*manager.ban_until, now)) log::info(kLogTarget, "✅ Ban süresi doldu, temizlendi");
  return false;
}

runtime::Task<void> set_backend_ban_until(SharedOrderManager shared, binance::BinanceClient client,
                                          std::optional<std::int64_t> until) {
  if (!until) {
    {
      auto outer = co_await shared->lock();
      log::info(kLogTarget, "✅ Backend ban timestamp temizlendi");
    }
    // The page takes back its own end; one the exchange stated stays until it ends.
    binance::clear_client_ban(client);
    co_return;
  }

  const std::int64_t end = binance::normalize_ban_end_ms(*until);
  bool longer_kept = false;
  {
    auto outer = co_await shared->lock();
    const OrderManager& manager = *outer;
    const std::int64_t now = manager.clock->now_ms();
    const std::optional<std::int64_t> stored = ban_end(manager);
    longer_kept = stored && *stored >= end;
    if (longer_kept) {
      log::info(kLogTarget, "⏭️ Ban timestamp güncelleme atlandı - mevcut ban daha uzun veya aynı");
    }
    // One state: the page's end is stored where the gate reads it.
    if (!binance::set_global_ban(client, end)) co_return;
    if (!longer_kept) {
      log::warn(kLogTarget, "🚫 Ban timestamp kaydedildi: {} ({})", end, ban_date_text(end));
      binance::AppHandlePtr handle = manager.app_handle->get();
      if (handle) {
        json payload = json::object();
        payload["bannedUntil"] = end;
        payload["timestamp"] = now / 1000;
        if (handle->emit("ban-detected", payload)) log::info(kLogTarget, "✅ Ban durumu frontend'e bildirildi");
      }
    }
  }
  log::info(kAppLogTarget, "✅ Backend ban timestamp kaydedildi: {} ({})", end, ban_date_text(end));
}

runtime::Task<void> sync_ban_from_binance(SharedOrderManager shared, std::int64_t until) {
  auto outer = co_await shared->lock();
  record_ban_until(*outer, until);
}

runtime::Task<void> listen_backend_order_filled(SharedOrderManager shared, std::string payload) {
  Result<json> parsed = json_doc::parse_document(payload);
  if (!parsed) {
    log::warn(kAppLogTarget, "⚠️ Failed to parse backend-order-filled payload");
    co_return;
  }
  const json order = std::move(*parsed);
  auto outer = co_await shared->lock();
  const OrderManager& manager = *outer;
  if (!order.is_object() || text_field(order, "X") != "FILLED") co_return;
  const std::string symbol = text_field(order, "s");
  const std::string side = text_field(order, "S");
  const double price = decimal_field(order, "L");
  const double quantity = decimal_field(order, "z");
  if (symbol.empty() || side.empty() || !(quantity > 0) || !(price > 0)) {
    log::warn(kLogTarget, "⚠️ Invalid filled order data, skipping");
    co_return;
  }
  log::info(kLogTarget, "✅ FILLED ORDER tespit edildi: {} {} @ {} (qty: {})", log::escape_for_log(symbol),
            log::escape_for_log(side), plain_decimal(price), plain_decimal(quantity));
  json notice = json::object();
  notice["level"] = "info";
  notice["message"] = "FILLED: " + symbol + " " + side + " @ " + plain_decimal(price);
  send_event(manager, "order-flow-log", notice);
  log::info(kLogTarget, "ℹ️ Backend order handling devre dışı - Frontend kuyruk sistemi aktif");
}

binance::OrderManagerPtr ban_view(const OrderManager& manager) { return std::make_shared<BanView>(manager); }

}  // namespace quorvel::order_manager
