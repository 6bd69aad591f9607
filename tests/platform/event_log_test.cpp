// The event-log stand-in: one line per event, a replaceable sink, no interleaving across threads.
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <thread>

namespace verkbro {
namespace {

// WriteEventLog turns each line break into one space, with CR LF counted as a single break:
// "a\r\nb\nc\rd" becomes "a b c d", not "a  b c d".
TEST(EventLog, EachEventIsOneLine) {
  ScopedEventLogCapture capture;
  WriteEventLog("Advarsel: Programfeil - ingen aktiv ini-fil:\r[Program], Temp = x");
  WriteEventLog("a\r\nb\nc\rd");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"Advarsel: Programfeil - ingen aktiv ini-fil: [Program], Temp = x",
                                      "a b c d"}));
}

// An inner capture takes the events while it lives and then hands the sink back, so "inner" never
// reaches the outer capture and the outer one sees only "outer".
TEST(EventLog, CapturesNestAndRestore) {
  ScopedEventLogCapture outer;
  {
    ScopedEventLogCapture inner;
    WriteEventLog("inner");
    EXPECT_EQ(inner.Lines().size(), 1u);
  }
  WriteEventLog("outer");
  EXPECT_EQ(outer.Lines(), std::vector<std::string>{"outer"});
}

// With no capture in place, the event goes to stderr as one line with a newline added.
TEST(EventLog, DefaultSinkIsStderr) {
  testing::internal::CaptureStderr();
  WriteEventLog("to the journal\nsecond part");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the journal second part\n");
}

// 8 threads of 200 lines each give 1600 lines, and each one must start with "thread ". A line
// split apart or run together with another would fail the count or the prefix.
TEST(EventLog, LinesFromManyThreadsStayWhole) {
  ScopedEventLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        WriteEventLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = capture.Lines();
  EXPECT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

}  // namespace
}  // namespace verkbro
