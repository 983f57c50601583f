/*
 * Pins the exact JSON that reconciliation reports and version statuses turn into. Each test fills
 * a record, converts it to a JSON value and then compares either the whole text or single entries.
 * Keys come out in sorted order rather than member order, and unset members still appear, as zero,
 * false, null or an empty object.
 */
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "records/reconciliation_report.hpp"
#include "records/version_status.hpp"

using namespace quorvel;
using namespace quorvel::records;

TEST(ReconciliationReport, AllFourKeysAsIntegers) {
  ReconciliationReport r;
  // This value is too large for 32 bits, and the -5 further down needs a sign, so the field must
  // stay a wide signed integer.
  r.timestamp = 1700000000123;
  EXPECT_EQ(json::to_text(reconciliation_report_to_value(r)),
            R"({"fills_detected":0,"live_open_orders_count":0,"missing_orders_created":0,)"
            R"("timestamp":1700000000123})");
  r.live_open_orders_count = 12;
  r.timestamp = -5;
  EXPECT_EQ(json::to_text(reconciliation_report_to_value(r)),
            R"({"fills_detected":0,"live_open_orders_count":12,"missing_orders_created":0,)"
            R"("timestamp":-5})");
}

TEST(VersionStatus, EmptyStatusKeepsEveryKey) {
  VersionStatus s;
  s.currentVersion = "12.1.4";
  s.latestVersion = "12.1.4";
  s.minVersion = "12.0.0";
  EXPECT_EQ(json::to_text(version_status_to_value(s)),
            R"({"countdown":0,"currentVersion":"12.1.4","expectedSha256":null,)"
            R"("expectedSig":null,"latestVersion":"12.1.4","minVersion":"12.0.0",)"
            R"("sha256Map":{},"sigMap":{},"timerActive":false,"updateInProgress":false,)"
            R"("updateResult":null,"updateType":"none"})");
}

TEST(VersionStatus, FilledStatus) {
  VersionStatus s;
  s.currentVersion = "12.1.4";
  s.latestVersion = "12.2.0";
  s.minVersion = "12.2.0";
  s.updateType = UpdateType::mandatory;
  s.countdown = 30;
  s.timerActive = true;
  s.updateResult = "sha256_mismatch";
  s.expectedSha256 = "ab12";
  // Keys sort by byte value, so uppercase "Quorvel.msi" is written before "quorvel_setup.exe"
  // although it is inserted second.
  s.sha256Map = {{"quorvel_setup.exe", "ab12"}, {"Quorvel.msi", "cd34"}};
  s.expectedSig = "sig";
  auto v = version_status_to_value(s);
  EXPECT_EQ(v.at("updateType"), "mandatory");
  EXPECT_EQ(v.at("countdown"), 30);
  EXPECT_EQ(v.at("updateResult"), "sha256_mismatch");
  EXPECT_EQ(json::to_text(v.at("sha256Map")), R"({"Quorvel.msi":"cd34","quorvel_setup.exe":"ab12"})");
  // sigMap was left unset, and it must be an empty object rather than null.
  EXPECT_EQ(v.at("sigMap"), nlohmann::json::object());
}

TEST(VersionStatus, UpdateTypeTexts) {
  EXPECT_EQ(update_type_to_value(UpdateType::none), "none");
  EXPECT_EQ(update_type_to_value(UpdateType::optional), "optional");
  EXPECT_EQ(update_type_to_value(UpdateType::mandatory), "mandatory");
}
