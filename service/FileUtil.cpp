#include "service/FileUtil.h"

#include <cerrno>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/host_path.h"
#include "service/Util.h"

using namespace verkbro;

namespace {

// The reason of a failed file step in the words LastError gives for the same errno value.
std::string Reason(const PlatformError& error) {
  return error.IsNotRegularFile() && error.code() == EINVAL ? error.Reason() : LastError(error.code());
}

}  // namespace

bool LagreFil(const std::string& FilNavn, const std::string& Innhold) {
  return LagreFilRaw(FilNavn, Utf8ToWindows1252(Innhold));
}

bool LagreFilRaw(const std::string& FilNavn, const RawByteString& Innhold) {
  const std::string path = HostPath(FilNavn);
  if (path.empty()) return false;
  const PlatformError error = ReplaceFileAtomically(path, Innhold);
  if (!error.ok()) errno = error.code();
  return error.ok();
}

bool LesFilRaw(const std::string& FilNavn, RawByteString& Innhold) {
  Innhold.clear();
  if (FilNavn.empty()) return false;
  const std::string path = HostPath(FilNavn);
  if (path.empty()) return false;
  FileDescriptor fd;
  std::uint64_t size = 0;
  if (!OpenFileForRead(path, Links::kRefuse, fd, &size).ok()) return false;
  std::string content;
  // A read error, or a file that ended before its size (it shrank), is a failure.
  if (!ReadUpTo(fd.get(), size, path, content).ok() || content.size() != size) return false;
  Innhold = std::move(content);
  return true;
}

TBytes FileToByteArray(const std::string& FileName) {
  const std::string path = HostPath(FileName);
  FileDescriptor fd;
  std::uint64_t size = 0;
  const PlatformError opened = OpenFileForRead(path, Links::kRefuse, fd, &size);
  if (!opened.ok()) throw std::runtime_error("Cannot open file \"" + FileName + "\". " + Reason(opened));
  // Never past the size at opening: a file that grew meanwhile is read up to that size, one that
  // shrank gives the bytes it still has.
  std::string content;
  const PlatformError read = ReadUpTo(fd.get(), size, path, content);
  if (!read.ok()) throw std::runtime_error("Read error in \"" + FileName + "\". " + Reason(read));
  return TBytes(content.begin(), content.end());
}

TBytes StringToByteArray(const RawByteString& s) {
  return TBytes(s.begin(), s.end());
}

RawByteString ByteArrayToString(const TBytes& a) {
  return RawByteString(a.begin(), a.end());
}

TBytes StringToTBytes(const RawByteString& s) {
  return StringToByteArray(s);
}

RawByteString TBytesToString(const TBytes& a) {
  return ByteArrayToString(a);
}
