#include "service/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/host_path.h"
#include "service/Util.h"

using namespace verkbro;

namespace {

// Closes a descriptor on every path out, keeping errno of the failure that led there.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      const int saved = errno;
      close(fd_);
      errno = saved;
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether that succeeded.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

ssize_t ReadSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool LagreFil(const std::string& FilNavn, const std::string& Innhold) {
  return LagreFilRaw(FilNavn, Utf8ToWindows1252(Innhold));
}

bool LagreFilRaw(const std::string& FilNavn, const RawByteString& Innhold) {
  const std::string path = HostPath(FilNavn);
  if (path.empty()) return false;
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  std::size_t done = 0;
  while (done < Innhold.size()) {
    const ssize_t n = write(fd.get(), Innhold.data() + done, Innhold.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd.Close();
}

bool LesFilRaw(const std::string& FilNavn, RawByteString& Innhold) {
  Innhold.clear();
  if (FilNavn.empty()) return false;
  const std::string path = HostPath(FilNavn);
  if (path.empty()) return false;
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  const std::size_t size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::string content(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ReadSome(fd.get(), content.data() + done, size - done);
    if (n <= 0) return false;  // a read error, or the file ended before its size (it shrank)
    done += static_cast<std::size_t>(n);
  }
  Innhold = std::move(content);
  return true;
}

TBytes FileToByteArray(const std::string& FileName) {
  const std::string path = HostPath(FileName);
  Descriptor fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (path.empty()) errno = ENOENT;
    throw std::runtime_error("Cannot open file \"" + FileName + "\". " + LastError());
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) errno = EISDIR;
    throw std::runtime_error("Cannot open file \"" + FileName + "\". " + LastError());
  }
  TBytes bytes(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::size_t done = 0;
  // Blocks of at most 1024 bytes, never past the array: a file that grew meanwhile is read up to
  // its size at opening, one that shrank gives the bytes it still has.
  while (done < bytes.size()) {
    const std::size_t want = std::min<std::size_t>(1024, bytes.size() - done);
    const ssize_t n = ReadSome(fd.get(), reinterpret_cast<char*>(bytes.data()) + done, want);
    if (n < 0) throw std::runtime_error("Read error in \"" + FileName + "\". " + LastError());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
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
