#include "binance/orders/order_errors.hpp"

#include <fmt/format.h>

namespace quorvel::binance {
namespace {

bool contains(std::string_view body, std::string_view marker) {
  return body.find(marker) != std::string_view::npos;
}

}  // namespace

std::string map_order_error(std::string_view symbol, std::string_view status, std::string_view body) {
  if (contains(body, "-1111") || contains(body, "Precision is over the maximum")) {
    return fmt::format(
        "Precision hatası: Fiyat veya miktar değeri, {} asset'i için belirlenen maksimum hassasiyet "
        "sınırını aşıyor. Lütfen değerleri daha az ondalık basamakla girin.",
        symbol);
  }
  if (contains(body, "-4164") || contains(body, "Order's notional must be no smaller than 5")) {
    return "Notional hatası: Emir nominal değeri çok küçük. Minimum $5 gereklidir. Miktar otomatik "
           "olarak düzeltildi, tekrar deneyin.";
  }
  if (contains(body, "position side") || contains(body, "Position side")) {
    return fmt::format(
        "Position side hatası: {}. Bu hata genellikle Binance hesabınızın position mode ayarları ile "
        "emir parametrelerinin uyumsuzluğundan kaynaklanır. Lütfen Binance hesabınızda position mode "
        "ayarlarını kontrol edin.",
        body);
  }
  if (contains(body, "-2027") || contains(body, "Exceeded the maximum allowable position")) {
    // All four languages at once, one per line.
    return fmt::format(
        "TR: Kaldıraç / Maks Pozisyon Hatası (-2027): Binance hesabınızdaki mevcut kaldıraç oranında "
        "{0} için maksimum pozisyon sınırı aşılıyor. Lütfen Binance üzerinden kaldıraç oranını düşürün "
        "(ör. 10x veya 20x) veya miktar azaltın.\n"
        "EN: Leverage / Max Position Limit Error (-2027): Maximum position limit for {0} is exceeded "
        "at your current Binance leverage. Please lower leverage on Binance (e.g. 10x or 20x) or "
        "reduce quantity.\n"
        "RU: Ошибка плеча / макс. позиции (-2027): Превышен лимит позиции для {0} при текущем плече "
        "Binance. Пожалуйста, уменьшите плечо на Binance (напр., 10x или 20x) или уменьшите "
        "количество.\n"
        "ZN: 杠杆/最大持仓限制错误 (-2027)：您当前的币安杠杆已超过 {0} "
        "的最大持仓限制。请降低币安上的杠杆（例如 10x 或 20x）或减少数量。",
        symbol);
  }
  if (contains(body, "Quantitative Rules") || contains(body, "only reduceOnly order is allowed")) {
    return "TR: Binance Kantitatif Kural İhlali (-2010): Aşırı emir gönderme/iptal oranı (OTR) "
           "nedeniyle Binance hesabınız geçici olarak sınırlandırıldı. Yalnızca pozisyon kapatma "
           "(reduceOnly/CLOSE) emirlerine izin verilmektedir. Lütfen bir süre bekleyin.\n"
           "EN: Quantitative Rules Violated (-2010): Account temporarily restricted by Binance due to "
           "high order frequency (OTR). Only reduceOnly/CLOSE orders are permitted. Please wait a "
           "short while.";
  }
  return fmt::format("Order creation failed: {} {}", status, body);
}

}  // namespace quorvel::binance
