// Node ids as text: the forms the access layer builds ("ns=2;s=M0001.Machine.Command"), the
// other standard forms, and texts that name no node.
#include <gtest/gtest.h>

#include "ua/error.h"
#include "ua/node_id_text.h"
#include "ua/status_code.h"

namespace {

TEST(NodeIdText, StandardFormsRoundTrip) {
  const std::vector<std::pair<std::string, ua::NodeId>> cases = {
      {"ns=2;s=M0001.Machine.Command", ua::NodeId::String(2, "M0001.Machine.Command")},
      {"s=Tag", ua::NodeId::String(0, "Tag")},
      {"ns=2;s=a;b=c", ua::NodeId::String(2, "a;b=c")},
      {"i=2255", ua::NodeId::Numeric(0, 2255)},
      {"ns=65535;i=4294967295", ua::NodeId::Numeric(65535, 4294967295u)},
      {"ns=3;g=72962b91-fa75-4ae6-8d28-b404dc7daf63",
       ua::NodeId::FromGuid(3,
                            {0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}})},
      {"ns=1;b=AAEC/w==", ua::NodeId::Opaque(1, std::string("\x00\x01\x02\xff", 4))},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(ua::ParseNodeId(text), id) << text;
    EXPECT_EQ(ua::ToString(id), text);
  }
}

TEST(NodeIdText, TextsNamingNoNodeGiveTheNullNodeId) {
  for (const char* text :
       {"ns=2;s=", "ns=?;s=M0001.Torvex.Request", "", "x=1", "ns=2", "ns=70000;s=A", "i=12a",
        "ns=1;g=not-a-guid", "ns=1;b=***", "ns=-1;s=A", "i=0", "ns=1;b=AAEC\r\n/w=="}) {
    EXPECT_TRUE(ua::ParseNodeId(text).IsNull()) << text;
  }
  EXPECT_FALSE(ua::TryParseNodeId("ns=?;s=X").has_value());
  // An empty identifier is a node id, but names nothing.
  ASSERT_TRUE(ua::TryParseNodeId("ns=2;s=").has_value());
  EXPECT_TRUE(ua::TryParseNodeId("ns=2;s=")->IsNull());
}

TEST(StatusCodeNames, KnownCodesByNameUnknownByNumber) {
  EXPECT_EQ(ua::StatusCodeText(ua::status::BadUserAccessDenied), "BadUserAccessDenied (0x801F0000)");
  EXPECT_EQ(ua::StatusCodeName(ua::status::Good), "Good");
  EXPECT_EQ(ua::StatusCodeName(0x40920000), "UncertainInitialValue");
  // Info bits in the low word do not hide the name.
  EXPECT_EQ(ua::StatusCodeName(0x80340400), "BadNodeIdUnknown");
  EXPECT_EQ(ua::StatusCodeName(0x81FF0000), "Bad_81FF0000");
  EXPECT_STREQ(ua::Error(ua::status::BadTimeout, "Read ns=2;s=X").what(),
               "Read ns=2;s=X: BadTimeout (0x800A0000)");
}

}  // namespace
