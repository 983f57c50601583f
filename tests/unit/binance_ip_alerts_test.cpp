// The IP-restriction alerts: the two interface events, the IP-change e-mail and their limit.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "binance/transport/ip_alerts.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingAppHandle;
using testing::ScriptedResponse;
using testing::ScriptServer;

TEST(IpChangeEmailBody, ExactLinesAndUnknownAddresses) {
  EXPECT_EQ(build_ip_change_email_body("198.51.100.4", "203.0.113.7"),
            "Hello,\n"
            "\n"
            "The IP address of the computer running QuorVel has changed.\n"
            "\n"
            "Old IP Address: 198.51.100.4\n"
            "New IP Address: 203.0.113.7\n"
            "\n"
            "You need to update your Binance API whitelist settings. The bot will not be able to trade until you "
            "add the new IP address to the API whitelist.\n"
            "\n"
            "If this change was not authorized by you, please check your security settings.\n"
            "\n"
            "Best regards,\n"
            "QuorVel Team");
  const std::string unknown = build_ip_change_email_body("", "");
  EXPECT_NE(unknown.find("Old IP Address: Bilinmiyor\nNew IP Address: Bilinmiyor\n"), std::string::npos);
}

TEST(IpAlertLimit, EachKindOncePerTenMinutes) {
  auto clock = std::make_shared<runtime::ManualClock>();
  BinanceClient client = create_binance_client(make_exchange_shared({clock, std::nullopt}));
  BinanceClient copy = client;
  EXPECT_TRUE(claim_ip_alert(client, kWhatsappIpAlertEvent));
  EXPECT_FALSE(claim_ip_alert(copy, kWhatsappIpAlertEvent));
  EXPECT_TRUE(claim_ip_alert(client, kIpRestrictionDetectedEvent));  // kinds are separate
  EXPECT_TRUE(claim_ip_alert(client, kIpChangeEmailKind));
  clock->advance(10min - 1ms);
  EXPECT_FALSE(claim_ip_alert(client, kWhatsappIpAlertEvent));
  // The limit is the process's: another client of it is held back too.
  EXPECT_FALSE(claim_ip_alert(create_binance_client(client.shared_handle()), kIpChangeEmailKind));
  clock->advance(1ms);
  EXPECT_TRUE(claim_ip_alert(client, kWhatsappIpAlertEvent));
  EXPECT_FALSE(claim_ip_alert(client, kWhatsappIpAlertEvent));
  EXPECT_TRUE(claim_ip_alert(client, kIpChangeEmailKind));
}

TEST(IpAlertEvents, PayloadsAndOutcomeLines) {
  auto app = std::make_shared<RecordingAppHandle>();
  auto clock = std::make_shared<runtime::ManualClock>(1'700'000'000'123);
  log::Capture capture;
  runtime::Runtime rt(2);
  rt.block_on(send_whatsapp_ip_alert(app, "Binance API IP Kısıtlaması: body", "+90555"));
  rt.block_on(emit_ip_restriction_event(app, "body", clock));
  clock->advance(5s);
  rt.block_on(emit_ip_restriction_event(app, "later", clock));

  auto events = app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "whatsapp-ip-alert");
  EXPECT_EQ(events[0].payload, json({{"phoneNumber", "+90555"}, {"errorMessage", "Binance API IP Kısıtlaması: body"}}));
  EXPECT_EQ(events[1].name, "ip-restriction-detected");
  EXPECT_EQ(events[1].payload, json({{"error", "body"}, {"timestamp", 1'700'000'000'123}}));
  // The time the task runs, not the time of the answer.
  EXPECT_EQ(events[2].payload["timestamp"], 1'700'000'005'123);
  EXPECT_TRUE(capture.contains("✅ WhatsApp IP bildirimi gönderildi"));
  EXPECT_TRUE(capture.contains("✅ Frontend ip-restriction-detected eventi gönderildi"));

  app->refuse("whatsapp-ip-alert");
  app->refuse("ip-restriction-detected");
  rt.block_on(send_whatsapp_ip_alert(app, "x", "y"));
  rt.block_on(emit_ip_restriction_event(app, "x", clock));
  EXPECT_TRUE(capture.contains("❌ WhatsApp bildirimi gönderilemedi: event refused by the shell"));
  EXPECT_TRUE(capture.contains("❌ Frontend ip-restriction-detected eventi gönderilemedi: event refused by the shell"));
}

class IpChangeEmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (home_ / "share").string())
        .set("HOME", (home_ / "home").string())
        .set("AUTH_TOKEN", "Bearer tok-9")
        .unset("DEVICE_SECRET")
        .set("QUORVEL_SECRET_SERVICE", "off");
  }
  std::shared_ptr<EmailService> service(const std::string& url) {
    net::HttpClientOptions o;
    o.ca_file = testing::TestCa::shared().ca_file();
    o.total_timeout = 5s;
    auto http = net::HttpClient::create(rt_.executor(), o);
    EXPECT_TRUE(http.ok());
    return std::make_shared<EmailService>(url, *http);
  }
  Status send(std::shared_ptr<EmailService> s) {
    return rt_.block_on(send_ip_change_email("trader@example.com", std::string(kIpChangeEmailSubject),
                                             build_ip_change_email_body("1.1.1.1", "2.2.2.2"), std::move(s)));
  }

  runtime::Runtime rt_{2};  // the test's own; declared first, it goes last
  testing::TempDir home_;
  testing::ScopedEnv env_;
  ScriptServer cloud_;
};

TEST_F(IpChangeEmailTest, PostsTheMessageWithTheCloudHeaders) {
  cloud_.route("POST", "/api/email", ScriptedResponse{});
  log::Capture capture;
  Status sent = send(service(cloud_.base_url() + "/api/email?op=send"));
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_TRUE(capture.contains("✅ IP değişikliği e-postası gönderildi: trader@example.com"));

  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/email?op=send");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer tok-9"));  // not doubled
  EXPECT_EQ(requests[0].header("Content-Type"), std::string("application/json"));
  EXPECT_EQ(json::parse(requests[0].body),
            json({{"to", "trader@example.com"},
                  {"subject", "⚠️ QuorVel - IP Address Change Notification"},
                  {"body", build_ip_change_email_body("1.1.1.1", "2.2.2.2")},
                  {"isHtml", false}}));
}

TEST_F(IpChangeEmailTest, FailuresAreLoggedWithTheirTexts) {
  ScriptedResponse oops;
  oops.status = 500;
  oops.body = "oops";
  cloud_.route("POST", "/api/email", oops);
  log::Capture capture;
  Status refused = send(service(cloud_.base_url() + "/api/email?op=send"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Email API error: oops");
  EXPECT_TRUE(capture.contains("❌ IP değişikliği e-postası gönderilemedi: Email API error: oops"));

  ScriptedResponse drop;
  drop.drop_connection = true;
  cloud_.route("POST", "/api/email", drop);
  Status unsent = send(service(cloud_.base_url() + "/api/email?op=send"));
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().rfind("Failed to send email request to API: ", 0), 0u) << unsent.error();
}

}  // namespace
}  // namespace quorvel::binance
