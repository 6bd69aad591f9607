// The client-side subscription bookkeeping: Publish responses become deliveries in order, each
// notification message once; keep-alives are neither delivered nor acknowledged; a subscription
// the server ended is created again.
#include <gtest/gtest.h>

#include "ua/subscription_set.h"

namespace {

// Builds a Publish response for one subscription and sequence number, with one data change per
// pair of client handle and Int32 value; an empty list gives a message with no data changes.
ua::PublishResponse Response(uint32_t subscriptionId, uint32_t sequence,
                             std::vector<std::pair<uint32_t, int32_t>> changes) {
  ua::PublishResponse r;
  r.subscriptionId = subscriptionId;
  r.notification.sequenceNumber = sequence;
  for (const auto& [handle, value] : changes) {
    ua::DataValue dv;
    dv.value = ua::Variant(value);
    r.notification.dataChanges.push_back({handle, dv});
  }
  return r;
}

// Reduces deliveries to (node text, Int32 value) pairs so that order and content can be compared
// in one step.
std::vector<std::pair<std::string, int32_t>> Seen(const std::vector<ua::Delivery>& deliveries) {
  std::vector<std::pair<std::string, int32_t>> out;
  for (const auto& d : deliveries) out.emplace_back(d.node.text, *d.value.value->As<int32_t>());
  return out;
}

class SubscriptionSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers nodes A and B in one subscription; the tests then use client handles 1 and 2 for A
    // and B.
    handle_ = set_.Add({ua::NodeId::String(2, "A"), ua::NodeId::String(2, "B")}, {}, {}, {});
    // Marks the subscription as created under server id 77, with one Good status per item.
    set_.MarkCreated(handle_, 77, {ua::status::Good, ua::status::Good});
  }
  ua::SubscriptionSet set_;
  uint32_t handle_ = 0;
};

TEST_F(SubscriptionSetTest, DeliversInResponseOrderAndAcknowledges) {
  const auto first = set_.OnPublish(Response(77, 1, {{1, 10}, {2, 20}, {1, 11}}));
  EXPECT_EQ(Seen(first), (std::vector<std::pair<std::string, int32_t>>{{"A", 10}, {"B", 20}, {"A", 11}}));
  const auto second = set_.OnPublish(Response(77, 2, {{2, 21}}));
  EXPECT_EQ(Seen(second), (std::vector<std::pair<std::string, int32_t>>{{"B", 21}}));
  const auto acks = set_.TakeAcknowledgements();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].subscriptionId, 77u);
  EXPECT_EQ(acks[0].sequenceNumber, 1u);
  EXPECT_EQ(acks[1].sequenceNumber, 2u);
  EXPECT_TRUE(set_.TakeAcknowledgements().empty());
  // Counts data changes, not messages: 3 in the first response plus 1 in the second gives 4.
  EXPECT_EQ(set_.notificationsReceived(), 4u);
}

TEST_F(SubscriptionSetTest, AMessageSeenBeforeIsAcknowledgedButNotDeliveredAgain) {
  set_.OnPublish(Response(77, 5, {{1, 1}}));
  set_.TakeAcknowledgements();
  EXPECT_TRUE(set_.OnPublish(Response(77, 5, {{1, 1}})).empty());
  // Sequence 4 is below the 5 already delivered, so it is dropped as well.
  EXPECT_TRUE(set_.OnPublish(Response(77, 4, {{1, 0}})).empty());
  EXPECT_EQ(set_.TakeAcknowledgements().size(), 2u);  // the server may forget them
  EXPECT_EQ(set_.OnPublish(Response(77, 6, {{1, 2}})).size(), 1u);
  // Only the first 5 and the 6 are counted; the repeated 5 and the 4 add nothing.
  EXPECT_EQ(set_.notificationsReceived(), 2u);
}

TEST_F(SubscriptionSetTest, KeepAliveIsNeitherDeliveredNorAcknowledged) {
  EXPECT_TRUE(set_.OnPublish(Response(77, 1, {})).empty());
  EXPECT_TRUE(set_.TakeAcknowledgements().empty());
  // The keep-alive carries the next sequence number; the real message with it still arrives.
  EXPECT_EQ(set_.OnPublish(Response(77, 1, {{1, 3}})).size(), 1u);
}

TEST_F(SubscriptionSetTest, UnknownItemsAndSubscriptionsAreIgnored) {
  // The server id 78 does not match the 77 given to MarkCreated.
  EXPECT_TRUE(set_.OnPublish(Response(78, 1, {{1, 1}})).empty());
  // Handle 9 matches no item and is skipped, while handle 2 is still delivered.
  EXPECT_EQ(Seen(set_.OnPublish(Response(77, 1, {{9, 1}, {2, 2}}))),
            (std::vector<std::pair<std::string, int32_t>>{{"B", 2}}));
}

TEST_F(SubscriptionSetTest, EndedOrLostSubscriptionsAreCreatedAgain) {
  EXPECT_FALSE(set_.NeedsCreate());
  EXPECT_EQ(set_.CreatedCount(), 1u);
  ua::PublishResponse ended = Response(77, 3, {});
  ended.notification.statusChange = ua::StatusCode(ua::status::BadTimeout);
  EXPECT_TRUE(set_.OnPublish(ended).empty());
  EXPECT_TRUE(set_.NeedsCreate());
  EXPECT_EQ(set_.CreatedCount(), 0u);

  // The same subscription comes back under a new server id, 90.
  set_.MarkCreated(handle_, 90, {});
  set_.OnPublish(Response(90, 7, {{1, 1}}));
  set_.MarkAllLost();  // a new session: created again, sequence numbers start anew
  EXPECT_TRUE(set_.NeedsCreate());
  // The acknowledgement owed for sequence 7 on subscription 90 is dropped along with the lost
  // session.
  EXPECT_TRUE(set_.TakeAcknowledgements().empty());
  set_.MarkCreated(handle_, 91, {});
  // Sequence 1 is delivered again on the new id even though 7 was seen before.
  EXPECT_EQ(set_.OnPublish(Response(91, 1, {{1, 5}})).size(), 1u);
}

}  // namespace
