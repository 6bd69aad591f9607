// Whole-file reads and writes and the byte conversions used wherever file content crosses a module
// boundary. File content travels as a byte string (RawByteString: bytes, no encoding); the SOAP
// and OPC UA sides hold bytes as byte arrays (TBytes). File names are the program's paths; each is
// mapped with HostPath.
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: no state; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "platform/platform_error.h"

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
// LagreFilRaw that tells why it failed: the failed step with its path and Reason(), for a log line
// beside a reply that names only the file; ok() on success.
verkbro::PlatformError LagreFilRawMedGrunn(const std::string& FilNavn, const RawByteString& Innhold);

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

// --- Piece by piece, for content too large to hold whole -----------------------------------------

// A file read block by block, opened as LesFilRaw opens it. One reader per thread.
class RawFileReader {
 public:
  // Opens FilNavn; false for an empty name, a file that cannot be opened or anything but a regular
  // file (as LesFilRaw).
  bool Open(const std::string& FilNavn);
  // The file's size when it was opened.
  std::uint64_t Size() const { return size_; }
  // Block := the next `count` bytes of the file (Block's buffer is reused). False on a read error
  // or when the file ends before them (it shrank since it was opened). REQUIRES: Open succeeded.
  bool Read(std::size_t count, RawByteString& Block);

 private:
  std::string path_;
  verkbro::FileDescriptor fd_;
  std::uint64_t size_ = 0;
};

// A file written block by block that replaces FilNavn only when Commit succeeds, with the
// guarantees of LagreFilRaw (the old file stays whole until then; nothing is left behind by a
// writer that fails or is destroyed before Commit). Each call is true on success, false with errno
// set otherwise; after a failure only Open may follow. One writer per thread.
class RawFileWriter {
 public:
  bool Open(const std::string& FilNavn);
  bool Write(std::string_view Bytes);
  bool Commit();

 private:
  bool Done(const verkbro::PlatformError& error);

  verkbro::AtomicFileWriter writer_;
};

// Byte copies.
TBytes StringToByteArray(const RawByteString& s);
RawByteString ByteArrayToString(const TBytes& a);
TBytes StringToTBytes(const RawByteString& s);
RawByteString TBytesToString(const TBytes& a);
