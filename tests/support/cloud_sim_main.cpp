// quorvel-cloud-sim: the loopback stand-in for the vendor's cloud as a program for local
// trials. It prints its address, the CA file to trust, a demo user with its password and token, a
// demo device with its secret, and the control token of its local control routes, then
// runs until interrupted (Ctrl+C or SIGTERM).
//
// Its control routes (header X-Control-Token) are listed by --help.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/standard_descriptors.hpp"
#include "support/net/cloud_sim.hpp"
#include "base/process_limits.hpp"
#include "support/sim_program.hpp"

namespace {

using quorvel::testing::CloudSim;
using quorvel::testing::CloudSimOptions;

const char* kUsage =
    "usage: quorvel-cloud-sim [options]\n"
    "  --user-code C       demo user code (default USR100001)\n"
    "  --password P        the demo user's 8-digit password (default: a fresh one, printed)\n"
    "  --token T           bearer token of the demo user (default: a fresh one, printed)\n"
    "  --device-id D       demo device id (default QV0001)\n"
    "  --device-secret S   demo device secret (default: a fresh one, printed)\n"
    "  --control-token T   token of the control routes (default: a fresh one, printed)\n"
    "  --open              serve requests without credentials too\n"
    "  --plain             http instead of https\n"
    "\n"
    "A sign-in's status report (POST /api/user?op=update-status with isActive true and a\n"
    "machineId) opens the user's session on that machine; GET /api/user?op=info reports it as\n"
    "SessionActive, MachineId, LastDeviceId and LastLoginAt. A report with isActive false ends\n"
    "it only from the machine that holds it.\n"
    "\n"
    "Control routes (header X-Control-Token: <token>; answers are JSON; a body member of\n"
    "another type than the route reads is refused with 400 naming the member):\n"
    "  POST /control/commands?deviceId=D[&source=core|desktop|launcher]\n"
    "                                      body: a command object or a list of them\n"
    "  POST /control/settings?userCode=U   body: the user's settings\n"
    "  POST /control/assets?userCode=U     body: the assets value (usually a JSON text)\n"
    "  POST /control/pwa?deviceId=D&active=true|false\n"
    "  POST /control/versions              the version feed (GET /api/app/check-version):\n"
    "                                      {\"latestVersion\",\"minVersion\",\"currentVersion\"?,\"sha256\"?,\n"
    "                                       \"sha256Map\":{file: digest},\"sig\"?,\"sigMap\":{file: signature}}\n"
    "  POST /control/downloads?file=F      body: the file's bytes, served at /downloads/F with the\n"
    "                                      request's Content-Type (ranges answered 206)\n"
    "  POST /control/published-version     {\"version\":\"12.2.0\"} (GET /version.json)\n"
    "  POST /control/home-page             body: the web site's home page (HTML)\n"
    "  POST /control/engine-status?userCode=U  body: the engine status answer (null: from the\n"
    "                                      user's heartbeats again)\n"
    "  POST /control/snapshot?deviceId=D   body: the whole pull answer (null: {\"data\": last push})\n"
    "  POST /control/users                 {\"userCode\":U,\"token\":T}\n"
    "  POST /control/devices               {\"deviceId\":D,\"secret\":S,\"userCode\":U}\n"
    "  POST /control/fault                 {\"op\":\"push\",\"method\":\"GET\",\"status\":500,\"body\":\"...\",\n"
    "                                       \"notJson\":false,\"delayMs\":0,\"drop\":false,\"chunkBytes\":0,\n"
    "                                       \"chunkIntervalMs\":0,\"count\":1}\n"
    "  POST /control/hold?op=push          requests of the op wait unanswered until /control/release\n"
    "  POST /control/release\n"
    "  GET  /control/held                  {\"op\": the held op or null, \"held\": requests waiting now}\n"
    "  GET  /control/requests              the request log (secrets masked; \"receivedAtUs\": wall\n"
    "                                      clock in microseconds when each request was whole)\n"
    "  GET  /control/pushes?deviceId=D     the documents pushed under the device, oldest first\n"
    "  GET  /control/acks?deviceId=D       the command acknowledgements they carried, by id\n"
    "  GET  /control/heartbeats\n"
    "  GET  /control/email-verification?userCode=U\n"
    "                                      a registration's pending one-time code and token\n"
    "  POST /control/custom-push-ops?op=O  a sync push op the cloud takes besides its own\n"
    "  GET  /control/mailbox               the mails /api/email?op=send accepted, oldest first\n"
    "  GET  /control/grid-sessions?userCode=U  the grid sessions text the user saved (or null)\n"
    "  GET  /control/device?deviceId=D     {deviceId, userCode, hasSecret, controller}\n"
    "  POST /control/reset                 documents, queues, faults and the log emptied\n";

std::string random_text(std::size_t n) {
  std::mt19937_64 rng(std::random_device{}());
  return quorvel::testing::random_alnum(rng, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (!quorvel::files::open_missing_standard_descriptors()) return 1;
  quorvel::base::raise_open_file_limit();
  CloudSimOptions options;
  // A request held at /control/hold keeps a server thread: enough are left for the release.
  options.threads = 4;
  std::string user_code = "USR100001", password, token, device_id = "QV0001", device_secret;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto text = [&](std::string& out) { quorvel::testing::take_text_option(i, argc, argv, arg, out, kUsage); };
    if (arg == "--user-code") {
      text(user_code);
    } else if (arg == "--password") {
      text(password);
    } else if (arg == "--token") {
      text(token);
    } else if (arg == "--device-id") {
      text(device_id);
    } else if (arg == "--device-secret") {
      text(device_secret);
    } else if (arg == "--control-token") {
      text(options.control_token);
    } else if (arg == "--open") {
      options.require_auth = false;
    } else if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  const bool demo_password = password.empty();
  const bool demo_token = token.empty();
  const bool demo_secret = device_secret.empty();
  if (demo_token) token = random_text(40);
  if (demo_secret) device_secret = random_text(32);
  if (demo_password) {
    std::mt19937_64 rng(std::random_device{}());
    password = std::to_string(10'000'000 + rng() % 90'000'000);
  }

  const sigset_t stop = quorvel::testing::block_stop_signals();

  CloudSim cloud(options);
  quorvel::testing::CloudAccount demo;
  demo.user_code = user_code;
  demo.password = password;
  demo.user_name = "demouser";
  demo.email = "demo@example.com";
  cloud.add_account(demo);
  cloud.add_user(user_code, token);
  cloud.add_device(device_id, device_secret, user_code);

  // Demo credentials exist only for this run of the loopback stand-in; given ones are the
  // caller's and are not echoed.
  std::cout << "quorvel-cloud-sim running\n"
            << "  cloud address:  " << cloud.base_url() << "\n"
            << "  CA file:        " << cloud.ca_file().string() << "\n"
            << "  user code:      " << user_code << "\n";
  if (demo_password) std::cout << "  password:       " << password << "\n";
  std::cout
            << "  device id:      " << device_id << "\n";
  if (demo_token) std::cout << "  bearer token:   " << token << "\n";
  if (demo_secret) std::cout << "  device secret:  " << device_secret << "\n";
  if (options.control_token.empty()) std::cout << "  control token:  " << cloud.control_token() << "\n";
  std::cout << "  credentials:    " << (options.require_auth ? "required" : "optional") << "\n"
            << "Point quorvel at it with:\n";
  for (const auto& [name, value] : cloud.client_environment()) {
    std::cout << "  export " << name << "=" << value << "\n";
  }
  std::cout << "Ctrl+C stops it." << std::endl;

  quorvel::testing::wait_for_stop(stop);
  // The last reports the demo device made: a core stopped before this stand-in leaves its
  // offline push and STOPPED heartbeat here.
  const std::vector<nlohmann::json> pushes = cloud.pushes(device_id);
  if (!pushes.empty() && pushes.back().is_object())
    std::cout << "last push:      status " << pushes.back().value("status", std::string("?")) << "\n";
  const std::vector<quorvel::testing::CloudHeartbeat> beats = cloud.heartbeats();
  if (!beats.empty()) std::cout << "last heartbeat: " << beats.back().status << " from " << beats.back().device_id << "\n";
  std::cout << std::flush;
  return 0;
}
