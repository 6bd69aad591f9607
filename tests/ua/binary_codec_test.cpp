// The binary codec: every built-in type survives encode + decode, a few forms are pinned to their
// exact wire bytes, and hostile input (truncation, lying lengths, deep nesting, unknown tags) is
// rejected with an error rather than a crash or a huge allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ua/binary_decoder.h"
#include "ua/binary_encoder.h"
#include "ua/error.h"

namespace {

using ua::BinaryDecoder;
using ua::BinaryEncoder;
using Bytes = std::vector<uint8_t>;

// Encodes one Variant into a fresh byte vector that the encoder fills.
Bytes EncodeVariant(const ua::Variant& v) {
  Bytes out;
  BinaryEncoder e(out);
  e.WriteVariant(v);
  return out;
}

ua::Variant DecodeVariant(const Bytes& bytes) {
  BinaryDecoder d(bytes);
  ua::Variant v = d.ReadVariant();
  // Also checks that every byte was consumed, so trailing bytes fail the calling test even when
  // the value matches.
  EXPECT_EQ(d.remaining(), 0u);
  return v;
}

// Fills every optional part of a DataValue: value, a bad status, both timestamps and both
// picosecond fields. A codec that drops any one of them breaks equality.
ua::DataValue RichDataValue() {
  ua::DataValue dv;
  dv.value = ua::Variant(std::string("value"));
  dv.status = ua::StatusCode(ua::status::BadNodeIdUnknown);
  dv.sourceTimestamp = ua::DateTime{123456789};
  dv.sourcePicoseconds = 7;
  dv.serverTimestamp = ua::DateTime{987654321};
  dv.serverPicoseconds = 9;
  return dv;
}

TEST(BinaryCodec, EveryBuiltinTypeRoundTripsInAVariant) {
  ua::Guid guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
  ua::DiagnosticInfo diagnostic;
  diagnostic.symbolicId = 1;
  diagnostic.locale = 2;
  diagnostic.additionalInfo = "more";
  // A nested DiagnosticInfo, so the codec's inner-info path is exercised too.
  diagnostic.inner = std::make_shared<ua::DiagnosticInfo>();
  diagnostic.inner->innerStatusCode = ua::StatusCode(ua::status::BadTimeout);
  // Edge values for each built-in type: the minimum and maximum of every integer width, an empty
  // string beside a null ByteString, non-ASCII UTF-8, NodeIds with small and large namespaces and
  // identifiers, a localized text without locale, and arrays that are empty, flat, and 2x2 with
  // dimensions.
  const std::vector<ua::Variant> cases = {
      ua::Variant(),
      true,
      int8_t{-128},
      uint8_t{255},
      int16_t{-32768},
      uint16_t{65535},
      int32_t{-2147483647 - 1},
      uint32_t{4294967295u},
      int64_t{-9223372036854775807 - 1},
      uint64_t{18446744073709551615ull},
      3.25f,
      -1e300,
      std::string("Blåbær ✓"),
      std::string(),
      ua::DateTime{132'000'000'000'000'000},
      guid,
      ua::ByteString{std::string("\x00\x01\xff", 3), false},
      ua::ByteString::Null(),
      ua::XmlElement{"<a/>"},
      ua::NodeId::Numeric(0, 85),
      ua::NodeId::Numeric(3, 1000),
      ua::NodeId::Numeric(700, 70000),
      ua::NodeId::String(2, "M0001.Machine.Command"),
      ua::NodeId::FromGuid(4, guid),
      ua::NodeId::Opaque(1, std::string("\x10\x20", 2)),
      ua::ExpandedNodeId{ua::NodeId::Numeric(1, 5), "urn:x", 3},
      ua::StatusCode(ua::status::BadUserAccessDenied),
      ua::QualifiedName{2, "Name"},
      ua::LocalizedText{"en", "Text"},
      ua::LocalizedText{std::nullopt, "only text"},
      ua::ExtensionObject{ua::NodeId::Numeric(0, 324), ua::ExtensionObject::Encoding::Binary, "body"},
      std::make_shared<ua::DataValue>(RichDataValue()),
      std::make_shared<ua::Variant>(int32_t{42}),
      diagnostic,
      ua::Variant::Array(ua::BuiltinType::String, {std::string("a"), std::string("b")}),
      ua::Variant::Array(ua::BuiltinType::Int32, {int32_t{1}, int32_t{2}, int32_t{3}, int32_t{4}}, {2, 2}),
      ua::Variant::Array(ua::BuiltinType::Double, {}),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The trace names the failing case's index and type, so a failure points straight at its case.
    SCOPED_TRACE("case " + std::to_string(i) + " type " + ua::BuiltinTypeName(cases[i].type()));
    EXPECT_EQ(DecodeVariant(EncodeVariant(cases[i])), cases[i]);
  }
}

TEST(BinaryCodec, WireFormsArePinned) {
  struct Case {
    ua::Variant value;
    Bytes bytes;
  };
  // In the three numeric NodeIds the encoder picks the form from namespace and identifier: the
  // same kind of value takes 2, 4 or 7 bytes after the variant tag as those grow.
  const std::vector<Case> cases = {
      {int32_t{-2}, {0x06, 0xFE, 0xFF, 0xFF, 0xFF}},
      {std::string("ab"), {0x0C, 0x02, 0x00, 0x00, 0x00, 'a', 'b'}},
      {ua::NodeId::Numeric(0, 255), {0x11, 0x00, 0xFF}},                                // two-byte
      {ua::NodeId::Numeric(2, 1025), {0x11, 0x01, 0x02, 0x01, 0x04}},                   // four-byte
      {ua::NodeId::Numeric(256, 1), {0x11, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},  // numeric
      {ua::NodeId::String(1, "x"), {0x11, 0x03, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 'x'}},
      {ua::Variant::Array(ua::BuiltinType::Boolean, {true}), {0x81, 0x01, 0x00, 0x00, 0x00, 0x01}},
  };
  // Checked both ways: encoding must give exactly these bytes, and decoding them must give the
  // value back with nothing left over.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeVariant(c.value), c.bytes);
    EXPECT_EQ(DecodeVariant(c.bytes), c.value);
  }
}

TEST(BinaryCodec, DataValueKeepsEveryOptionalField) {
  Bytes bytes;
  BinaryEncoder e(bytes);
  e.WriteDataValue(RichDataValue());
  // A default DataValue follows the rich one in the same buffer, so the first decode must stop
  // exactly at its own end.
  e.WriteDataValue(ua::DataValue{});
  BinaryDecoder d(bytes);
  EXPECT_EQ(d.ReadDataValue(), RichDataValue());
  const ua::DataValue empty = d.ReadDataValue();
  EXPECT_FALSE(empty.value.has_value());
  // An absent status reads as good through Status().
  EXPECT_TRUE(empty.Status().IsGood());
  EXPECT_EQ(d.remaining(), 0u);
}

// Every prefix of a valid encoding is rejected with ua::Error, never read past its end.
TEST(BinaryCodecHostile, EveryTruncationIsRejected) {
  ua::DataValue dv = RichDataValue();
  // Swaps in a LocalizedText array with explicit dimensions, so the prefixes also cut inside
  // array, dimension and locale data.
  dv.value = ua::Variant::Array(ua::BuiltinType::LocalizedText,
                                {ua::LocalizedText{"en", "a"}, ua::LocalizedText{"de", "b"}}, {2});
  Bytes full;
  BinaryEncoder e(full);
  e.WriteDataValue(dv);
  // Prefix lengths run from 0 to one short of the full encoding, so each one lacks at least the
  // last byte.
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so ASan sees any read past the end.
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    BinaryDecoder d(prefix);
    EXPECT_THROW(d.ReadDataValue(), ua::Error) << "prefix of " << n << " bytes";
  }
}

TEST(BinaryCodecHostile, MalformedInputsAreRejectedWithTheirStatus) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t status;
  };
  // Each case must fail with exactly its status, so lengths over a limit are told apart from data
  // that is merely malformed, such as negative lengths or counts larger than the bytes present.
  const std::vector<Case> cases = {
      {"string longer than the message", {0x0C, 0x00, 0x00, 0x01, 0x00, 'a'}, ua::status::BadDecodingError},
      {"string over the length limit", {0x0C, 0xFF, 0xFF, 0xFF, 0x7F}, ua::status::BadEncodingLimitsExceeded},
      {"negative string length", {0x0C, 0xFE, 0xFF, 0xFF, 0xFF}, ua::status::BadDecodingError},
      {"array count larger than the bytes",
       {0x86, 0x00, 0x00, 0x10, 0x00, 0x01, 0x02},
       ua::status::BadDecodingError},
      {"array count over the limit", {0x86, 0xFF, 0xFF, 0xFF, 0x7F}, ua::status::BadEncodingLimitsExceeded},
      {"negative array count", {0x86, 0xF0, 0xFF, 0xFF, 0xFF}, ua::status::BadDecodingError},
      {"unknown variant type", {0x1F}, ua::status::BadDecodingError},
      {"dimensions on a scalar", {0x46, 0, 0, 0, 0}, ua::status::BadDecodingError},
      {"unknown node id form", {0x11, 0x07, 0x00}, ua::status::BadDecodingError},
      {"unknown extension object encoding", {0x16, 0x00, 0x00, 0x03}, ua::status::BadDecodingError},
      {"array of nulls", {0x80, 0x05, 0x00, 0x00, 0x00}, ua::status::BadDecodingError},
  };
  for (const auto& c : cases) {
    BinaryDecoder d(c.bytes);
    try {
      // A decode that returns instead of throwing is recorded and the loop goes on. An exception
      // of another type would end the test.
      d.ReadVariant();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ua::Error& error) {
      EXPECT_EQ(error.status(), ua::StatusCode(c.status)) << c.name << ": " << error.what();
    }
  }
}

TEST(BinaryCodecHostile, NestingIsCapped) {
  // A Variant holding a Variant holding a Variant ... 10,000 deep: 0x18 repeated, then Int32 0.
  Bytes deep(10'000, 0x18);
  // The innermost value gives the chain an end, so without a depth cap the decoder would recurse
  // all 10,000 levels to finish.
  deep.insert(deep.end(), {0x06, 0, 0, 0, 0});
  BinaryDecoder d(deep);
  try {
    d.ReadVariant();
    // FAIL() returns from the test, so the checks below run only when the deep input is rejected.
    FAIL() << "accepted";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadEncodingLimitsExceeded));
  }
  // Diagnostic infos nest through their own flag.
  Bytes diagnostics(10'000, 0x40);
  // Ends the chain of flag bytes with a zero byte.
  diagnostics.push_back(0x00);
  BinaryDecoder d2(diagnostics);
  // Only that it throws is checked here, not which status.
  EXPECT_THROW(d2.ReadDiagnosticInfo(), ua::Error);
  // Within the limit it decodes.
  Bytes shallow(5, 0x18);
  // Five levels decode without error, so the cap lies above that; the exact limit is not pinned
  // here.
  shallow.insert(shallow.end(), {0x06, 1, 0, 0, 0});
  BinaryDecoder d3(shallow);
  EXPECT_NO_THROW(d3.ReadVariant());
}

TEST(BinaryCodecHostile, LimitsAreConfigurable) {
  const Bytes bytes = EncodeVariant(std::string(100, 'x'));
  ua::DecodeLimits limits;
  // A 100-character string against a limit of 99: one character over is rejected, so the limits
  // given to the decoder are the ones it applies.
  limits.maxStringLength = 99;
  BinaryDecoder d(bytes, limits);
  EXPECT_THROW(d.ReadVariant(), ua::Error);
}

}  // namespace
