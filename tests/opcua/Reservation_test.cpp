// Reservation of a node tree on an in-memory "ReservedBy" with a manual clock in UTC.
#include "opcua/Reservation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/time_zone.h"

namespace {

using namespace std::chrono_literals;
using Reservation::ReservationPort;

// 2025-05-06 14:15:30.123 UTC.
const verkbro::Clock::WallTime kNow = verkbro::Clock::WallTime(1746540930123ms);

// "ReservedBy" and the request variables of one device, with the clock and a journal.
class FakeDevice final : public ReservationPort {
 public:
  // Now() and Sleep() read and advance this clock, so every expiry written into a claim follows
  // from kNow plus the pauses before it. For example, a claim written after only "sleep 0" with a
  // 30 s lifetime expires at kNow + 30 s, "20250506141600123".
  verkbro::ManualClock clock{kNow};
  // The whole value of "ReservedBy", as "<session>;<17-digit expiry>" in the tests that follow, or
  // empty when nobody holds the device.
  std::string reservedBy;
  std::map<std::string, std::string> vars;
  std::vector<std::string>
      journal;  // "read", "write <text>", "sleep <ms>", "SkrivString <n>=<v>", "LesStringPM <n> <s>"
  std::function<void()> onReadBack;  // runs at the 100 ms pause between a claim and its read-back
  std::string failWith;              // when set, every access to "ReservedBy" throws it
  std::string response = "OK";

  // failWith is checked before journalling, so a failing access leaves no "read" or "write" entry
  // behind.
  std::string ReadReservedBy() override {
    if (!failWith.empty()) throw std::runtime_error(failWith);
    journal.push_back("read");
    return reservedBy;
  }
  void WriteReservedBy(const std::string& text) override {
    if (!failWith.empty()) throw std::runtime_error(failWith);
    journal.push_back("write " + text);
    reservedBy = text;
  }
  void SkrivString(const std::string& name, const std::string& value) override {
    journal.push_back("SkrivString " + name + "=" + value);
    vars[name] = value;
  }
  // The response "throw" makes the request exchange fail as a dropped connection would, while
  // "ReservedBy" stays usable for the release that follows.
  std::string LesStringPM(const std::string& name, int seconds) override {
    journal.push_back("LesStringPM " + name + " " + std::to_string(seconds));
    if (response == "throw") throw std::runtime_error("Read Response: BadNotConnected");
    return response;
  }
  verkbro::Clock::WallTime Now() override { return clock.Now(); }
  // The pause is journalled before the hook runs and before the clock moves. Only a pause of
  // exactly 100 ms fires onReadBack, so the "sleep 0" before a claim never does.
  void Sleep(std::chrono::milliseconds d) override {
    journal.push_back("sleep " + std::to_string(d.count()));
    if (d == 100ms && onReadBack) onReadBack();
    clock.Sleep(d);
  }

  // rfind(prefix, 0) == 0 is a starts-with test, so "write" also counts the empty "write " of a
  // release.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : journal) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

using TidTest = verkbro::test::UtcTest;

// Tid(time, seconds) gives year, month, day, hour, minute, second and milliseconds of the shifted
// time. For example, kNow + 30 s is 14:16:00.123 and kNow - 31 s is 14:14:59.123.
TEST_F(TidTest, SeventeenDigitsOfLocalTime) {
  EXPECT_EQ(Tid(kNow, 0), "20250506141530123");
  EXPECT_EQ(Tid(kNow, 30), "20250506141600123");
  EXPECT_EQ(Tid(kNow, -31), "20250506141459123");
  // 14:15:30.123 + 9 h 45 min is 00:00:30.123 of the next day.
  EXPECT_EQ(Tid(kNow + 9h + 45min, 0), "20250507000030123");  // the date turns over
  const verkbro::test::ScopedTimeZone norway(verkbro::test::kNorwayZoneRule);
  EXPECT_EQ(Tid(kNow, 0), "20250506161530123");  // summer time, two hours ahead
  EXPECT_EQ(Tid(1).size(), 17u);
}

using ReserverTest = verkbro::test::UtcTest;

// A claim without ';' counts as free. A foreign claim whose expiry equals now (…123) still counts
// as running, and only one a millisecond earlier (…122) is taken over. Our own claim is renewed
// whether or not it has run out.
TEST_F(ReserverTest, ClaimsWhatCountsAsFreeAndLeavesARunningForeignClaim) {
  const std::string me = "VerkbroM0001S250506141500";
  const std::string myClaim = me + ";" + "20250506141600123";  // now + 30 s
  struct Case {
    const char* name;
    std::string before;
    bool claimed;
    int reads;
  };
  const Case cases[] = {
      {"empty", "", true, 2},
      {"no separator", "X", true, 2},
      {"foreign, expired", "OtherS250506140000;20250506141530122", true, 2},
      {"foreign, running", "OtherS250506140000;20250506141530124", false, 200},
      {"foreign, expiring now", "OtherS250506140000;20250506141530123", false, 200},
      {"own, running", me + ";20250506141700000", true, 2},
      {"own, expired", me + ";20250506140000000", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    device.reservedBy = c.before;
    bool reserved = !c.claimed;  // shows that the result is stored
    EXPECT_EQ(Reservation::Reserver(device, me, reserved, 30, 20), c.claimed);
    EXPECT_EQ(reserved, c.claimed);
    // A budget of 20 gives 20 × 10 = 200 attempts, and a refused attempt is a single read.
    EXPECT_EQ(device.Count("read"), c.reads);
    // The read-back after the 100 ms pause confirms the write. The expiry is kNow + 30 s because
    // the "sleep 0" before the write does not move the clock.
    if (c.claimed) {
      EXPECT_EQ(device.journal,
                (std::vector<std::string>{"read", "sleep 0", "write " + myClaim, "sleep 100", "read"}));
      EXPECT_EQ(device.reservedBy, myClaim);
    } else {
      // Attempts follow each other without a pause and write nothing.
      EXPECT_EQ(device.journal.size(), 200u);
      EXPECT_EQ(device.reservedBy, c.before);
    }
  }
}

// With a budget of 2 there are 20 attempts. The first one reads, writes, pauses and reads back,
// and that read-back finds the foreign claim, which runs until 14:16:00.999. The other 19 attempts
// then only read: 20 + 1 reads and a single write.
TEST_F(ReserverTest, ALostRaceGoesOnWithTheRemainingAttempts) {
  FakeDevice device;
  // Another client writes its claim between our write and our read-back.
  device.onReadBack = [&] { device.reservedBy = "OtherS1;20250506141600999"; };
  bool reserved = true;
  EXPECT_FALSE(Reservation::Reserver(device, "Me", reserved, 30, 2));
  EXPECT_FALSE(reserved);
  EXPECT_EQ(device.Count("write"), 1);
  EXPECT_EQ(device.Count("read"), 20 + 1);  // 20 attempts, one of them with a read-back
  EXPECT_EQ(device.reservedBy, "OtherS1;20250506141600999");
}

// The single read shows that the loop body runs before the budget is checked. A free device is
// still claimed in that one attempt.
TEST_F(ReserverTest, ANonPositiveBudgetStillMakesOneAttempt) {
  for (const int timeout : {0, -3}) {
    FakeDevice device;
    device.reservedBy = "Other;99999999999999999";
    bool reserved = true;
    EXPECT_FALSE(Reservation::Reserver(device, "Me", reserved, 30, timeout));
    EXPECT_EQ(device.Count("read"), 1);
    FakeDevice freeDevice;
    EXPECT_TRUE(Reservation::Reserver(freeDevice, "Me", reserved, 30, timeout));
  }
}

// An empty session name turns reservation off: Reserver answers true and Frigi returns at once,
// neither touches the flag, and the device sees no access at all.
TEST_F(ReserverTest, NotInUseTouchesNothing) {
  FakeDevice device;
  device.reservedBy = "Other;99999999999999999";
  bool reserved = false;
  EXPECT_TRUE(Reservation::Reserver(device, "", reserved, 30, 20));
  EXPECT_FALSE(reserved);
  reserved = true;
  Reservation::Frigi(device, "", reserved);
  EXPECT_TRUE(reserved);
  EXPECT_TRUE(device.journal.empty());
}

// The exception passes out before the flag is set or cleared, so a caller still believes what it
// believed before the call.
TEST_F(ReserverTest, AFailingReadPassesOutAndLeavesReservedAlone) {
  FakeDevice device;
  device.failWith = "Read ReservedBy: BadNodeIdUnknown";
  bool reserved = true;
  EXPECT_THROW(Reservation::Reserver(device, "Me", reserved, 30, 20), std::runtime_error);
  EXPECT_TRUE(reserved);
  EXPECT_THROW(Reservation::Frigi(device, "Me", reserved), std::runtime_error);
  EXPECT_TRUE(reserved);
}

using FrigiTest = verkbro::test::UtcTest;

// Only the text before ';' is compared with our name, so a bare "Me" without a separator is not
// ours to clear. When we do not hold the device, Frigi does not even read. In each case the flag
// ends up false.
TEST_F(FrigiTest, ClearsOnlyOurOwnClaim) {
  struct Case {
    const char* name;
    std::string value;
    bool wasReserved;
    std::string after;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"own claim", "Me;20250506141600123", true, "", {"read", "write "}},
      // Our claim ran out and another client took the device over: its claim stays.
      {"taken over", "Other;20250506141700000", true, "Other;20250506141700000", {"read"}},
      {"already empty", "", true, "", {"read"}},
      {"owner name only", "Me", true, "Me", {"read"}},
      {"not holding", "Me;20250506141600123", false, "Me;20250506141600123", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    device.reservedBy = c.value;
    bool reserved = c.wasReserved;
    Reservation::Frigi(device, "Me", reserved);
    EXPECT_FALSE(reserved);
    EXPECT_EQ(device.reservedBy, c.after);
    EXPECT_EQ(device.journal, c.journal);
  }
}

// Our claim expires at kNow + 30 s, so after 31 s Other's Reserver treats it as expired and
// overwrites it.
TEST_F(FrigiTest, AfterATakeoverOfOurExpiredClaim) {
  FakeDevice device;
  bool reserved = false;
  ASSERT_TRUE(Reservation::Reserver(device, "Me", reserved, 30, 20));
  // 31 s later our claim has run out and another client claims the device.
  device.clock.Advance(31s);
  bool otherReserved = false;
  ASSERT_TRUE(Reservation::Reserver(device, "Other", otherReserved, 30, 20));
  const std::string otherClaim = device.reservedBy;
  Reservation::Frigi(device, "Me", reserved);
  EXPECT_FALSE(reserved);
  EXPECT_EQ(device.reservedBy, otherClaim);
  Reservation::Frigi(device, "Other", otherReserved);
  EXPECT_EQ(device.reservedBy, "");
}

using SendRequestTest = verkbro::test::UtcTest;

// The seconds argument also sets the claim's lifetime: kNow + 7 s gives "…141537123". Response is
// cleared before Request is written, so the answer read next cannot be a stale one. The claim is
// released again after the answer.
TEST_F(SendRequestTest, ReservedExchangeAndRelease) {
  FakeDevice device;
  device.response = "OK";
  bool reserved = false;
  EXPECT_EQ(Reservation::SendRequestOgLesResponse(device, "Me", reserved, "Kontakt", 7), "OK");
  EXPECT_FALSE(reserved);
  EXPECT_EQ(device.journal,
            (std::vector<std::string>{"read", "sleep 0", "write Me;20250506141537123", "sleep 100", "read",
                                      "SkrivString Response=", "SkrivString Request=Kontakt",
                                      "LesStringPM Response 7", "read", "write "}));
}

// "Reservert" comes back without any request being written. The 100 reads match a budget of 10 at
// 10 attempts per unit.
TEST_F(SendRequestTest, AForeignClaimAnswersReservert) {
  FakeDevice device;
  device.reservedBy = "Other;99999999999999999";
  bool reserved = false;
  EXPECT_EQ(Reservation::SendRequestOgLesResponse(device, "Me", reserved, "Kontakt", 7), "Reservert");
  EXPECT_EQ(device.Count("SkrivString"), 0);
  EXPECT_EQ(device.Count("read"), 10 * 10);  // the budget of Reserver(7, 10)
}

// The release still runs when the exchange throws: the claim is cleared and the flag is false
// while the exception passes out.
TEST_F(SendRequestTest, ReleasesAlsoWhenTheExchangeThrows) {
  FakeDevice device;
  device.response = "throw";
  bool reserved = false;
  EXPECT_THROW(Reservation::SendRequestOgLesResponse(device, "Me", reserved, "Kontakt", 7),
               std::runtime_error);
  EXPECT_FALSE(reserved);
  EXPECT_EQ(device.reservedBy, "");
}

}  // namespace
