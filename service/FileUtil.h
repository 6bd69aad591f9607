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

// Writes FilNavn anew with Innhold converted to Windows-1252 ("?" for what it cannot hold), nothing
// added or translated. The file is replaced through a temp file and a rename (an existing file's
// mode and owner kept), so a failure at any step leaves the old file whole and no partial file
// behind. An existing name that is no regular file (a folder, FIFO, device or symbolic link) is
// refused and left alone. True on success; false with errno set otherwise. Never raises; the
// folder is never created.
bool LagreFil(const std::string& FilNavn, const std::string& Innhold);
// The same with the bytes of Innhold written unchanged.
bool LagreFilRaw(const std::string& FilNavn, const RawByteString& Innhold);

// Reads the whole file: Innhold := its bytes, as many as the file's size when opened. False (and
// Innhold empty) for an empty name, a file that cannot be opened, anything but a regular file
// (a folder, FIFO, device, or a symbolic link as the last component: the open never blocks and
// the type is checked on the opened file), a read error, or a file that ends before that size (it
// shrank meanwhile). Never raises.
bool LesFilRaw(const std::string& FilNavn, RawByteString& Innhold);

// Reads the whole file into a byte array of the file's size (fewer bytes when it shrank meanwhile;
// never more). Throws std::runtime_error ("Cannot open file \"<name>\". <reason>") when the file
// cannot be opened or is no regular file (opened as LesFilRaw does), and "Read error in ..." when
// a read fails.
TBytes FileToByteArray(const std::string& FileName);

// Byte copies.
TBytes StringToByteArray(const RawByteString& s);
RawByteString ByteArrayToString(const TBytes& a);
TBytes StringToTBytes(const RawByteString& s);
RawByteString TBytesToString(const TBytes& a);
