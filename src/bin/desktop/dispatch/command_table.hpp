#pragma once
// The program's command table: every name a page may call, its named arguments in the order
// they are read, what the shell supplies besides, and whether the dispatcher answers it
// inline. The table is the contract with the pages: names and keys letter for letter.

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::desktop {

enum class ArgKind : std::uint8_t {
  Text,                 // a JSON string
  Bool,                 // true or false
  U16,                  // non-negative integers that fit the width
  U32,
  U64,
  I64,                  // an integer that fits a signed 64-bit value
  Number,               // any JSON number
  TextList,             // an array of strings
  Object,               // a JSON object of unsigned 64-bit integers (per-symbol maps)
  OrderRefList,         // [{symbol: text, orderId: u64, marketType: text?} or [symbol, orderId]]
  ExportSelectionList,  // [{marketType: text, symbol: text} or [marketType, symbol]]
  TokenData,            // the records below, read by their own readers
  BinanceCredentials,
  GridBotParams,
  RemoteServerConfig,
};

struct ArgEntry {
  std::string_view key;
  ArgKind kind;
  bool optional;  // a missing key and an explicit null both leave it absent
};

// What a command receives besides its named arguments.
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kHandle = 1;  // the application handle
inline constexpr std::uint8_t kState = 2;   // AppState

struct CommandEntry {
  std::string_view name;
  std::span<const ArgEntry> args;  // extraction order
  std::uint8_t receives;
  bool synchronous;  // answered on the shell's thread inside invoke_handler
};

// All commands, sorted by name.
std::span<const CommandEntry> command_table();

// Exact, case-sensitive, whole-name lookup; null when the name is not a command.
const CommandEntry* find_command(std::string_view name);

std::string_view arg_kind_name(ArgKind kind);

}  // namespace quorvel::desktop
