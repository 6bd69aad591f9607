// The one way numbers that SAP (over SOAP or through the relay) sends are read, for both variants
// of the SAP link. The answers are untrusted text, so the forms are strict and locale-free: what
// does not match exactly counts as "not a number" and the caller takes its default.
//
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A whole number: the text with leading and trailing blanks and control characters removed, then
// as a whole an optional "+" or "-" followed by decimal digits only, inside the Int32 range. No
// blanks inside, no hex, no decimal point ("2.000" is not a whole number).
bool SapHeltall(std::string_view Tekst, std::int32_t& Verdi);

// A decimal number: the text trimmed as for a whole number, then as a whole an optional sign,
// digits with "." as the decimal point (digits on at least one side of it), and an optional
// exponent ("e" or "E", optional sign, digits). The value must be finite. No "," decimal, no hex,
// no "inf" or "nan".
bool SapDesimaltall(std::string_view Tekst, double& Verdi);

// The run time SAP receives for a span in days: whole minutes in decimal, a half minute going to
// the even neighbour (the default rounding mode); "" when the span is not finite or its minutes lie
// beyond +-9e18 (no 64-bit integer would hold them).
std::string RunTimeMinutes(double Days);
