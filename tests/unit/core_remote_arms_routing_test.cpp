// The arms behind the table: a job that is not built yet answers a command that waits for its
// acknowledgement with an honest failure, through the dispatcher and the cloud.

#include "core_remote_arms_support.hpp"

#include "bin/core/remote/jobs.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;

class RemoteJobsOfThisVersionTest : public RemoteArmsTest {};

TEST_F(RemoteJobsOfThisVersionTest, AJobNotBuiltYetAcknowledgesItsFailure) {
  make_state();
  auto core_jobs = remote::make_core_command_jobs(state, rt.executor());
  remote::PanicActionJob job;
  job.action_type = "orders";
  job.command_id = "c-1";
  ::testing::internal::CaptureStderr();
  core_jobs->panic_action_real_job(job);
  auto ack = cloud_ack("c-1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], false);
  EXPECT_EQ((*ack)["error"], "panic_action_real_job is not available in this version");
  EXPECT_NE(err.find("⚠️ [Core] panic_action_real_job is not available in this version"), std::string::npos);
  // Without a command id: the line only.
  core_jobs->cancel_all_orders_real();
  EXPECT_EQ(cloud.command_acks(kArmsDevice).size(), 1u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
