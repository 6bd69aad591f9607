// The HTTP transport of the SOAP calls against a scripted loopback server: a stop request ends a
// call in flight, an answer trickling in is given up at the total limit, memory running out ends a
// call with its own error, and the body's buffer never grows past the cap.
#include "sap/SoapHttp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sap/SoapEnvelope.h"
#include "tests/support/process_stats.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/stop_raiser.h"

namespace {

using verkbro::test::HttpResponse;
using verkbro::test::RawHttpReply;
using verkbro::test::RawHttpServer;
using verkbro::test::StopRaiser;
using namespace std::chrono_literals;

// The error text of a call, "" when it succeeded.
std::string CallError(const RawHttpServer& server, const TSoapLimits& limits) {
  try {
    (void)SoapPost(server.Url(), "urn:x#Alert", "<x/>", limits);
    return "";
  } catch (const ESoapError& e) {
    return e.what();
  }
}

TEST(SoapHttp, AStopRequestEndsACallToASilentOrDrippingServer) {
  struct Case {
    const char* what;
    RawHttpReply reply;
  };
  const std::vector<Case> cases = {
      {"silent", {RawHttpReply::Kind::Stall, "", 0ms}},
      {"dripping",
       {RawHttpReply::Kind::Drip, HttpResponse("200 OK", "text/xml", std::string(1000, 'x')), 100ms}},
  };
  for (const Case& c : cases) {
    RawHttpServer server;
    server.SetReply(c.reply);
    TSoapLimits limits;
    limits.response = 60s;  // neither limit may be what ends the call
    std::string error;
    std::chrono::milliseconds afterStop{};
    {
      StopRaiser stop([&] { return server.Requests().size() == 1; });
      error = CallError(server, limits);
      afterStop = stop.SinceRaised();
    }
    EXPECT_EQ(error, "Operation was aborted by an application callback") << c.what;
    EXPECT_LT(afterStop, 5s) << c.what;
  }
}

TEST(SoapHttp, AnAnswerTricklingInIsGivenUpAtTheTotalLimit) {
  RawHttpServer server;
  server.SetReply(
      {RawHttpReply::Kind::Drip, HttpResponse("200 OK", "text/xml", std::string(1000, 'x')), 20ms});
  TSoapLimits limits;
  limits.response = 60s;  // every byte restarts it
  limits.total = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(CallError(server, limits), "No answer within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Memory that runs out while the answer's buffer grows ends the call with its own error: the failure
// does not pass through libcurl's C callbacks. An announced length of 2^61 bytes under a cap just
// above it makes the buffer ask for that much room at once, which no system gives.
TEST(SoapHttp, MemoryRunningOutForTheAnswerEndsTheCall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process instead of failing the allocation";
#endif
  constexpr std::size_t kAnnounced = std::size_t{1} << 61;
  RawHttpServer server;
  server.SetReply({RawHttpReply::Kind::Send, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                                 std::to_string(kAnnounced) + "\r\n\r\n<x/>"});
  TSoapLimits limits;
  limits.maxResponse = kAnnounced + 1;
  EXPECT_EQ(CallError(server, limits), "The answer could not be received: out of memory");
}

// How far the process's peak resident memory rose over one call, in MiB.
double PeakGrowthMiB(const RawHttpServer& server, const TSoapLimits& limits, std::string& error) {
  const pid_t self = ::getpid();
  if (!verkbro::test::ResetPeakResidentMemory(self)) return -1;
  const long long before = verkbro::test::StatusField(self, "VmRSS");
  error = CallError(server, limits);
  return static_cast<double>(verkbro::test::StatusField(self, "VmHWM") - before) / 1024.0;
}

TEST(SoapHttp, TheBodyNeverGrowsPastTheCap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed buffers and shadow memory resident";
#endif
  constexpr std::size_t kCap = std::size_t{48} << 20;
  const std::string body(std::size_t{64} << 20, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  for (std::size_t at = 0; at < body.size(); at += kChunk)
    chunked += "100000\r\n" + body.substr(at, kChunk) + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string answer;
    double maxGrowthMiB;
  };
  const std::vector<Case> cases = {
      // Announced larger than the cap: refused before the body is read.
      {"with a length", HttpResponse("200 OK", "text/xml", body), 16},
      {"chunked", std::move(chunked), 48 + 16},
      {"without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, 48 + 16},
  };
  for (const Case& c : cases) {
    RawHttpServer server;
    server.SetReply({RawHttpReply::Kind::Send, c.answer});
    TSoapLimits limits;
    limits.maxResponse = kCap;
    std::string error;
    const double growth = PeakGrowthMiB(server, limits, error);
    EXPECT_EQ(error, "The answer is larger than " + std::to_string(kCap) + " bytes") << c.what;
    EXPECT_GE(growth, 0) << c.what;
    EXPECT_LE(growth, c.maxGrowthMiB) << c.what;
    std::printf("%s: peak growth %.1f MiB\n", c.what, growth);
  }
}

}  // namespace
