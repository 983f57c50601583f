#include "bin/desktop/dispatch/arguments.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "bin/desktop/dispatch/record_kinds.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;

// The value as the reader names it in a type error: the kind, and the value itself for
// scalars.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    default: return "value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

Error invalid_value(const json& v, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

Status check_unsigned(const json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return invalid_value(v, name);
    return {};
  }
  if (v.is_number_integer()) {  // held signed: built in code rather than parsed
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_value(v, name);
    return {};
  }
  return invalid_type(v, name);
}

Status check_text_member(const json& item, std::string_view field) {
  auto it = item.find(field);
  if (it == item.end()) return Error(fmt::format("missing field `{}`", field));
  if (!it->is_string()) return invalid_type(*it, "a string");
  return {};
}

// An array of records, each an object holding the named fields or an array of exactly its
// two values in the order of its fields.
template <class CheckItem, class CheckPair>
Status check_list(const json& v, std::string_view expected_item, CheckItem check_item, CheckPair check_pair) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const auto& item : v) {
    if (item.is_array()) {
      if (item.size() != 2)
        return Error(fmt::format("invalid length {}, expected {} with 2 elements", item.size(), expected_item));
      if (auto ok = check_pair(item[0], item[1]); !ok) return ok;
      continue;
    }
    if (!item.is_object()) return invalid_type(item, expected_item);
    if (auto ok = check_item(item); !ok) return ok;
  }
  return {};
}

constexpr std::string_view kBulkItem = "struct CancelFuturesOrderBulkItem";
constexpr std::string_view kExportSelection = "struct TradeExportSelection";

// The list with every record given in array form written as the object it stands for, so a
// command reads one form.
json objects_of_pairs(const json& list, const char* first, const char* second) {
  json out = json::array();
  for (const auto& item : list) {
    if (item.is_array() && item.size() == 2)
      out.push_back(json{{first, item[0]}, {second, item[1]}});
    else
      out.push_back(item);
  }
  return out;
}

}  // namespace

Status check_arg_kind(ArgKind kind, const json& v) {
  switch (kind) {
    case ArgKind::Text:
      return v.is_string() ? Status{} : Status{invalid_type(v, "a string")};
    case ArgKind::Bool:
      return v.is_boolean() ? Status{} : Status{invalid_type(v, "a boolean")};
    case ArgKind::U16: return check_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    case ArgKind::U32: return check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgKind::U64: return check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgKind::I64:
      if (v.is_number_integer() && !v.is_number_unsigned()) return {};
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return invalid_value(v, "i64");
        return {};
      }
      return invalid_type(v, "i64");
    case ArgKind::Number:
      return v.is_number() ? Status{} : Status{invalid_type(v, "f64")};
    case ArgKind::TextList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const auto& item : v)
        if (!item.is_string()) return invalid_type(item, "a string");
      return {};
    case ArgKind::Object:
      // Per-symbol maps of times and order ids: each value an unsigned 64-bit integer.
      if (!v.is_object()) return invalid_type(v, "a map");
      for (const auto& item : v.items())
        if (auto ok = check_unsigned(item.value(), std::numeric_limits<std::uint64_t>::max(), "u64"); !ok)
          return ok;
      return {};
    case ArgKind::OrderRefList:
      return check_list(
          v, kBulkItem,
          [](const json& item) -> Status {
            if (auto ok = check_text_member(item, "symbol"); !ok) return ok;
            auto id = item.find("orderId");
            if (id == item.end()) return Error("missing field `orderId`");
            if (auto ok = check_unsigned(*id, std::numeric_limits<std::uint64_t>::max(), "u64"); !ok) return ok;
            // Each item may name its own market.
            auto market = item.find("marketType");
            if (market != item.end() && !market->is_null() && !market->is_string())
              return invalid_type(*market, "a string");
            return {};
          },
          [](const json& symbol, const json& id) -> Status {
            if (!symbol.is_string()) return invalid_type(symbol, "a string");
            return check_unsigned(id, std::numeric_limits<std::uint64_t>::max(), "u64");
          });
    case ArgKind::ExportSelectionList:
      return check_list(
          v, kExportSelection,
          [](const json& item) -> Status {
            if (auto ok = check_text_member(item, "marketType"); !ok) return ok;
            return check_text_member(item, "symbol");
          },
          [](const json& market, const json& symbol) -> Status {
            if (!market.is_string()) return invalid_type(market, "a string");
            if (!symbol.is_string()) return invalid_type(symbol, "a string");
            return {};
          });
    case ArgKind::TokenData:
    case ArgKind::BinanceCredentials:
    case ArgKind::GridBotParams:
    case ArgKind::RemoteServerConfig:
      return check_record_kind(kind, v);
  }
  return Error("unknown argument kind");
}

Result<json> extract_arguments(const CommandEntry& entry, const json& args) {
  json out = json::object();
  if (args.is_binary()) {
    if (entry.args.empty()) return out;
    return Error(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", entry.name,
        entry.args.front().key));
  }
  static const json kNoMembers = json::object();
  const json& members = args.is_object() ? args : kNoMembers;
  for (const ArgEntry& arg : entry.args) {
    auto it = members.find(arg.key);
    if (it == members.end() || it->is_null()) {
      if (arg.optional) continue;
      if (it == members.end())
        return Error(fmt::format("command {} missing required key {}", entry.name, arg.key));
      // A required argument given as null is present but of the wrong kind.
    }
    if (auto ok = check_arg_kind(arg.kind, *it); !ok)
      return Error(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, entry.name, ok.error()));
    if (arg.kind == ArgKind::OrderRefList)
      out[std::string(arg.key)] = objects_of_pairs(*it, "symbol", "orderId");
    else if (arg.kind == ArgKind::ExportSelectionList)
      out[std::string(arg.key)] = objects_of_pairs(*it, "marketType", "symbol");
    else
      out[std::string(arg.key)] = *it;
  }
  return out;
}

std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::int64_t> integer_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

Result<std::optional<std::string>> market_type_arg(const nlohmann::json& args) {
  std::optional<std::string> market = text_arg(args, "marketType");
  if (!market || *market == "futures" || *market == "spot") return market;
  return Error(fmt::format("Invalid market type: \"{}\" (expected \"futures\" or \"spot\")", *market));
}

}  // namespace quorvel::desktop
