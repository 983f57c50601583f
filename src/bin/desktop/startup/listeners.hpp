#pragma once
// The payload readers of the main module's listeners: the ban time of
// `sync-ban-from-binance` and the language of `quorvel:language-changed`, and the script
// the language listener runs in the in-app browser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// `banUntil` as milliseconds by the one reader of ban ends (binance::normalize_ban_end_ms:
// 1 ..= 99,999,999,999 is seconds, times 1000; any other integer is milliseconds unchanged). None for text that is not JSON, a missing member, or
// a member that is not an integer within the signed 64-bit range.
std::optional<std::int64_t> ban_until_ms(std::string_view payload);

// `language` trimmed and upper-cased, mapped to TR, EN, RU or ZN ("ZH" too); none else.
std::optional<std::string> language_code(std::string_view payload);

// "if (window.__quorvel_update_target_lang) { window.__quorvel_update_target_lang('XX'); }"
std::string language_hook_script(std::string_view code);

}  // namespace quorvel::desktop
