#include <gtest/gtest.h>

#include "records/futures_order.hpp"

using namespace quorvel;
using namespace quorvel::records;

TEST(FuturesOrder, Smoke) {
  auto r = parse_futures_orders(R"([{"orderId":"42","symbol":"BTCUSDT","side":"BUY","origQty":"1","price":"2","time":5,"status":"NEW","type":"LIMIT"}])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].orderId, 42u);
}
