#include "opportunity_scanner/tiers.hpp"

namespace quorvel::opportunity_scanner {

std::span<const SymbolTier> symbol_tiers() {
  static const std::vector<SymbolTier> tiers{
      SymbolTier{"low",
                 {"BTCUSDT",  "ETHUSDT",  "SOLUSDT",  "BNBUSDT", "XRPUSDT",  "ADAUSDT",  "DOGEUSDT", "DOTUSDT",
                  "LTCUSDT",  "LINKUSDT", "SHIBUSDT", "NEARUSDT", "POLUSDT",  "BCHUSDT",  "TRXUSDT",  "AVAXUSDT",
                  "ATOMUSDT", "ICPUSDT",  "ETCUSDT",  "UNIUSDT",  "FILUSDT",  "LDOUSDT",  "APTUSDT",  "SUIUSDT",
                  "OPUSDT",   "ARBUSDT",  "AAVEUSDT", "MKRUSDT",  "STXUSDT",  "GRTUSDT"},
                 15'000'000},
      SymbolTier{"medium",
                 {"PEPEUSDT",  "WIFUSDT",   "FETUSDT",   "FTMUSDT",   "TIAUSDT",   "IMXUSDT",   "INJUSDT",
                  "RENDERUSDT", "ONDOUSDT", "ENAUSDT",   "PENDLEUSDT", "JUPUSDT",  "PYTHUSDT",  "ORDIUSDT",
                  "DYDXUSDT",  "ARUSDT",    "GALAUSDT",  "JTOUSDT",   "SEIUSDT",   "CRVUSDT",   "ENSUSDT",
                  "FLOKIUSDT", "BONKUSDT",  "RAYUSDT",   "WLDUSDT",   "THETAUSDT", "ALGOUSDT",  "VETUSDT",
                  "EGLDUSDT",  "SANDUSDT",  "MANAUSDT",  "FLOWUSDT",  "AXSUSDT",   "MINAUSDT",  "CHZUSDT",
                  "ROSEUSDT",  "RUNEUSDT",  "QNTUSDT",   "ZILUSDT",   "ENJUSDT",   "ONEUSDT",   "ANKRUSDT",
                  "KAVAUSDT",  "WOOUSDT",   "JASMYUSDT", "ZRXUSDT",   "BATUSDT",   "LRCUSDT",   "XLMUSDT",
                  "HBARUSDT"},
                 10'000'000},
      SymbolTier{"high",
                 {"STRKUSDT",  "SATSUSDT",  "MEMEUSDT",  "PORTALUSDT", "PIXELUSDT", "MANTAUSDT", "ALTUSDT",
                  "RONINUSDT", "DYMUSDT",   "BOMEUSDT",  "AEVOUSDT",  "ETHFIUSDT", "AXLUSDT",   "METISUSDT",
                  "WUSDT",     "TNSRUSDT",  "SAGAUSDT",  "TAOUSDT",   "OMNIUSDT",  "REZUSDT",   "BBUSDT",
                  "NOTUSDT",   "IOUSDT",    "ZKUSDT",    "LISTUSDT",  "LUNAUSDT",  "LUNCUSDT",  "USTCUSDT",
                  "FTTUSDT",   "1INCHUSDT", "APEUSDT",   "GMTUSDT",   "DENTUSDT",  "IOSTUSDT",  "CKBUSDT",
                  "WINUSDT",   "CELOUSDT",  "ONTUSDT",   "ONGUSDT",   "NKNUSDT",   "STMXUSDT",  "RLCUSDT",
                  "BANDUSDT",  "MTLUSDT",   "OGNUSDT",   "CTSIUSDT",  "DGBUSDT",   "LINAUSDT",  "KEYUSDT",
                  "DATAUSDT",  "C98USDT",   "TKOUSDT",   "ATAUSDT",   "DUSKUSDT",  "SPELLUSDT", "ALPHAUSDT",
                  "ALICEUSDT", "SUPERUSDT", "CHRUSDT",   "PONDUSDT",  "CTKUSDT",   "MDTUSDT",   "WRXUSDT",
                  "BAKEUSDT",  "DODOUSDT",  "FISUSDT",   "UNFIUSDT",  "LPTUSDT",   "NMRUSDT",   "TRUUSDT"},
                 5'000'000},
  };
  return tiers;
}

double long_cutoff(std::string_view tier_name) {
  if (tier_name == "low") return 75;
  if (tier_name == "medium") return 80;
  return 85;
}

double short_cutoff(std::string_view tier_name) {
  if (tier_name == "low") return 25;
  if (tier_name == "medium") return 20;
  return 15;
}

std::string_view signal_direction(std::string_view tier_name, double score) {
  if (score > long_cutoff(tier_name)) return "long";
  if (score < short_cutoff(tier_name)) return "short";
  return "";
}

}  // namespace quorvel::opportunity_scanner
