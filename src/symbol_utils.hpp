#pragma once
// Symbol utilities: every text that names a market is brought to the one form the core works
// with, a USDT-margined futures symbol such as BTCUSDT, and base assets are derived from it.
// Pure functions of their arguments: no state, no failures.

#include <string>
#include <string_view>

namespace quorvel::symbol_utils {

// The canonical futures symbol: trimmed of Unicode white space, upper-cased (full Unicode case
// mapping), doubled and stacked quotes repaired (at most four repairs), and "USDT" appended
// unless the text already ends in a known quote or is BTCU / ETHU. Blank input gives "".
std::string normalize_symbol(std::string_view symbol);

// True when both normalise to the same non-empty symbol.
bool is_same_symbol(std::string_view a, std::string_view b);

// The normalised symbol without a trailing USDT (other quotes are kept): the trade guard's
// key and the paper account's asset name.
std::string strip_usdt_quote(std::string_view symbol);

// The normalised symbol without its known quote suffix (USDT, USDC, USD1, FDUSD, BUSD, TUSD,
// USDP, USDE, DAI, TRY, EUR, USD, tested in that order); BTCU / ETHU give BTC / ETH.
std::string extract_base_asset(std::string_view symbol);

// Text helpers shared with the order code, which compares sides and keys the same way.
// Unicode white space (the White_Space property) removed at both ends; bytes that are not
// valid UTF-8 are kept as they are.
std::string trim_unicode(std::string_view text);
// Full Unicode upper-case mapping without locale tailoring ("ß" -> "SS", "alış" -> "ALIŞ");
// bytes that are not valid UTF-8 are copied unchanged.
std::string to_upper_unicode(std::string_view text);

}  // namespace quorvel::symbol_utils
