#include "machines/FilUtil.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/host_path.h"

namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kDirect = 16 * 1024;    // LineWriter::Append writes pieces this large unbuffered
constexpr std::string_view kHeader = "%_N_";  // the start of a program's first line

// Opens a file of the program for reading: only a regular file, and never blocking (a FIFO is
// refused instead of waiting for a writer). Returns 0 or the errno value.
int OpenForReading(const std::string& FilNavn, verkbro::FileDescriptor& fd) {
  return verkbro::OpenFileForRead(verkbro::HostPath(FilNavn), verkbro::Links::kRefuse, fd).code();
}

// Buffers lines and writes them out in blocks to the file a batch added last. Returns errno of a
// failed write (0 when fine); the batch has then removed its temp files.
class LineWriter {
 public:
  explicit LineWriter(verkbro::AtomicFileBatch& batch) : batch_(batch) { buf_.reserve(kBlock); }

  int Write(std::string_view Line) {
    if (buf_.size() + Line.size() + 2 > kBlock) {
      if (int e = Flush()) return e;
      if (Line.size() + 2 > kBlock) {
        if (int e = WriteAll(Line.data(), Line.size())) return e;
        buf_.append("\r\n");
        return 0;
      }
    }
    buf_.append(Line);
    buf_.append("\r\n");
    return 0;
  }

  // Writes Bytes as they stand after the lines before them. A large piece goes out straight from
  // where it lies when nothing is waiting in the buffer.
  int Append(std::string_view Bytes) {
    if (buf_.size() + Bytes.size() > kBlock) {
      if (int e = Flush()) return e;
    }
    if (buf_.empty() && Bytes.size() >= kDirect) return WriteAll(Bytes.data(), Bytes.size());
    buf_.append(Bytes);
    return 0;
  }

  int Flush() {
    const int e = WriteAll(buf_.data(), buf_.size());
    buf_.clear();
    return e;
  }

 private:
  int WriteAll(const char* p, std::size_t n) { return batch_.Write(std::string_view(p, n)).code(); }

  verkbro::AtomicFileBatch& batch_;
  std::string buf_;
};

// Reads a descriptor line by line. A line ends at LF; a CR right before it is dropped. The view a
// call returns stays valid until the next call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kBlock, '\0') {}

  // Next line, or false at the end; Error is the errno of a failed read. The line stays valid
  // across AtEnd, until the next call of Next.
  bool Next(std::string_view& Line, int& Error) {
    Error = 0;
    carry_.clear();
    bool carrying = false;
    for (;;) {
      if (pos_ == len_) {
        if (!Fill(Error)) return false;
        if (len_ == 0) {  // end of file
          if (!carrying) return false;
          Line = Trim(carry_);
          return true;
        }
      }
      const char* start = buf_.data() + pos_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (lf == nullptr) {
        carry_.append(start, len_ - pos_);
        carrying = true;
        pos_ = len_;
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(lf - start);
      pos_ += n + 1;
      if (!carrying && pos_ < len_) {
        Line = Trim(std::string_view(start, n));
      } else {
        // A line that ends the buffer is kept aside, so AtEnd may refill the buffer while the
        // caller still holds the line.
        carry_.append(start, n);
        Line = Trim(carry_);
      }
      return true;
    }
  }

  // Passes the lines from the read position on to `out` as Next and LineWriter::Write would give
  // them (each line ending in CR LF), up to a line that begins with Prefix, which stays unread, or
  // the end of the file. The read position must be at the start of a line. Runs of lines that
  // already end in CR LF are passed on whole. Returns the errno of a failed read or write.
  int CopyLinesUntil(std::string_view Prefix, LineWriter& out) {
    std::size_t run = pos_;  // the bytes from run to pos_ pass on unchanged
    const auto pass = [&](std::size_t end) {
      return out.Append(std::string_view(buf_).substr(run, end - run));
    };
    for (;;) {
      // At the start of a line.
      if (len_ - pos_ < Prefix.size()) {
        if (int e = pass(pos_)) return e;
        if (int e = Gather(Prefix.size())) return e;
        run = pos_;
        if (pos_ == len_) return 0;
      }
      if (std::string_view(buf_.data() + pos_, len_ - pos_).starts_with(Prefix)) return pass(pos_);
      bool cr = false;  // the byte before the line's LF is a CR
      for (;;) {
        const char* start = buf_.data() + pos_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
        if (lf == nullptr) {  // the line goes on in the next block
          cr = buf_[len_ - 1] == '\r';
          if (int e = pass(len_)) return e;
          int error = 0;
          if (!Fill(error)) return error;
          run = 0;
          if (len_ == 0) return out.Append(cr ? "\n" : "\r\n");  // the last line has no LF
          continue;
        }
        const std::size_t at = static_cast<std::size_t>(lf - buf_.data());
        if (lf != start) cr = lf[-1] == '\r';
        pos_ = at + 1;
        if (!cr) {  // a bare LF becomes CR LF
          if (int e = pass(at)) return e;
          if (int e = out.Append("\r\n")) return e;
          run = pos_;
        }
        break;
      }
    }
  }

  // True when no byte is left to read.
  bool AtEnd(int& Error) {
    Error = 0;
    if (pos_ < len_) return false;
    if (!Fill(Error)) return false;
    return len_ == 0;
  }

 private:
  static std::string_view Trim(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  // Moves the unread bytes to the front of the buffer and reads on until at least n bytes are
  // there or the file ends. Returns the errno of a failed read.
  int Gather(std::size_t n) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (len_ < n) {
      const ssize_t got = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) break;
      len_ += static_cast<std::size_t>(got);
    }
    return 0;
  }

  // Reads the next block in place of the buffer's bytes, all of which are used.
  bool Fill(int& Error) {
    pos_ = len_;
    Error = Gather(1);
    return Error == 0;
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string carry_;
};

// The folder part of a Linux path, with its trailing "/"; "" for a bare name.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Cuts the programs of an archive, from the header `current` on (the reader stands on the line
// after it), each into a temp file of `batch` for its file in `folder`, and appends their names
// to Navn (with KunHoved only names holding ".MPF"). Returns 0 or the errno of a refused name or a
// failed create, read or write; the batch is then empty.
int CutPrograms(bool KunHoved, LineReader& reader, std::string_view current, verkbro::FolderNames& folder,
                verkbro::AtomicFileBatch& batch, std::vector<std::string>& Navn) {
  LineWriter writer(batch);  // one buffer for all programs
  std::string_view line;
  int error = 0;
  for (;;) {
    const std::optional<std::string> name = FilnavnIMappe(ProgramNavn(current));
    if (!name) return EINVAL;
    if (int e = batch.Add(folder.HostPathOf(*name)).code()) return e;
    int linje = 0;
    bool nextHeader = false;
    bool written = false;  // current is written already
    while (!nextHeader) {
      const bool atEnd = reader.AtEnd(error);
      if (error != 0) return error;
      if (atEnd) break;
      if (LinjeOK(current, linje)) {
        if (int e = writer.Write(current)) return e;
      }
      if (linje == 2) {
        // From the third line on every line is written as it stands, up to the next header.
        if (int e = reader.CopyLinesUntil(kHeader, writer)) return e;
        const bool end = reader.AtEnd(error);
        if (error != 0) return error;
        if (end) {
          written = true;
          break;
        }
      }
      reader.Next(line, error);
      if (error != 0) return error;
      current = line;
      nextHeader = NyttProgram(current);
    }
    if (!nextHeader && !written) {
      if (int e = writer.Write(current)) return e;
    }
    if (int e = writer.Flush()) return e;
    if (!KunHoved || name->find(".MPF") != std::string::npos) Navn.push_back(*name);
    if (!nextHeader) return 0;
  }
}

}  // namespace

bool NyttProgram(std::string_view St) {
  return St.starts_with(kHeader);
}

std::string ProgramNavn(std::string_view St) {
  const std::string ext = St.size() >= 4 && St.substr(St.size() - 4) == "_SPF" ? ".SPF" : ".MPF";
  if (St.size() <= 8) return ext;
  return std::string(St.substr(4, St.size() - 8)) + ext;
}

bool LinjeOK(std::string_view St, int& Linje) {
  ++Linje;
  if (Linje == 1) return false;
  if (Linje == 2) return St.find(";$PATH=") == std::string_view::npos;
  return true;
}

std::optional<std::string> FilnavnIMappe(std::string_view Navn) {
  const std::size_t sep = Navn.find_last_of("\\/");
  const std::string_view leaf = sep == std::string_view::npos ? Navn : Navn.substr(sep + 1);
  if (!verkbro::StaysInFolder(leaf)) return std::nullopt;
  return std::string(leaf);
}

bool KopierFil(const std::string& Fra, const std::string& Til, int& IOR) {
  IOR = IorKopierStart;
  try {
    verkbro::FileDescriptor source;
    IOR = OpenForReading(Fra, source);
    if (IOR != 0) return false;
    const std::string target = verkbro::HostPath(Til);
    verkbro::AtomicFileBatch batch(FolderOf(target));
    IOR = batch.Add(target).code();
    if (IOR != 0) return false;
    LineReader reader(source.get());
    LineWriter writer(batch);
    std::string_view line;
    int error = 0;
    while (IOR == 0 && reader.Next(line, error)) IOR = writer.Write(line);
    if (IOR == 0) IOR = error;
    if (IOR == 0) IOR = writer.Flush();
    if (source.Close() != 0 && IOR == 0) IOR = IorKopierLukk;
    if (IOR == 0) IOR = batch.Commit().code();
  } catch (...) {
    IOR = IorKopierAnnet;
  }
  return IOR == 0;
}

void SplittFil(bool KunHoved, const std::string& FilNavn, const std::string& TempDir,
               const std::string& DefNavn, const std::string& DefExt, std::vector<std::string>& Navn,
               int& IOR) {
  IOR = IorSplittStart;
  verkbro::FileDescriptor archive;
  IOR = OpenForReading(FilNavn, archive);
  if (IOR != 0) return;
  LineReader reader(archive.get());

  std::string_view line;
  int error = 0;
  bool found = false;
  while (!found && reader.Next(line, error)) found = NyttProgram(line);
  const bool atEnd = error == 0 && (!found || reader.AtEnd(error));
  if (error != 0) {
    IOR = error;
    return;
  }

  if (atEnd) {
    archive.Close();
    const std::optional<std::string> name = FilnavnIMappe(DefNavn + DefExt);
    if (!name) {
      IOR = EINVAL;
      return;
    }
    if (KopierFil(FilNavn, TempDir + *name, IOR)) Navn.push_back(*name);
    return;
  }

  verkbro::FolderNames folder(TempDir);  // one scan of the folder for all programs
  verkbro::AtomicFileBatch batch(verkbro::HostPath(TempDir));
  std::vector<std::string> names;
  IOR = CutPrograms(KunHoved, reader, line, folder, batch, names);
  if (IOR == 0) IOR = batch.Commit().code();
  if (IOR == 0) Navn.insert(Navn.end(), names.begin(), names.end());
}
