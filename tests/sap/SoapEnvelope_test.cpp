// The envelope writer and the tolerant reader, without a network.
#include "sap/SoapEnvelope.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

namespace {

// Wraps a body in an envelope using the soap prefix and declaring xsi, as a service answer might,
// so reader tests only have to write the Body content.
std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

// Checks that the request's Value carries every property, in the declared order, each with its
// xsi:type, including the unset ones.
TEST(SoapEnvelopeWriter, ConfirmOperationCarriesEveryPropertyInOrderWithItsType) {
  TConfirmOperationRequest request;
  request.i_System = "PROD";
  request.i_OpNo = "0010";
  request.i_CurrentDate = TXSDate{2025, 5, 6};
  request.i_CurrentTime = TXSTime{14, 5, 3};
  std::string text = WriteSoapRequest("ConfirmOperation", request);

  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(text.c_str()));
  // The writer uses the SOAP-ENV prefix, so the nodes are looked up by those qualified names.
  const pugi::xml_node call = document.child("SOAP-ENV:Envelope").child("SOAP-ENV:Body").first_child();
  EXPECT_STREQ(call.name(), "NS1:ConfirmOperation");
  EXPECT_STREQ(call.attribute("xmlns:NS1").value(), "urn:SapInterfaceIntf-ISapInterface");
  const pugi::xml_node value = call.child("Value");
  EXPECT_STREQ(value.attribute("xsi:type").value(), "NS2:TConfirmOperationRequest");
  EXPECT_STREQ(call.attribute("xmlns:NS2").value(), "urn:SapInterfaceIntf");

  const std::vector<std::string> expected = {"i_System:string",
                                             "i_TestRun:string",
                                             "i_ConfirmationID:string",
                                             "i_OrderNo:string",
                                             "i_OpNo:string",
                                             "i_SequenceNo:string",
                                             "i_DeleteIndicator:string",
                                             "i_CurrentDate:date",
                                             "i_CurrentTime:time",
                                             "i_SerialNo:string",
                                             "i_WorkCenterID:string",
                                             "i_Machine:string",
                                             "i_PersonnelNo:string",
                                             "i_FinishIndicator:string",
                                             "i_ClearReservations:string",
                                             "i_VarianceCode:string",
                                             "i_ConfText:string",
                                             "i_QtyUnit:string",
                                             "i_YieldQty:string",
                                             "i_ScrapQty:string",
                                             "i_TimeType:string",
                                             "i_TimeUnit:string",
                                             "i_RunTime:string",
                                             "i_MessageLanguage:string"};
  std::vector<std::string> seen;
  for (const pugi::xml_node child : value.children()) {
    // Adding 4 skips the four-character namespace prefix of each xsi:type value, so only the local
    // type name is compared.
    seen.push_back(std::string(child.name()) + ":" + (child.attribute("xsi:type").value() + 4));
  }
  EXPECT_EQ(seen, expected);
  // Dates and times are written zero-padded to two digits, as the date's month and day and the
  // time's minutes and seconds show.
  EXPECT_STREQ(value.child_value("i_CurrentDate"), "2025-05-06");
  EXPECT_STREQ(value.child_value("i_CurrentTime"), "14:05:03");
  EXPECT_STREQ(value.child_value("i_OpNo"), "0010");
  EXPECT_EQ(SoapAction("ConfirmOperation"), "urn:SapInterfaceIntf-ISapInterface#ConfirmOperation");
}

// Each input must come back unchanged from a conforming parser, except for characters XML cannot
// hold.
TEST(SoapEnvelopeWriter, TextIsEscapedAndSurvivesAnXmlParser) {
  struct Case {
    std::string in;
    std::string parsed;  // what a conforming parser reads back
  };
  const std::vector<Case> cases = {
      {"a&b<c>\"d'", "a&b<c>\"d'"}, {"line1\r\nline2\tx", "line1\r\nline2\tx"},
      {"æøå €", "æøå €"},           {std::string("bell\x07") + "nul" + std::string(1, '\0'), "bell?nul?"},
      {"bad\xff\xc3", "bad??"},
  };
  for (const Case& c : cases) {
    TAlertRequest request;
    request.i_AlertMessage = c.in;
    const std::string text = WriteSoapRequest("Alert", request);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(text.c_str(), pugi::parse_default)) << text;
    const pugi::xml_node value = document.first_child().first_child().first_child().child("Value");
    EXPECT_EQ(value.child_value("i_AlertMessage"), c.parsed) << c.in;
  }
}

// Every byte value 0..255 goes through Base64, and the second array is the first reversed, so a
// swap of the two fields would be seen.
TEST(SoapEnvelopeWriter, BothByteArraysOfARegistrationRoundTripAll256Values) {
  TRegisterMasterDocumentRequest request;
  for (int i = 0; i < 256; ++i) request.i_Attachment += static_cast<char>(i);
  request.i_Attachment4Read.assign(request.i_Attachment.rbegin(), request.i_Attachment.rend());
  std::string text = WriteSoapRequest("RegisterMasterDocument", request);

  // Read back as an answer whose return part is the request's Value.
  const auto start = text.find("<SOAP-ENV:Body");
  const auto end = text.find("</SOAP-ENV:Body>");
  // Builds an answer whose Body holds a W element in the place of the response element, with the
  // request's Value as its return part, so the reader decodes the writer's own output.
  std::string answer = text.substr(0, start) + "<SOAP-ENV:Body><W>" +
                       text.substr(text.find("<Value"), text.find("</NS1:") - text.find("<Value")) + "</W>" +
                       text.substr(end);
  auto back = ReadSoapResponse<TRegisterMasterDocumentRequest>(answer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->i_Attachment, request.i_Attachment);
  EXPECT_EQ(back->i_Attachment4Read, request.i_Attachment4Read);
  // A string property left unset comes back empty.
  EXPECT_EQ(back->i_AttachmentName, "");
}

// Each row gives the same two values in another shape: prefixed or bare names, other orders, extra
// elements, xsi:type attributes, and href references to elements with a matching id outside the
// response, including CDATA content.
TEST(SoapEnvelopeReader, TakesPropertiesByLocalNameInAnyFormTheServiceMayUse) {
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"inline, qualified return, no types",
       "<tns:AlertResponse xmlns:tns=\"urn:x\"><tns:return><o_ResponseType>W</o_ResponseType>"
       "<o_ResponseMessage>careful &amp; slow</o_ResponseMessage></tns:return></tns:AlertResponse>"},
      {"reordered, typed, unknown elements",
       "<NS1:AlertResponse xmlns:NS1=\"urn:x\"><return><extra>1</extra>"
       "<NS2:o_ResponseMessage xmlns:NS2=\"urn:y\" xsi:type=\"xsd:string\">careful &amp; "
       "slow</NS2:o_ResponseMessage>"
       "<o_ResponseType>W</o_ResponseType></return></NS1:AlertResponse>"},
      {"multi-ref return and property",
       "<NS1:AlertResponse xmlns:NS1=\"urn:x\"><return href=\"#1\"/></NS1:AlertResponse>"
       "<NS2:TAlertResponse id=\"1\" xmlns:NS2=\"urn:y\"><o_ResponseType>W</o_ResponseType>"
       "<o_ResponseMessage href=\"#2\"/></NS2:TAlertResponse><m id=\"2\"><![CDATA[careful & slow]]></m>"},
  };
  for (const Case& c : cases) {
    std::string body = Envelope(c.body);
    auto response = ReadSoapResponse<TAlertResponse>(body);
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(response->o_ResponseType, "W") << c.what;
    EXPECT_EQ(response->o_ResponseMessage, "careful & slow") << c.what;
  }
}

// A nil property is empty even when it has text, a date that cannot be read leaves the optional
// without a value, a time keeps only hours, minutes and seconds, whitespace inside Base64 is
// skipped, and an href to no id gives empty text.
TEST(SoapEnvelopeReader, MissingNilAndUnreadableValuesAreEmpty) {
  std::string body = Envelope(
      "<R><return><o_ResponseType xsi:nil=\"true\">X</o_ResponseType><o_PlanStartDate>soon</o_PlanStartDate>"
      "<o_PlanStartTime>07:30:00.000+01:00</o_PlanStartTime><o_BinAttachment2 xsi:nil=\"1\"/>"
      "<o_BinAttachment> SGVs\r\n bG8=\t</o_BinAttachment><o_DocumentList href=\"#missing\"/></return></R>");
  auto response = ReadSoapResponse<TRequestOrderOperationResponse>(body);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->o_ResponseType, "");
  EXPECT_EQ(response->o_OrderNo, "");
  EXPECT_EQ(response->o_DocumentList, "");
  EXPECT_FALSE(response->o_PlanStartDate);
  EXPECT_EQ(response->o_PlanStartTime, (TXSTime{7, 30, 0}));
  EXPECT_FALSE(response->o_PlanFinishDate);
  EXPECT_EQ(response->o_BinAttachment, "Hello");
  EXPECT_TRUE(response->o_BinAttachment2.empty());
}

// A character reference to U+0000 reaches the caller as a NUL inside the text, so a file name
// holding one is refused like one with any other control character instead of being cut short.
TEST(SoapEnvelopeReader, ACharacterReferenceToNulIsKeptInTheText) {
  using namespace std::string_literals;
  // References too large for a code point also become NUL; a reference without its semicolon or
  // digits, or with an uppercase X, stays as literal text; CDATA and an escaped ampersand keep
  // their text unparsed, and a comment is dropped.
  const struct {
    std::string message;
    std::string text;
  } cases[] = {
      {"b2-nul&#0;.mpf", "b2-nul\0.mpf"s},
      {"a&#x00;b&#000;c", "a\0b\0c"s},
      {"wrapped&#4294967296;&#x100000000;", "wrapped\0\0"s},
      {"a&#1;b &#X0; &#; &#x; &#0 x",
       "a\x01"
       "b &#X0; &#; &#x; &#0 x"},
      {"<![CDATA[&#0;]]>&amp;#0;", "&#0;&#0;"},
      {"<!-- &#0; <![CDATA[ -->x&#0;", "x\0"s},
  };
  for (const auto& c : cases) {
    std::string body = Envelope("<R><return><o_ResponseMessage>" + c.message +
                                "</o_ResponseMessage><o_ResponseType>S</o_ResponseType></return></R>");
    auto response = ReadSoapResponse<TAlertResponse>(body);
    ASSERT_TRUE(response) << c.message;
    EXPECT_EQ(response->o_ResponseMessage, c.text) << c.message;
    EXPECT_EQ(response->o_ResponseType, "S") << c.message;
  }
}

// An empty Body, a response without return, a nil return and a return pointing to no id all give
// nullptr instead of an error.
TEST(SoapEnvelopeReader, AnswersWithoutResponseObjectGiveNull) {
  for (const std::string& inner : {std::string(""), std::string("<AlertResponse/>"),
                                   std::string("<AlertResponse><return xsi:nil=\"true\"/></AlertResponse>"),
                                   std::string("<AlertResponse><return href=\"#9\"/></AlertResponse>")}) {
    std::string body = Envelope(inner);
    EXPECT_EQ(ReadSoapResponse<TAlertResponse>(body), nullptr) << inner;
  }
}

// A SOAP fault raises ESoapFault with the faultstring, or the faultcode when there is none; every
// other failure raises ESoapError whose text starts with the expected prefix, which is all this
// compares.
TEST(SoapEnvelopeReader, FaultsAndMalformedAnswersRaise) {
  struct Case {
    std::string body;
    std::string message;  // the start of the error text
    bool fault;
  };
  const std::vector<Case> cases = {
      {Envelope(
           "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>Order 4711 is locked</faultstring>"
           "</soap:Fault>"),
       "Order 4711 is locked", true},
      {Envelope("<soap:Fault><faultcode>soap:Client</faultcode></soap:Fault>"), "soap:Client", true},
      {"<html><body>It works</body></html>", "Invalid SOAP response: no SOAP envelope", false},
      {"not xml at all", "Invalid SOAP response: ", false},
      {"", "Invalid SOAP response: ", false},
      {"<soap:Envelope xmlns:soap=\"s\"><soap:Body><R><return><o_ResponseType>S",
       "Invalid SOAP response: ", false},
      {"<soap:Envelope xmlns:soap=\"s\"><soap:Header/></soap:Envelope>",
       "Invalid SOAP response: no SOAP body", false},
      {Envelope("<R><return><o_Attachment>not*base64</o_Attachment></return></R>"),
       "o_Attachment: Invalid Base64", false},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    try {
      (void)ReadSoapResponse<TRequestMasterDocumentResponse>(body);
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const ESoapFault& e) {
      EXPECT_TRUE(c.fault) << c.body;
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const ESoapError& e) {
      EXPECT_FALSE(c.fault) << c.body;
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
  }
}

// 100000 nested elements and an href cycle between p and q must neither exhaust the stack nor
// loop: the cycle yields empty text and the nested message yields its empty text content.
TEST(SoapEnvelopeReader, DeepNestingAndReferenceCyclesStayBounded) {
  std::string open, close;
  // The comma operator extends both strings in one step, so open and close always hold the same
  // count of tags.
  for (int i = 0; i < 100000; ++i) open += "<a id=\"n" + std::to_string(i) + "\">", close += "</a>";
  std::string body =
      Envelope("<R><return><o_ResponseType href=\"#1\"/><o_ResponseMessage>" + open + close +
               "</o_ResponseMessage></return></R><p id=\"1\" href=\"#2\"/><q id=\"2\" href=\"#1\"/>");
  auto response = ReadSoapResponse<TAlertResponse>(body);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->o_ResponseType, "");  // the cycle resolves to nothing
  EXPECT_EQ(response->o_ResponseMessage, "");

  // The same depth left unclosed is malformed XML and must raise ESoapError.
  std::string unclosed = Envelope("<R><return>" + open);
  EXPECT_THROW((void)ReadSoapResponse<TAlertResponse>(unclosed), ESoapError);
}

}  // namespace
