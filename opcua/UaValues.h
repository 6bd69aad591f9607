// The conversions between the OPC UA client's values (ua::Variant) and the access layer's TVariant,
// and the text of a value as the modules receive it (reads as text and data-change notifications).
//
// From the server: each built-in scalar type becomes the TVariant of its type code (Int16 ->
// varSmallint, String -> varUString, DateTime -> varDate in local time, Null -> varNull, ...);
// arrays become varArray + element code without their elements; LocalizedText, QualifiedName,
// NodeId, Guid and XmlElement become their text; StatusCode becomes varLongWord; other types Empty.
// To the server: the built-in type that matches the TVariant's type code (varInteger -> Int32,
// varString and varUString -> String, varDate -> DateTime, Empty and Null -> a Null value).
//
// Threading: pure functions; safe from any thread.
#pragma once

#include <string>

#include "opcua/Variant.h"
#include "ua/types.h"

TVariant FromUaVariant(const ua::Variant& value);
ua::Variant ToUaVariant(const TVariant& value);
// The value as text (TVariant::AsString of FromUaVariant).
std::string UaValueText(const ua::Variant& value);
