// Whole-file reads and writes and the byte conversions used wherever file content crosses a module
// boundary. File content travels as a byte string (RawByteString: bytes, no encoding); the SOAP
// and OPC UA sides hold bytes as byte arrays (TBytes). File names are the program's paths; each is
// mapped with HostPath.
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: no state; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using RawByteString = std::string;
using TBytes = std::vector<std::uint8_t>;

// Creates (or empties) FilNavn and writes Innhold converted to Windows-1252 ("?" for what it cannot
// hold), nothing added or translated. True when create, write, flush and close all succeeded. A
// failure after creation may leave a partial file. Never raises; the folder is never created.
bool LagreFil(const std::string& FilNavn, const std::string& Innhold);
// The same with the bytes of Innhold written unchanged.
bool LagreFilRaw(const std::string& FilNavn, const RawByteString& Innhold);

// Reads the whole file: Innhold := its bytes, as many as the file's size when opened. False (and
// Innhold empty) for an empty name, a file that cannot be opened, a read error, or a file that
// ends before that size (it shrank meanwhile). Never raises.
bool LesFilRaw(const std::string& FilNavn, RawByteString& Innhold);

// Reads the whole file into a byte array of the file's size (fewer bytes when it shrank meanwhile;
// never more). Throws std::runtime_error ("Cannot open file \"<name>\". <reason>") when the file
// cannot be opened or read.
TBytes FileToByteArray(const std::string& FileName);

// Byte copies.
TBytes StringToByteArray(const RawByteString& s);
RawByteString ByteArrayToString(const TBytes& a);
TBytes StringToTBytes(const RawByteString& s);
RawByteString TBytesToString(const TBytes& a);
