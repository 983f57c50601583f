// The command table as the web interface types it: assets/src/bridge/command-table.json holds
// every command's name and named arguments (key, kind, optional) as this table has them, and
// the interface's own test holds its typed table against that file. A change here without
// the file fails this test; QUORVEL_WRITE_COMMAND_TABLE=1 rewrites the file from the table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bin/desktop/dispatch/command_table.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;

const char* kTableFile = QUORVEL_SOURCE_DIR "/assets/src/bridge/command-table.json";

// The kind names of the interface's table (assets/src/bridge/commands.ts).
std::string interface_kind(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::Bool: return "bool";
    case ArgKind::U16: return "u16";
    case ArgKind::U32: return "u32";
    case ArgKind::U64: return "u64";
    case ArgKind::I64: return "i64";
    case ArgKind::Number: return "number";
    case ArgKind::TextList: return "textList";
    case ArgKind::Object: return "object";
    case ArgKind::OrderRefList: return "orderRefs";
    case ArgKind::ExportSelectionList: return "exportSelections";
    case ArgKind::TokenData: return "tokenData";
    case ArgKind::BinanceCredentials: return "binanceCredentials";
    case ArgKind::GridBotParams: return "gridBotParams";
    case ArgKind::RemoteServerConfig: return "remoteServerConfig";
  }
  return "unknown";
}

json table_as_json() {
  json commands = json::array();
  for (const CommandEntry& entry : command_table()) {
    json args = json::array();
    for (const ArgEntry& arg : entry.args)
      args.push_back({{"key", std::string(arg.key)}, {"kind", interface_kind(arg.kind)}, {"optional", arg.optional}});
    commands.push_back({{"name", std::string(entry.name)}, {"args", std::move(args)}});
  }
  return {{"commands", std::move(commands)}};
}

TEST(DesktopCommandTableContract, TheInterfaceFileHoldsTheDispatcherTable) {
  const json table = table_as_json();
  const char* write = std::getenv("QUORVEL_WRITE_COMMAND_TABLE");
  if (write && std::string(write) == "1") {
    std::ofstream out(kTableFile, std::ios::trunc);
    ASSERT_TRUE(out) << "cannot write " << kTableFile;
    out << table.dump(2) << "\n";
  }
  std::ifstream in(kTableFile);
  ASSERT_TRUE(in) << "cannot read " << kTableFile;
  std::stringstream text;
  text << in.rdbuf();
  const json stored = json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << kTableFile << " is not JSON";

  // Name by name, so a failure says which command moved.
  std::map<std::string, json> ours, theirs;
  for (const auto& c : table["commands"]) ours[c["name"]] = c["args"];
  for (const auto& c : stored["commands"]) theirs[c["name"]] = c["args"];
  for (const auto& [name, args] : ours) {
    auto it = theirs.find(name);
    if (it == theirs.end()) {
      ADD_FAILURE() << name << " is in the dispatcher's table but not in " << kTableFile;
      continue;
    }
    EXPECT_EQ(args, it->second) << "arguments of " << name;
  }
  for (const auto& [name, args] : theirs)
    EXPECT_TRUE(ours.count(name)) << name << " is in " << kTableFile << " but not a command";
  EXPECT_EQ(table, stored) << "rewrite the file with QUORVEL_WRITE_COMMAND_TABLE=1";
}

}  // namespace
}  // namespace quorvel::desktop
