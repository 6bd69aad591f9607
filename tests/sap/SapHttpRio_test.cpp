// The remote-interface object against a scripted loopback server: the HTTP request it sends and
// every way an answer can fail.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sap/ISapInterface1.h"
#include "sap/SoapEnvelope.h"
#include "tests/support/raw_http_server.h"

namespace {

using verkbro::test::HttpResponse;
using verkbro::test::RawHttpReply;
using verkbro::test::RawHttpServer;
using namespace std::chrono_literals;

// A complete, successful Alert answer with response type "S"; its length also sets the size limit
// in the oversized-answer test.
const std::string kAlertAnswer =
    "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><NS1:AlertResponse xmlns:NS1=\"urn:SapInterfaceIntf-ISapInterface\"><return>"
    "<o_ResponseType>S</o_ResponseType><o_ResponseMessage>sent</o_ResponseMessage></return>"
    "</NS1:AlertResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The default 120000 ms response limit is only replaced by tests that need a stalled answer to end
// quickly.
std::shared_ptr<THTTPRIO> Rio(const std::string& url, std::chrono::milliseconds response = 120000ms) {
  auto rio = std::make_shared<THTTPRIO>();
  rio->URL = url;
  rio->Limits.response = response;
  return rio;
}

TEST(SapHttpRio, PostsOneSoapRequestWithTheOperationsAction) {
  RawHttpServer server;
  server.SetReply({RawHttpReply::Kind::Send, HttpResponse("200 OK", "text/xml", kAlertAnswer)});
  TAlertRequest request;
  request.i_AlertMessage = "spindle";
  // Alert returns an empty result when there is no answer object, which is why the assertion comes
  // before the fields are read.
  auto response = Rio(server.Url())->Alert(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->o_ResponseType, "S");
  EXPECT_EQ(response->o_ResponseMessage, "sent");

  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  // The check is anchored at position 0, so the request must begin with exactly this POST line.
  EXPECT_EQ(r.rfind("POST /scripts/sapintf.dll/soap/ISapInterface HTTP/1.1\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos);
  // SOAPAction is the interface namespace followed by "#Alert", in double quotes.
  EXPECT_NE(r.find("\r\nSOAPAction: \"urn:SapInterfaceIntf-ISapInterface#Alert\"\r\n"), std::string::npos);
  // No Expect header is sent, so the client never waits for a "100 Continue", and no Authorization
  // header is sent.
  EXPECT_EQ(r.find("Expect:"), std::string::npos);
  EXPECT_EQ(r.find("Authorization"), std::string::npos);
  EXPECT_NE(r.find("<i_AlertMessage xsi:type=\"xsd:string\">spindle</i_AlertMessage>"), std::string::npos);
}

TEST(SapHttpRio, EveryFailedExchangeRaisesWithAReadableMessage) {
  // A SOAP Fault whose faultstring becomes the error text whether it arrives with status 500 or
  // 200.
  const std::string fault =
      "<?xml version=\"1.0\"?><s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
      "<faultcode>s:Server</faultcode><faultstring>Material "
      "locked</faultstring></s:Fault></s:Body></s:Envelope>";
  struct Case {
    const char* what;
    RawHttpReply reply;
    // An empty prefix only requires the error text to be non-empty.
    std::string message;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"fault with 500",
       {RawHttpReply::Kind::Send, HttpResponse("500 Internal Server Error", "text/xml", fault)},
       "Material locked"},
      {"fault with 200",
       {RawHttpReply::Kind::Send, HttpResponse("200 OK", "text/xml", fault)},
       "Material locked"},
      {"404 with html",
       {RawHttpReply::Kind::Send, HttpResponse("404 Not Found", "text/html", "<html><b>gone</b></html>")},
       "HTTP 404 Not Found"},
      {"redirect not followed",
       {RawHttpReply::Kind::Send,
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"},
       "HTTP 302 Found"},
      {"garbage",
       {RawHttpReply::Kind::Send, HttpResponse("200 OK", "text/xml", "\x01\x02garbage<<")},
       "Invalid SOAP response: "},
      {"not http", {RawHttpReply::Kind::Send, "hello\r\n"}, ""},
      {"dropped", {RawHttpReply::Kind::Drop, ""}, ""},
      {"cut short",
       {RawHttpReply::Kind::Send,
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kAlertAnswer.substr(0, 40)},
       ""},
      {"stall", {RawHttpReply::Kind::Stall, ""}, "No answer within 200 ms"},
  };
  // One server serves every exchange; SetReply swaps its scripted reply before each one.
  RawHttpServer server;
  for (const Case& c : cases) {
    // The same exchange without and with a reason for the URL: the reason follows every failure
    // but a SOAP Fault, which a service at that URL sent.
    for (const std::string reason : {"", "why this URL"}) {
      server.SetReply(c.reply);
      const auto started = std::chrono::steady_clock::now();
      // With a 200 ms limit the stall case ends quickly and its message names that limit.
      auto rio = Rio(server.Url(), 200ms);
      rio->URLReason = reason;
      try {
        (void)rio->Alert(TAlertRequest{});
        ADD_FAILURE() << c.what << ": no error";
      } catch (const ESoapError& e) {
        const std::string text = e.what();
        EXPECT_FALSE(text.empty()) << c.what;
        EXPECT_EQ(text.substr(0, c.message.size()), c.message) << c.what << ": " << text;
        const bool fault = c.message == "Material locked";
        // Example: the 404 case with reason "why this URL" must end in "; why this URL"; a Fault
        // gets no tail and must equal "Material locked" exactly.
        const std::string tail = reason.empty() || fault ? "" : "; " + reason;
        if (fault) {
          EXPECT_EQ(text, c.message) << c.what;
        }
        // Requiring more characters than the tail means a text that consists only of the tail also
        // fails.
        EXPECT_TRUE(text.size() > tail.size() &&
                    text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << c.what << ": " << text;
      }
      // Every exchange, including drop, cut-short and stall, must end within 5 s.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.what;
    }
  }
}

TEST(SapHttpRio, AClosedPortAndAnOversizedAnswerRaise) {
  int closedPort;
  {
    // The server is destroyed at the end of this block, leaving a port that this test no longer
    // serves.
    RawHttpServer gone;
    closedPort = gone.Port();
  }
  auto rio = Rio("http://127.0.0.1:" + std::to_string(closedPort) + "/x");
  EXPECT_THROW((void)rio->Alert(TAlertRequest{}), ESoapError);

  RawHttpServer server;
  server.SetReply({RawHttpReply::Kind::Send, HttpResponse("200 OK", "text/xml", kAlertAnswer)});
  auto small = Rio(server.Url());
  // The limit is set one byte below the body alone, so the answer is refused by one byte and the
  // message names the limit.
  small->Limits.maxResponse = kAlertAnswer.size() - 1;
  try {
    (void)small->Alert(TAlertRequest{});
    ADD_FAILURE() << "no error";
  } catch (const ESoapError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The answer is larger than " + std::to_string(kAlertAnswer.size() - 1) + " bytes");
  }
}

TEST(SapHttpRio, BindingChoosesTheUrlOrTheWsdlPort) {
  auto url = std::make_shared<THTTPRIO>();
  (void)GetISapInterface(false, "", url);
  EXPECT_EQ(url->URL, "http://localhost/scripts/sapintf.dll/soap/ISapInterface");
  EXPECT_EQ(url->WSDLLocation, "");

  auto wsdl = std::make_shared<THTTPRIO>();
  (void)GetISapInterface(true, "C:\\Vude\\WSDL\\ISapInterface.wsdl", wsdl);
  EXPECT_EQ(wsdl->WSDLLocation, "C:\\Vude\\WSDL\\ISapInterface.wsdl");
  EXPECT_EQ(wsdl->Service, "ISapInterfaceservice");
  EXPECT_EQ(wsdl->Port, "ISapInterfacePort");
  // Without an object passed in, a new one is made and returned.
  EXPECT_NE(GetISapInterface(true, ""), nullptr);
}

}  // namespace
