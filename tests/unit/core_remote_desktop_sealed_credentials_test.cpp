// The remote UPDATE_CREDENTIALS road end to end: the desktop program seals the keys with its
// command body, the core's dispatcher opens them with the device's secret and installs them.

#include <filesystem>

#include "binance/transport/client.hpp"
#include "core_remote_arms_support.hpp"
#include "credential_commands/credential_commands.hpp"
#include "credential_manager.hpp"
#include "records/binance_credentials.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;

class DesktopSealedCredentials : public RemoteArmsTest {
 protected:
  DesktopSealedCredentials() { env_.set("QUORVEL_SERVER_ENV_FILE", (dir_ / "server.env").string()); }

  records::BinanceCredentials held() {
    auto c = binance::get_credentials(client);
    return c.value_or(records::BinanceCredentials{});
  }
};

TEST_F(DesktopSealedCredentials, TheCoreInstallsWhatTheDesktopSealed) {
  make_state([](CoreStateParts& p) { p.config.paper = true; });
  // The desktop keeps the user's keys; the interface sends the masked secret.
  ASSERT_TRUE(credential_manager::save_user_credentials("U1", "desk-api-key", "desk-secret-key"));
  credential_commands::CredentialCommandDeps deps;
  credential_commands::RemotePayloadArgs args;
  args.user_code = "u1";
  args.device_id = kArmsDevice;
  args.api_key = "  fresh-api-key ";
  args.secret_key = std::string(credential_commands::kSecretMask);
  args.switch_to_real = false;
  Result<json> payload = rt.block_on(credential_commands::encrypt_remote_credentials_payload(deps, args));
  ASSERT_TRUE(payload) << payload.error();

  dispatch("UPDATE_CREDENTIALS", *payload, "sealed-1");
  EXPECT_TRUE(cloud_ack("sealed-1"));
  const records::BinanceCredentials c = held();
  EXPECT_EQ(c.apiKey, "fresh-api-key");
  EXPECT_EQ(c.secretKey, "desk-secret-key");
  EXPECT_TRUE(paper_flag());  // switchToReal false keeps paper trading

  // Sealed for another device's secret, the core refuses it and keeps its keys.
  env_.set("DEVICE_SECRET", "another-device-secret");
  args.api_key = "other-key";
  Result<json> foreign = rt.block_on(credential_commands::encrypt_remote_credentials_payload(deps, args));
  ASSERT_TRUE(foreign);
  env_.set("DEVICE_SECRET", kDeviceSecret);
  dispatch("UPDATE_CREDENTIALS", *foreign, "sealed-2");
  EXPECT_EQ(held().apiKey, "fresh-api-key");
}

}  // namespace
}  // namespace quorvel::core::local_api::test
