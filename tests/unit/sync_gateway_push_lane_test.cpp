// How the core's pushes meet a failing or refusing cloud: the pause of a pusher after the
// cloud's own failures (and none after a refused document), the cloud's refusal of an
// over-large body, and the bounded lane that carries the acknowledgements: one push at a time
// in order, a bounded queue whose oldest entries give way, a pause on the core's clock.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_suite.hpp"
#include "sync_gateway/gateway.hpp"
#include "sync_gateway/push_backoff.hpp"
#include "sync_gateway/push_lane.hpp"

namespace quorvel::sync_gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudFault;
using testing::CloudOp;
using testing::eventually;

PushOutcome answered(int status) {
  PushOutcome out;
  if (status < 200 || status > 299) out.status = fail("Push API error (" + std::to_string(status) + "): x");
  out.http_status = status;
  return out;
}

TEST(PushBackoff, OnlyTheCloudsOwnFailuresPauseTheNextPush) {
  auto clock = std::make_shared<runtime::ManualClock>();
  PushBackoff backoff(clock);
  struct Step {
    int status;  // 0: no answer
    std::uint64_t failures_after;
    std::chrono::seconds pause;  // from now
  } steps[] = {
      {503, 1, 1s}, {0, 2, 2s},   {429, 3, 4s},  {408, 4, 8s},
      {413, 4, 8s},  // the document refused: the run and its pause stay as they were
      {400, 4, 8s}, {500, 5, 16s}, {200, 0, 0s}, {413, 0, 0s},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    const auto before = backoff.retry_at();
    backoff.record(answered(s.status));
    EXPECT_EQ(backoff.failures_in_a_row(), s.failures_after);
    if (s.status == 413 || s.status == 400) {
      EXPECT_EQ(backoff.retry_at(), before);
    } else if (s.failures_after > 0) {
      EXPECT_EQ(backoff.retry_at(), clock->monotonic() + s.pause);
      EXPECT_FALSE(backoff.ready());
      clock->advance(s.pause - 1ms);
      EXPECT_FALSE(backoff.ready());
      clock->advance(1ms);
      EXPECT_TRUE(backoff.ready());
    }
    EXPECT_EQ(is_cloud_failure(answered(s.status)), s.status == 0 || s.status == 408 || s.status == 429 ||
                                                        s.status >= 500);
  }
  EXPECT_TRUE(backoff.ready());
  EXPECT_EQ(push_pause(7), 60s);
  EXPECT_EQ(push_pause(~0ull), 60s);
}

class PushLaneTest : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    auto made = create_sync_gateway();
    ASSERT_TRUE(made) << made.error();
    gateway_ = *made;
    clock_ = std::make_shared<runtime::ManualClock>();
    gateway_->lane->use_clock(clock_);
  }
  void submit(int n) { gateway_->lane->submit(rt().executor(), gateway_, kDevice, json{{"n", n}}); }
  std::set<int> pushed_numbers() const {
    std::set<int> out;
    for (const json& doc : cloud_->pushes(kDevice)) out.insert(doc["n"].get<int>());
    return out;
  }

  std::shared_ptr<SyncGateway> gateway_;
  std::shared_ptr<runtime::ManualClock> clock_;
};

TEST_F(PushLaneTest, ABurstHoldsOnePushAndThirtyTwoDocumentsTheOldestWaitingGiveWay) {
  cloud().hold_requests(CloudOp::push);
  submit(0);
  ASSERT_TRUE(eventually([&] { return cloud().requests_held() == 1; }));
  for (int n = 1; n < 100; ++n) submit(n);
  PushLane::Stats held = gateway_->lane->stats();
  EXPECT_EQ(held.submitted, 100u);
  EXPECT_EQ(held.in_flight, 1u);
  EXPECT_EQ(held.waiting, kLaneMaxWaiting);
  EXPECT_EQ(held.dropped, 100u - 1u - kLaneMaxWaiting);
  EXPECT_EQ(cloud().requests_held(), 1u);  // no second connection while one is out

  cloud().release_requests();
  ASSERT_TRUE(eventually([&] { return gateway_->lane->stats().pushed == 1 + kLaneMaxWaiting; }));
  ASSERT_TRUE(eventually([&] { return gateway_->lane->stats().in_flight == 0; }));
  // The first, then the newest 32, in the order they came.
  std::vector<int> expected = {0};
  for (int n = 100 - static_cast<int>(kLaneMaxWaiting); n < 100; ++n) expected.push_back(n);
  std::vector<int> pushed;
  for (const json& doc : cloud_->pushes(kDevice)) pushed.push_back(doc["n"].get<int>());
  EXPECT_EQ(pushed, expected);
  const PushLane::Stats after = gateway_->lane->stats();
  EXPECT_EQ(after.peak_in_flight, 1u);
  EXPECT_EQ(after.failed, 0u);
}

TEST_F(PushLaneTest, AFailingCloudPausesTheLaneOnTheCoresClockARefusedDocumentDoesNot) {
  cloud().script_fault(CloudFault::status(503, "down").on(CloudOp::push));
  submit(1);
  ASSERT_TRUE(eventually([&] { return gateway_->lane->stats().pushed == 1 && gateway_->lane->stats().in_flight == 0; }));
  EXPECT_EQ(gateway_->lane->stats().failures_in_a_row, 1u);

  // The next document waits out the pause (1 s of the core's clock), then goes.
  submit(2);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(cloud().request_count(CloudOp::push), 1u);
  clock_->advance(999ms);
  EXPECT_EQ(cloud().request_count(CloudOp::push), 1u);
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return gateway_->lane->stats().pushed == 2 && gateway_->lane->stats().in_flight == 0; }));
  EXPECT_EQ(pushed_numbers(), std::set<int>{2});
  EXPECT_EQ(gateway_->lane->stats().failures_in_a_row, 0u);

  // A document the cloud finds too large costs no pause: the next goes at once.
  cloud().set_max_body_bytes(200);
  gateway_->lane->submit(rt().executor(), gateway_, kDevice, json{{"n", 3}, {"pad", std::string(500, 'x')}});
  ASSERT_TRUE(eventually([&] { return gateway_->lane->stats().pushed == 3 && gateway_->lane->stats().in_flight == 0; }));
  submit(4);
  ASSERT_TRUE(eventually([&] { return gateway_->lane->stats().pushed == 4 && gateway_->lane->stats().in_flight == 0; }));
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(pushed_numbers(), (std::set<int>{2, 4}));
  EXPECT_EQ(gateway_->lane->stats().failed, 2u);
}

// The cloud's limit on a body, as its platform sets it: over it, 413 before any route looks
// at the request; the push says so, and it is no failure of the cloud.
TEST_F(PushLaneTest, AnOverLargePushIsRefusedWith413AndIsNoCloudFailure) {
  const std::size_t limit = testing::kCloudMaxBodyBytes;
  json big = {{"pad", std::string(limit, 'x')}};
  PushOutcome refused = run(push_mini_state_outcome(gateway_, kDevice, big));
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.http_status, 413);
  EXPECT_EQ(refused.status.error(), "Push API error (413 Payload Too Large): Request Entity Too Large");
  EXPECT_FALSE(is_cloud_failure(refused));
  const auto seen = cloud().requests(CloudOp::push);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 413);
  EXPECT_EQ(seen[0].refusal, "Payload too large");
  EXPECT_TRUE(cloud().pushes(kDevice).empty());

  // Just within the limit: taken.
  const std::string within_text = R"({"pad":")" + std::string(limit - 10, 'x') + R"("})";
  ASSERT_EQ(within_text.size(), limit);
  PushOutcome taken = run(push_document_outcome(gateway_, kDevice, "", within_text));
  EXPECT_TRUE(taken.status) << taken.status.error();
  EXPECT_EQ(taken.http_status, 200);
  EXPECT_EQ(cloud().pushes(kDevice).size(), 1u);
}

}  // namespace
}  // namespace quorvel::sync_gateway
