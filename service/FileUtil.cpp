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
  const PlatformError error = LagreFilRawMedGrunn(FilNavn, Innhold);
  if (!error.ok()) errno = error.code();
  return error.ok();
}

PlatformError LagreFilRawMedGrunn(const std::string& FilNavn, const RawByteString& Innhold) {
  // An empty mapping (an empty name, a UNC path) fails as a name without a file.
  return ReplaceFileAtomically(HostPath(FilNavn), Innhold);
}

bool LesFilRaw(const std::string& FilNavn, RawByteString& Innhold) {
  Innhold.clear();
  RawFileReader reader;
  if (!reader.Open(FilNavn)) return false;
  if (reader.Read(static_cast<std::size_t>(reader.Size()), Innhold)) return true;
  Innhold.clear();
  return false;
}

bool RawFileReader::Open(const std::string& FilNavn) {
  fd_ = FileDescriptor();
  size_ = 0;
  if (FilNavn.empty()) return false;
  path_ = HostPath(FilNavn);
  if (path_.empty()) return false;
  return OpenFileForRead(path_, Links::kRefuse, fd_, &size_).ok();
}

bool RawFileReader::Read(std::size_t count, RawByteString& Block) {
  // A read error, or a file that ended before the bytes asked for (it shrank), is a failure.
  return ReadUpTo(fd_.get(), count, path_, Block).ok() && Block.size() == count;
}

bool RawFileWriter::Done(const PlatformError& error) {
  if (!error.ok()) errno = error.code();
  return error.ok();
}

bool RawFileWriter::Open(const std::string& FilNavn) {
  const std::string path = HostPath(FilNavn);
  if (path.empty()) return false;
  return Done(writer_.Open(path));
}

bool RawFileWriter::Write(std::string_view Bytes) {
  return Done(writer_.Write(Bytes));
}

bool RawFileWriter::Commit() {
  return Done(writer_.Commit());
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
