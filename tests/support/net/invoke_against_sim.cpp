#include "support/net/invoke_against_sim.hpp"

#include <fstream>

namespace quorvel::testing {

ProcessOptions invoke_options(const ExchangeSim& sim, const std::filesystem::path& dir,
                              const std::vector<std::string>& args) {
  ProcessOptions o;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["QUORVEL_SECRET_SERVICE"] = "off";
  o.env["QUORVEL_PROXY"] = "";
  for (const auto& [name, value] : sim.client_environment()) o.env[name] = value;
  o.cwd = dir.string();
  o.args = {"--data-dir", (dir / "data").string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return o;
}

ProcessResult run_invoke_script(ProcessOptions options, const std::filesystem::path& dir, const std::string& text) {
  const std::filesystem::path file = dir / "script.txt";
  std::ofstream(file, std::ios::trunc) << text;
  options.args.push_back("--script");
  options.args.push_back(file.string());
  return run_process(built_program("tests/quorvel-invoke"), options);
}

}  // namespace quorvel::testing
