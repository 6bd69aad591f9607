// Reads, writes, the write queue, the timed reads and the read cache of the access layer on an
// in-memory server with a manual clock.
#include <gtest/gtest.h>

#include <functional>

#include "opcua/UaValues.h"
#include "tests/opcua/memory_fixture.h"
#include "ua/error.h"
#include "ua/node_id_text.h"

namespace verkbro::test {
namespace {

using namespace std::chrono_literals;

// The fixture adds three typed variables under the root Types folder, connects with InitTorvex and
// clears the journal, so each test counts only its own server calls.
class OpcUaModulValuesTest : public MemoryModulTest {
 protected:
  void SetUp() override {
    MemoryModulTest::SetUp();
    server->Set("ns=2;s=Types.Int16", int16_t{250});
    server->Set("ns=2;s=Types.Double", 1.5);
    server->Set("ns=2;s=Types.Boolean", true);
    std::string error;
    ASSERT_TRUE(InitTorvex(error)) << error;
    server->ClearJournal();
  }
  // In the table InitTorvex sets up, number 1 is Response and there are three entries, as the
  // journal and range checks below show.
  const std::string kRequest = "ns=2;s=M0001.Torvex.Request";
  const std::string kResponse = "ns=2;s=M0001.Torvex.Response";
  const std::string kAlive = "ns=2;s=M0001.Torvex.Alive";
};

// Each call must set Action to its own label. A by-number read leaves the name part empty, while
// LesVariant puts the number in. Names after SetPrefix("X") get "X.", and a leading dot skips the
// prefix.
TEST_F(OpcUaModulValuesTest, EachOperationNamesItselfInAction) {
  server->Set("ns=2;s=M0001.Torvex.X.Count", int32_t{7});
  server->Set(kAlive, std::string("5"));
  modul->SetPrefix("X");
  const struct {
    std::function<void()> call;
    std::string action;
  } cases[] = {
      {[&] { modul->LesString(0); }, "LesString "},
      {[&] { modul->LesString("Count"); }, "LesString X.Count"},
      {[&] { modul->LesString("Count", 1); }, "LesStringTimeout X.Count"},
      {[&] { modul->LesString(0, 0); }, "LesStringTimeout "},
      {[&] { modul->LesInteger("Count"); }, "LesInteger X.Count"},
      {[&] { modul->LesInteger(2); }, "LesInteger "},
      {[&] { modul->LesVariant(".Types.Int16"); }, "LesVariant Types.Int16"},
      {[&] { modul->LesVariant(2); }, "LesVariant 2"},
      {[&] { modul->NodeType("Count"); }, "NodeType X.Count"},
      {[&] { modul->LesVariabler(); }, "Leser 3 variabler"},
      {[&] { modul->VariantTabell(0); }, "VariantTabell "},
      {[&] { modul->VariantAntall(); }, "VariantAntall"},
      {[&] { modul->SkrivString(1, "a"); }, "SkrivString "},
      {[&] { modul->SkrivString("Count", "1"); }, "SkrivString X.Count"},
      {[&] { modul->SkrivInteger("Count", 3); }, "SkrivInteger X.Count"},
      {[&] { modul->SkrivReal(".Types.Double", 2.5); }, "SkrivReal Types.Double"},
      {[&] { modul->SkrivBoolean(".Types.Boolean", false); }, "SkrivBoolean Types.Boolean"},
      {[&] { modul->SkrivVariant(".Types.Int16", TVariant(int32_t{5}), varSmallint); },
       "SkrivVariant Types.Int16"},
      {[&] { modul->SkrivVariant(1, TVariant("v")); }, "SkrivVariant "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Action is cleared first, so a call that sets nothing fails the check instead of showing the
    // previous call's label.
    modul->Action.clear();
    EXPECT_NO_THROW(c.call());
    EXPECT_EQ(modul->Action, c.action);
  }
}

// Text from reads uses a decimal comma and "True". The float 0.1f shows as "0,1" rather than its
// double expansion. A null gives "" or 0, and text "42" parses as an integer.
TEST_F(OpcUaModulValuesTest, ValuesAsText) {
  server->Set("ns=2;s=Types.Float", 0.1f);
  server->Set("ns=2;s=Types.Null", ua::Variant());
  server->Set("ns=2;s=Types.DateTime", ua::DateTime::FromUnixMicros(1746533730'000'000));
  server->Set("ns=2;s=Types.Text", std::string("42"));
  EXPECT_EQ(modul->LesString(".Types.Double"), "1,5");
  EXPECT_EQ(modul->LesString(".Types.Float"), "0,1");
  EXPECT_EQ(modul->LesString(".Types.Boolean"), "True");
  EXPECT_EQ(modul->LesString(".Types.Int16"), "250");
  EXPECT_EQ(modul->LesString(".Types.Null"), "");
  EXPECT_EQ(modul->LesString(".Types.DateTime"), "06.05.2025 14:15:30");
  EXPECT_EQ(modul->LesInteger(".Types.Text"), 42);
  EXPECT_EQ(modul->LesInteger(".Types.Null"), 0);
  EXPECT_EQ(modul->NodeType(".Types.Int16"), varSmallint);
  EXPECT_EQ(modul->LesDateTime(".Types.DateTime"), std::chrono::system_clock::from_time_t(1746533730));
}

// The table has three entries, so 3 is the first number outside it. Every call must raise before
// any server call or wait: the journal stays empty and even the timed read sleeps zero times.
TEST_F(OpcUaModulValuesTest, ANodeNumberOutsideTheTableRaisesBeforeAnyServerAccess) {
  for (const int nodeNo : {-1, 3, 1000}) {
    SCOPED_TRACE(nodeNo);
    EXPECT_THROW(modul->LesString(nodeNo), std::out_of_range);
    EXPECT_THROW(modul->LesString(nodeNo, 5), std::out_of_range);
    EXPECT_THROW(modul->SkrivString(nodeNo, "x"), std::out_of_range);
    EXPECT_THROW(modul->SkrivVariant(nodeNo, TVariant(1.0), varSmallint), std::out_of_range);
    EXPECT_THROW(modul->LesVariant(nodeNo), std::out_of_range);
    EXPECT_THROW(modul->VariantTabell(nodeNo), std::out_of_range);
  }
  EXPECT_TRUE(server->Journal().empty());
  EXPECT_EQ(clock.clock.SleepCount(), 0);
}

// A server error keeps the form "Read <node>: <status> (<code>)", and Action is set before the
// read, so it survives the throw.
TEST_F(OpcUaModulValuesTest, ServerErrorsPassUnchanged) {
  try {
    modul->LesString("Missing");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Read ns=2;s=M0001.Torvex.Missing: BadNodeIdUnknown (0x80340000)");
  }
  EXPECT_EQ(modul->Action, "LesString Missing");
  modul->Avslutt();
  EXPECT_THROW(modul->SkrivString(0, ""), std::exception);  // not connected: the session's error
}

// Characters outside the ANSI code page arrive as "?": å and € pass, ć and Ω do not.
TEST_F(OpcUaModulValuesTest, SkrivStringPassesTheAnsiCodePage) {
  modul->SkrivString("Response", "Kåre ć Ω €");
  EXPECT_EQ(server->Get(kResponse), ua::Variant(std::string("Kåre ? ? €")));
}

// Each typed write sends its own type: Int32 for SkrivInteger, Double, Boolean, a UA DateTime, and
// for SkrivVariant without a type code, the variant's own type (here a byte).
TEST_F(OpcUaModulValuesTest, WritesSendTheTypeOfTheirValue) {
  const auto when = std::chrono::system_clock::from_time_t(1746533730);
  modul->SkrivInteger("Response", -7);
  EXPECT_EQ(server->Get(kResponse), ua::Variant(int32_t{-7}));
  modul->SkrivReal("Response", 2.25);
  EXPECT_EQ(server->Get(kResponse), ua::Variant(2.25));
  modul->SkrivBoolean("Response", true);
  EXPECT_EQ(server->Get(kResponse), ua::Variant(true));
  modul->SkrivDateTime("Response", when);
  EXPECT_EQ(server->Get(kResponse), ua::Variant(ua::DateTime::FromUnixMicros(1746533730'000'000)));
  modul->SkrivVariant("Response", TVariant(uint8_t{9}));
  EXPECT_EQ(server->Get(kResponse), ua::Variant(uint8_t{9}));
}

// With a type code the value is converted before sending: "300" becomes Int16 300 and 12.5 arrives
// as 12.
TEST_F(OpcUaModulValuesTest, SkrivVariantConvertsToTheTypeCodeFirst) {
  modul->SkrivVariant(".Types.Int16", TVariant(std::string("300")), varSmallint);
  EXPECT_EQ(server->Get("ns=2;s=Types.Int16"), ua::Variant(int16_t{300}));
  modul->SkrivVariant(".Types.Int16", TVariant(12.5), varSmallint);
  EXPECT_EQ(server->Get("ns=2;s=Types.Int16"), ua::Variant(int16_t{12}));
  server->ClearJournal();
  modul->AutoUpdate = false;
  // 70000 does not fit Int16 and "abc" is not a number. Both raise EVariantError before the write
  // is queued, so with AutoUpdate off neither the queue nor the journal changes.
  EXPECT_THROW(modul->SkrivVariant(".Types.Int16", TVariant(int32_t{70000}), varSmallint), EVariantError);
  EXPECT_THROW(modul->SkrivVariant(".Types.Int16", TVariant("abc"), varSmallint), EVariantError);
  EXPECT_TRUE(modul->WriteQueue().empty());  // a failed conversion queues nothing
  EXPECT_TRUE(server->Journal().empty());
}

// With AutoUpdate off, every write joins the queue. Update then sends all three in one WriteValues
// call, in the order they were queued.
TEST_F(OpcUaModulValuesTest, QueuedWritesGoInOneBatchInQueueOrder) {
  modul->AutoUpdate = false;
  modul->SkrivInteger(".Types.Int16", 5);
  modul->SkrivString(1, "svar");
  modul->SkrivString("Alive", "x");
  EXPECT_TRUE(server->Journal().empty());
  EXPECT_EQ(modul->WriteQueue().size(), 3u);

  // While AutoUpdate is True, Update sends nothing and leaves Action and the queue.
  modul->AutoUpdate = true;
  modul->Action = "before";
  modul->Update();
  EXPECT_EQ(modul->Action, "before");
  EXPECT_EQ(modul->WriteQueue().size(), 3u);

  modul->AutoUpdate = false;
  modul->Update();
  EXPECT_EQ(server->Journal(), (std::vector<std::string>{"WriteValues ns=2;s=Types.Int16=5;" + kResponse +
                                                         "=svar;" + kAlive + "=x"}));
  EXPECT_EQ(modul->Action, "Skrive 3 variabler");
  EXPECT_TRUE(modul->WriteQueue().empty());

  // An empty queue: no call, Action kept.
  modul->Update();
  EXPECT_EQ(server->Journal().size(), 1u);
  EXPECT_EQ(modul->Action, "Skrive 3 variabler");
}

// BadTimeout means no answer. The queue keeps both items while Action already names the count, and
// the retry after ClearFaults sends them.
TEST_F(OpcUaModulValuesTest, AFailedUpdateKeepsTheQueue) {
  modul->AutoUpdate = false;
  modul->SkrivInteger(".Types.Int16", 5);
  modul->SkrivString(1, "svar");
  server->Fail("WriteValues", "BadTimeout");
  EXPECT_THROW(modul->Update(), std::runtime_error);
  EXPECT_EQ(modul->WriteQueue().size(), 2u);
  EXPECT_EQ(modul->Action, "Skrive 2 variabler");
  server->ClearFaults();
  modul->Update();
  EXPECT_TRUE(modul->WriteQueue().empty());
  EXPECT_EQ(server->Get(kResponse), ua::Variant(std::string("svar")));
}

// A long queue goes in several calls. When a later call gets no answer, the items of the calls
// answered before it were applied and leave the queue; the rest stays and is sent once more.
TEST_F(OpcUaModulValuesTest, AFailedCallOfASplitWriteKeepsOnlyTheItemsNotAnswered) {
  // SetWriteBatch(2) splits the three items into a call with Int16 and Response and a second with
  // Alive. The fault matches only the second, so Response is written and only Alive stays queued
  // for the retry.
  server->SetWriteBatch(2);
  modul->AutoUpdate = false;
  modul->SkrivInteger(".Types.Int16", 5);
  modul->SkrivString(1, "svar");
  modul->SkrivString("Alive", "x");
  server->Fail("WriteValues " + kAlive, "BadTimeout");
  EXPECT_THROW(modul->Update(), std::runtime_error);
  EXPECT_EQ(server->Get(kResponse), ua::Variant(std::string("svar")));
  ASSERT_EQ(modul->WriteQueue().size(), 1u);
  EXPECT_EQ(ua::ToString(modul->WriteQueue()[0].node), kAlive);

  server->ClearFaults();
  server->ClearJournal();
  modul->Update();
  EXPECT_EQ(server->Journal(), (std::vector<std::string>{"WriteValues " + kAlive + "=x"}));
  EXPECT_TRUE(modul->WriteQueue().empty());
}

// Once the server has answered, the queue is empty: refused items fail the update by name and
// status, and neither they nor the accepted ones are ever sent again.
TEST_F(OpcUaModulValuesTest, AnAnsweredUpdateEmptiesTheQueueAndNamesEveryRefusal) {
  // The two read-only nodes are refused, while Response between them is accepted.
  server->SetReadOnly(kAlive);
  server->SetReadOnly(kRequest);
  modul->AutoUpdate = false;
  modul->SkrivString("Request", "r");
  modul->SkrivString(1, "svar");
  modul->SkrivString("Alive", "x");
  try {
    modul->Update();
    ADD_FAILURE() << "a refused item must fail the update";
  } catch (const ua::Error& e) {
    // Refusals are joined with "; " in queue order, and the exception carries the refusal status.
    EXPECT_EQ(std::string(e.what()), "Write " + kRequest + ": BadNotWritable (0x803B0000); Write " + kAlive +
                                         ": BadNotWritable (0x803B0000)");
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadNotWritable));
  }
  EXPECT_EQ(server->Get(kResponse), ua::Variant(std::string("svar"))) << "the other item was written";
  EXPECT_TRUE(modul->WriteQueue().empty());
  EXPECT_EQ(modul->Action, "Skrive 3 variabler");

  // The next update sends its own values only.
  server->ClearJournal();
  // Refused items were dropped, so the next Update's journal holds only the new Response write.
  modul->SkrivString(1, "neste");
  modul->Update();
  EXPECT_EQ(server->Journal(), (std::vector<std::string>{"WriteValues " + kResponse + "=neste"}));

  // SendQueue hands the refusals to the caller by queue place instead of raising.
  modul->SkrivString(1, "a");
  modul->SkrivString("Alive", "b");
  // Positions count from 0 in queue order: Response is 0 and the refused Alive is 1.
  const std::vector<OpcUaRefusedWrite> refused = modul->SendQueue();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].position, 1u);
  EXPECT_EQ(refused[0].Text(), "Write " + kAlive + ": BadNotWritable (0x803B0000)");
  EXPECT_TRUE(modul->WriteQueue().empty());
  EXPECT_EQ(server->Get(kResponse), ua::Variant(std::string("a")));
}

// A timed read by name reads every 250 ms, four reads per second, waiting between reads but not
// before the first. For 7 s that is 28 reads and 27 waits, 27 × 250 = 6750 ms; zero or negative
// seconds give one read and no wait.
TEST_F(OpcUaModulValuesTest, TimedReadByNameCountsReadsAndWaits) {
  const struct {
    int seconds;
    int reads;
    std::chrono::milliseconds slept;
  } cases[] = {{7, 28, 6750ms}, {35, 140, 34750ms}, {0, 1, 0ms}, {-3, 1, 0ms}, {1, 4, 750ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    server->ClearJournal();
    const auto before = clock.clock.SleptTotal();
    EXPECT_EQ(modul->LesString("Response", c.seconds), "");
    EXPECT_EQ(server->Count("Read " + kResponse), c.reads);
    EXPECT_EQ(clock.clock.SleptTotal() - before, c.slept);
  }
}

TEST_F(OpcUaModulValuesTest, TimedReadReturnsAtTheFirstReadThatFindsAValue) {
  const auto start = clock.Monotonic();
  server->OnRead([&](const std::string& node) {
    // The hook fills Response once the manual clock is 1 s past the start, so the read at 1000 ms
    // is the first to find it.
    if (node == kResponse && clock.Monotonic() - start >= 1s) server->Set(kResponse, std::string("OK"));
  });
  EXPECT_EQ(modul->LesString("Response", 7), "OK");
  EXPECT_EQ(server->Count("Read " + kResponse), 5);  // at 0, 250, 500, 750 and 1000 ms
  EXPECT_EQ(clock.clock.SleptTotal(), 1000ms);
}

// The prefix "Gone" names no node. The first read raises, and there is no retry and no wait.
TEST_F(OpcUaModulValuesTest, TimedReadByNameResolvesThePrefixAtEachCallAndStopsOnAFailure) {
  modul->SetPrefix("Gone");
  EXPECT_THROW(modul->LesString("Response", 7), std::runtime_error);
  EXPECT_EQ(server->Count("Read"), 1);
  EXPECT_EQ(clock.clock.SleepCount(), 0);
}

// A timed read by number waits 250 ms before every read. With 0 seconds that is one wait and one
// read. With 5 seconds and a value already present, the first read returns after one more wait,
// 250 + 250 = 500 ms.
TEST_F(OpcUaModulValuesTest, TimedReadByNumberWaitsBeforeEveryRead) {
  EXPECT_EQ(modul->LesString(1, 0), "");
  EXPECT_EQ(server->Count("Read"), 1);
  EXPECT_EQ(clock.clock.SleptTotal(), 250ms);
  server->Set(kResponse, std::string("x"));
  EXPECT_EQ(modul->LesString(1, 5), "x");
  EXPECT_EQ(clock.clock.SleptTotal(), 500ms);
}

// Five names, one of them unknown, are read into the cache with a single ReadValues call. The
// unknown node caches as varNull and Request as varUString.
TEST_F(OpcUaModulValuesTest, ReadCacheHoldsTheTableInOneCall) {
  std::string error;
  ASSERT_TRUE(modul->Init(nullptr, 0, "Torvex", "",
                          ".Types.Int16,.Types.Double,.Types.Boolean,.Types.Missing,Request",
                          IngenReservasjon, error));
  server->ClearJournal();
  modul->LesVariabler();
  EXPECT_EQ(server->Journal(), (std::vector<std::string>{"ReadValues 5"}));
  EXPECT_EQ(modul->Action, "Leser 5 variabler");
  ASSERT_EQ(modul->VariantAntall(), 5);
  const TVarType codes[] = {varSmallint, varDouble, varBoolean, varNull, varUString};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(modul->VariantTabell(i).VarType(), codes[i]) << i;
  EXPECT_EQ(modul->VariantTabell(0), TVariant(int16_t{250}));

  // Cached reads by number touch no server; the cache only changes with LesVariabler.
  server->Set("ns=2;s=Types.Int16", int16_t{1});
  modul->BrukInnlesteVariabler = true;
  EXPECT_EQ(modul->LesVariant(0), TVariant(int16_t{250}));
  // "Read ns=" counts only single reads, so a cached LesVariant must add none while the server's
  // value has changed to 1.
  EXPECT_EQ(server->Count("Read ns="), 0);
  modul->BrukInnlesteVariabler = false;
  EXPECT_EQ(modul->LesVariant(0), TVariant(int16_t{1}));
  EXPECT_EQ(server->Count("Read ns="), 1);

  // Init neither fills nor empties the cache, but turns its use off.
  modul->BrukInnlesteVariabler = true;
  // The new table has one entry, yet the cache keeps its five from before.
  ASSERT_TRUE(modul->Init(nullptr, 0, "Torvex", "", ".Types.Int16", IngenReservasjon, error));
  EXPECT_FALSE(modul->BrukInnlesteVariabler);
  EXPECT_EQ(modul->VariantAntall(), 5);
}

// The cache holds 3 entries from the first table. With the four-name table, number 3 is beyond the
// cache, so it is read from the server even with the cache on.
TEST_F(OpcUaModulValuesTest, CachedReadBeyondTheCacheGoesToTheServer) {
  modul->LesVariabler();
  ASSERT_EQ(modul->VariantAntall(), 3);
  std::string error;
  ASSERT_TRUE(
      modul->Init(nullptr, 0, "Torvex", "", "Request,Response,Alive,.Types.Int16", IngenReservasjon, error));
  modul->BrukInnlesteVariabler = true;
  server->ClearJournal();
  EXPECT_EQ(modul->LesVariant(3), TVariant(int16_t{250}));
  EXPECT_EQ(server->Count("Read ns=2;s=Types.Int16"), 1);
  // A negative number is outside both: it raises instead of indexing the cache.
  EXPECT_THROW(modul->LesVariant(-1), std::out_of_range);
}

// An empty table gives an empty cache and no ReadValues call. The Action check follows
// VariantAntall, so it shows that call's label.
TEST_F(OpcUaModulValuesTest, ReadCacheOfAnEmptyTableIsEmpty) {
  std::string error;
  ASSERT_TRUE(modul->Init(nullptr, 1, "Torvex", "", "", IngenReservasjon, error));
  server->ClearJournal();
  modul->LesVariabler();
  EXPECT_EQ(modul->VariantAntall(), 0);
  EXPECT_EQ(modul->Action, "VariantAntall");
  EXPECT_TRUE(server->Journal().empty());
  EXPECT_THROW(modul->VariantTabell(0), std::out_of_range);
}

}  // namespace
}  // namespace verkbro::test
