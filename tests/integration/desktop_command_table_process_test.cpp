// Every command of the program's table, called through quorvel-invoke as the window's page
// would call it, with its required arguments at their least values (empty texts, zeros, empty
// lists and records) against the stand-ins. Each one answers: a result, a refusal of its
// arguments, its own error, or the end of the program for the commands that end it; none may
// be a name without a handler ("… is not available in this version"). A command added to the
// table without its handler fails here.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/desktop/dispatch/command_table.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using desktop::ArgKind;
using desktop::CommandEntry;
using nlohmann::json;

constexpr const char* kUnavailable = "is not available in this version";

// The least value a reader of the kind takes (or refuses, which is an answer too).
json least_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "";
    case ArgKind::Bool: return false;
    case ArgKind::U16:
    case ArgKind::U32:
    case ArgKind::U64:
    case ArgKind::I64:
    case ArgKind::Number: return 0;
    case ArgKind::TextList:
    case ArgKind::OrderRefList:
    case ArgKind::ExportSelectionList: return json::array();
    case ArgKind::Object:
    case ArgKind::TokenData:
    case ArgKind::BinanceCredentials:
    case ArgKind::GridBotParams:
    case ArgKind::RemoteServerConfig: return json::object();
  }
  return nullptr;
}

std::string script_line(const CommandEntry& entry) {
  json args = json::object();
  for (const auto& arg : entry.args)
    if (!arg.optional) args[std::string(arg.key)] = least_value(arg.kind);
  return std::string(entry.name) + " " + args.dump();
}

// A loopback port nothing listens on: the program's own core port in this run, so no core of
// anybody else is ever reached, stopped or taken over.
std::string unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::string port = "1";
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = std::to_string(ntohs(addr.sin_port));
  if (fd >= 0) ::close(fd);
  return port;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CommandTableProcess : public ::testing::Test {
 protected:
  ProcessOptions options(const fs::path& script) const {
    ProcessOptions o;
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["TMPDIR"] = dir_.path().string();
    o.env["QUORVEL_SECRET_SERVICE"] = "off";
    o.env["QUORVEL_PROXY"] = "";
    for (const auto& [name, value] : exchange_.client_environment()) o.env[name] = value;
    for (const auto& [name, value] : cloud_.client_environment()) o.env[name] = value;
    o.env["API_URL"] = cloud_.base_url();
    o.env["VDS_API_BASE"] = cloud_.base_url();
    o.env["QUORVEL_UPDATE_API_URL"] = cloud_.base_url();
    o.env["QUORVEL_UPDATE_SITE_URL"] = cloud_.base_url();
    o.env["QUORVEL_UPDATE_TRUSTED_HOSTS"] = "127.0.0.1";
    // Nothing leaves the machine: the public services are a closed loopback port.
    for (const char* name : {"QUORVEL_PUBLIC_IP_ECHO_URL_1", "QUORVEL_PUBLIC_IP_ECHO_URL_2", "QUORVEL_PUBLIC_IP_TRACE_URL",
                             "QUORVEL_CONNECTIVITY_PROBE_URL", "QUORVEL_COIN_DATA_URL", "QUORVEL_TRANSLATE_SERVICE_URL",
                             "QUORVEL_SPEECH_SERVICE_URL"})
      o.env[name] = "https://127.0.0.1:1";
    o.env["QUORVEL_URL_OPENER"] = "/bin/true";
    o.env["QUORVEL_PORT"] = core_port_;
    o.env["QUORVEL_MACHINE_ID_FILE"] = (dir_ / "machine-id").string();
    o.cwd = dir_.path().string();
    o.args = {"--data-dir", (dir_ / "data").string(), "--settle-seconds", "10", "--script", script.string()};
    return o;
  }

  void SetUp() override {
    std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  std::string core_port_ = unused_port();
};

TEST_F(CommandTableProcess, EveryCommandOfTheTableHasAHandler) {
  std::vector<std::string> names;
  std::vector<std::string> lines;
  for (const CommandEntry& entry : desktop::command_table()) {
    names.emplace_back(entry.name);
    lines.push_back(script_line(entry));
  }
  ASSERT_EQ(names.size(), 195u) << "the table holds a command more or less than the interface knows";

  // One process answers the lines in order; a command that ends the program ends that
  // process, and the rest go on in the next one.
  std::map<std::string, json> answers;
  std::size_t next = 0;
  for (int run = 0; next < lines.size() && run < 20; ++run) {
    const fs::path script = dir_ / ("script-" + std::to_string(run) + ".txt");
    {
      std::ofstream out(script, std::ios::trunc);
      for (std::size_t i = next; i < lines.size(); ++i) out << lines[i] << "\n";
    }
    ProcessResult r = run_process(built_program("tests/quorvel-invoke"), options(script));
    const std::vector<std::string> out = lines_of(r.out);
    for (const std::string& line : out) {
      ASSERT_LT(next, names.size()) << r.out;
      answers[names[next++]] = json::parse(line, nullptr, false);
    }
    if (next < lines.size()) {
      // The command after the last answer ended the program: that is its answer.
      answers[names[next]] = json{{"ended", r.exit_code}};
      ++next;
    }
  }
  ASSERT_EQ(next, lines.size());

  std::set<std::string> ended;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(answers.count(name), 1u);
    const json& a = answers[name];
    ASSERT_TRUE(a.is_object()) << a;
    if (a.contains("ended")) {
      ended.insert(name);
      continue;
    }
    ASSERT_TRUE(a.contains("ok") || a.contains("error")) << a;
    if (a.contains("error")) {
      EXPECT_EQ(a["error"].get<std::string>().find(kUnavailable), std::string::npos) << a;
    }
  }
  // Only the commands that end the program on purpose end it (the preflight's cancel with 1).
  const std::set<std::string> enders = {"cancel_uninstall_preflight", "exit_app", "force_exit_process"};
  for (const std::string& name : ended) EXPECT_EQ(enders.count(name), 1u) << name << " ended the program";
  EXPECT_EQ(answers["cancel_uninstall_preflight"], (json{{"ended", 1}}));
}

}  // namespace
}  // namespace quorvel::testing
