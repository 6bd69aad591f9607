// SOAP 1.1 envelopes of the SAP web service, written and read by hand (rpc style, section 5
// encoding), driven by the property tables of sap/ISapInterface1.h.
//
// Writing: the call element carries the operation's name in the namespace
// "urn:SapInterfaceIntf-ISapInterface" and one part `Value` of type urn:SapInterfaceIntf:<class>;
// its children are every property of the request class, in table order, each with its xsi:type,
// empty text as an empty element, an absent date or time as a nil element. Text is UTF-8 and
// XML-escaped; a carriage return travels as a character reference so it survives; a control
// character XML cannot carry and a byte that is not UTF-8 become "?". Bytes are Base64 on one line.
//
// Reading is tolerant where the contract is silent: a Fault as the Body's first element becomes an
// error with its faultstring (faultcode when that is empty); otherwise the first element is the
// response wrapper and its first element the return part, whatever their names; `href` references
// (multi-ref encoding) are followed; properties are matched by local name, unknown elements and
// order ignored; a missing or nil property is empty; Base64 may hold white space. A date or time
// that cannot be read counts as absent, never as an error (no caller uses them). An answer without
// wrapper or return part (or a nil return) has no response object: the reader gives nullptr.
//
// Everything read is untrusted: malformed input raises ESoapError, never crashes.
//
// Threading: no shared state; each call works on its own buffers.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "sap/ISapInterface1.h"

inline constexpr char kSapInterfaceNamespace[] = "urn:SapInterfaceIntf-ISapInterface";
inline constexpr char kSapTypesNamespace[] = "urn:SapInterfaceIntf";

// A failed SOAP exchange: transport, HTTP status, malformed answer or a SOAP Fault. The message is
// what the caller puts after its prefix.
class ESoapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A SOAP Fault from the service; the message is its faultstring.
class ESoapFault : public ESoapError {
 public:
  using ESoapError::ESoapError;
};

// "urn:SapInterfaceIntf-ISapInterface#" + operation.
std::string SoapAction(std::string_view operation);

// "YYYY-MM-DD" and "HH:MM:SS" (no zone: the values are local).
std::string FormatXsdDate(const TXSDate& d);
std::string FormatXsdTime(const TXSTime& t);
// The date or time at the start of text (a zone or fraction after it is ignored); nullopt when the
// text does not begin with one or a field is out of range.
std::optional<TXSDate> ParseXsdDate(std::string_view text);
std::optional<TXSTime> ParseXsdTime(std::string_view text);

// Builds one request envelope, property by property.
class TSoapRequestWriter {
 public:
  TSoapRequestWriter(std::string_view operation, std::string_view xmlType);
  void Add(std::string_view name, const std::string& value);
  void Add(std::string_view name, const std::optional<TXSDate>& value);
  void Add(std::string_view name, const std::optional<TXSTime>& value);
  // Bytes as Base64.
  void AddBytes(std::string_view name, std::string_view bytes);
  // The finished envelope; the writer is spent afterwards.
  std::string Finish();

 private:
  std::string out_;
  std::string operation_;
};

// The envelope of the call `operation` with `request` as its part Value.
template <class T>
std::string WriteSoapRequest(std::string_view operation, const T& request) {
  TSoapRequestWriter writer(operation, T::XmlType);
  for (const auto& property : T::Properties()) {
    std::visit(
        [&](auto member) {
          if (property.Kind == TSoapKind::Bytes) {
            if constexpr (std::is_same_v<decltype(member), std::string T::*>)
              writer.AddBytes(property.Name, request.*member);
          } else {
            writer.Add(property.Name, request.*member);
          }
        },
        property.Member);
  }
  return writer.Finish();
}

// One parsed answer. The body is parsed in place: it is changed and must outlive the reader.
class TSoapResponseReader {
 public:
  // Throws ESoapError for text that is not an XML SOAP envelope ("Invalid SOAP response: ...") and
  // for a Fault (its faultstring).
  explicit TSoapResponseReader(std::string& body);
  ~TSoapResponseReader();
  TSoapResponseReader(const TSoapResponseReader&) = delete;
  TSoapResponseReader& operator=(const TSoapResponseReader&) = delete;

  // False when the answer carries no response object.
  bool HasReturn() const;

  // The property `name` of the response object. REQUIRES: HasReturn().
  void Read(std::string_view name, std::string& out) const;
  void Read(std::string_view name, std::optional<TXSDate>& out) const;
  void Read(std::string_view name, std::optional<TXSTime>& out) const;
  // The bytes of a Base64 property. Throws ESoapError for text that is not Base64.
  void ReadBytes(std::string_view name, RawByteString& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The response object of an answer, nullptr when it has none. Throws ESoapError as the reader does.
template <class T>
std::unique_ptr<T> ReadSoapResponse(std::string& body) {
  TSoapResponseReader reader(body);
  if (!reader.HasReturn()) return nullptr;
  auto response = std::make_unique<T>();
  for (const auto& property : T::Properties()) {
    std::visit(
        [&](auto member) {
          if (property.Kind == TSoapKind::Bytes) {
            if constexpr (std::is_same_v<decltype(member), std::string T::*>) {
              reader.ReadBytes(property.Name, (*response).*member);
            }
          } else {
            reader.Read(property.Name, (*response).*member);
          }
        },
        property.Member);
  }
  return response;
}
