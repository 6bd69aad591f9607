// The table of outstanding requests: each entry completes exactly once, by its response, its
// deadline or a failure of the whole connection; late responses are reported as unknown.
#include <gtest/gtest.h>

#include "ua/request_table.h"

namespace {

using Clock = ua::RequestTable::Clock;
using namespace std::chrono_literals;

struct Outcome {
  int calls = 0;
  ua::StatusCode status;
  std::vector<uint8_t> body;
};

ua::RequestTable::Callback Record(Outcome& o) {
  return [&o](ua::StatusCode status, std::vector<uint8_t>&& body) {
    ++o.calls;
    o.status = status;
    o.body = std::move(body);
  };
}

TEST(RequestTable, ResponseCompletesOnceAndLateResponseIsUnknown) {
  ua::RequestTable table;
  Outcome a;
  const auto t0 = Clock::now();
  table.Add(1, t0 + 60s, Record(a));
  EXPECT_TRUE(table.Complete(1, {1, 2, 3}));
  EXPECT_FALSE(table.Complete(1, {4}));
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(a.status.IsGood());
  EXPECT_EQ(a.body, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(table.size(), 0u);
}

TEST(RequestTable, ExpireFailsOnlyEntriesPastTheirDeadline) {
  ua::RequestTable table;
  Outcome early, late;
  const auto t0 = Clock::now();
  table.Add(1, t0 + 60s, Record(early));
  table.Add(2, t0 + 120s, Record(late));
  EXPECT_EQ(table.Expire(t0 + 59s), 0u);
  EXPECT_EQ(table.Expire(t0 + 60s), 1u);
  EXPECT_EQ(early.status, ua::StatusCode(ua::status::BadTimeout));
  EXPECT_EQ(late.calls, 0);
  // The response that arrives after the time-out finds no entry.
  EXPECT_FALSE(table.Complete(1, {}));
  EXPECT_EQ(early.calls, 1);
}

TEST(RequestTable, FailAllAndRemove) {
  ua::RequestTable table;
  Outcome a, b, c;
  const auto t0 = Clock::now();
  table.Add(1, t0 + 60s, Record(a));
  table.Add(2, t0 + 60s, Record(b));
  table.Add(3, t0 + 60s, Record(c));
  EXPECT_TRUE(table.Remove(3));
  EXPECT_EQ(table.FailAll(ua::status::BadConnectionClosed), 2u);
  EXPECT_EQ(a.status, ua::StatusCode(ua::status::BadConnectionClosed));
  EXPECT_EQ(b.status, ua::StatusCode(ua::status::BadConnectionClosed));
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
