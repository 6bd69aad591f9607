// The service log of TMachineVerkbro: the in-memory list, its day headers, the saves to the work
// folder and the weekly (and stop-time) move to the log folder below the program folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/locale_format.h"
#include "service/LogLine.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "service/Versjon.h"

namespace {

int DatoTall(const verkbro::CivilTime& t) {
  return t.year * 10000 + t.month * 100 + t.day;
}

// ISO 8601 year and week of a date, as year * 100 + week: the week belongs to the year of its
// Thursday.
int IsoUke(int yyyymmdd) {
  using namespace std::chrono;
  const year_month_day ymd{year{yyyymmdd / 10000}, month{static_cast<unsigned>(yyyymmdd / 100 % 100)},
                           day{static_cast<unsigned>(yyyymmdd % 100)}};
  const sys_days d{ymd};
  const int iso_weekday = static_cast<int>(weekday{d}.iso_encoding());  // Monday 1 .. Sunday 7
  const sys_days thursday = d + days{4 - iso_weekday};
  const year_month_day t{thursday};
  const sys_days jan1{t.year() / January / 1};
  const int week = static_cast<int>((thursday - jan1).count()) / 7 + 1;
  return static_cast<int>(t.year()) * 100 + week;
}

std::string To2(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// The whole list as the file holds it: Windows-1252, CR LF after every line.
std::string FilInnhold(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  return verkbro::Utf8ToWindows1252(text);
}

// Replaces the file at a program path with bytes, via a temp file in the same folder and rename,
// so a crash never leaves a half-written log. Throws std::runtime_error with the reason.
void SkrivFilAtomisk(const std::string& path, const std::string& bytes) {
  const std::string host = verkbro::HostPath(path);
  if (host.empty()) throw std::runtime_error("Cannot write file \"" + path + "\"");
  const std::string temp = host + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot create file \"" + path + "\". " + LastError());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = LastError();
      close(fd);
      unlink(temp.c_str());
      throw std::runtime_error("Cannot write file \"" + path + "\". " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    const std::string why = LastError();
    unlink(temp.c_str());
    throw std::runtime_error("Cannot write file \"" + path + "\". " + why);
  }
  if (rename(temp.c_str(), host.c_str()) != 0) {
    const std::string why = LastError();
    unlink(temp.c_str());
    throw std::runtime_error("Cannot write file \"" + path + "\". " + why);
  }
}

}  // namespace

std::string TMachineVerkbro::StempelFor(TDateTime t) const {
  const verkbro::CivilTime c = verkbro::ToLocalTime(t);
  return std::to_string(c.year) + "-" + To2(c.month) + "-" + To2(c.day) + "-" + To2(c.hour) + "-" +
         To2(c.minute);
}

std::string TMachineVerkbro::LoggFil() const {
  return TempKatalog + "VerkbroM" + StrTallN(MaskNo, 4) + "-" + StempelFor(LoggDato) + ".txt";
}

std::string TMachineVerkbro::LoggKatalog() const {
  return verkbro::JoinPath(verkbro::ProgramFolder(), "Logfiles\\M" + StrTallN(MaskNo, 4) + "\\");
}

std::string TMachineVerkbro::BackupFil() const {
  return "C:\\Vude\\Temp\\VerkbroM" + Name + "Backup.txt";
}

void TMachineVerkbro::Vis(const std::string& St) {
  try {
    if (!Msg) return;
    if (St.empty()) Msg->push_back("");
    const verkbro::CivilTime now = verkbro::ToLocalTime(Clock().Now());
    const int today = DatoTall(now);
    if (VisDato < today) {
      const int forrige = VisDato;
      // Set before rotating, so that a failed rotation's own log line starts no second rotation.
      VisDato = today;
      if (forrige > 0 && IsoUke(forrige) != IsoUke(today) && !in_rotation_) LagreLoggfiler();
      if (!Msg) return;
      Msg->push_back(verkbro::FormatShortDate(now) + " - versjon " + Kompileringsdato);
    }
    if (!St.empty()) Msg->push_back(LoggLinje(verkbro::FormatLongTime(now), St));
  } catch (...) {
    // The log never raises: every error path of the service may log.
  }
}

void TMachineVerkbro::Lagre() {
  try {
    if (!Msg) return;
    const std::string bytes = FilInnhold(*Msg);
    try {
      SkrivFilAtomisk(LoggFil(), bytes);
    } catch (...) {
      SkrivFilAtomisk(BackupFil(), bytes);
    }
  } catch (...) {
    // Neither file could be written; nothing is reported.
  }
}

void TMachineVerkbro::VisOgLagre(const std::string& St) {
  Vis(St);
  Lagre();
}

void TMachineVerkbro::LagreLoggfiler() {
  if (!Msg) return;
  struct Roterer {
    bool& flag;
    explicit Roterer(bool& f) : flag(f) { flag = true; }
    ~Roterer() { flag = false; }
  } roterer(in_rotation_);
  Lagre();
  try {
    const std::string Katalog = LoggKatalog();
    if (!verkbro::ForceDirectories(Katalog)) {
      throw std::runtime_error("Cannot create folder \"" + Katalog + "\". " + LastError());
    }
    const std::string Stempel = StempelFor(LoggDato);
    const std::string Navn = "VerkbroM" + StrTallN(MaskNo, 4) + "-" + Stempel;
    // Two logs begun within the same minute have the same stamp; the later archive gets a suffix
    // instead of replacing the earlier one.
    std::string Arkiv = Katalog + Navn + ".txt";
    for (int n = 2; verkbro::FileExists(Arkiv); ++n)
      Arkiv = Katalog + Navn + "_" + std::to_string(n) + ".txt";
    SkrivFilAtomisk(Arkiv, FilInnhold(*Msg));
    const std::string Gjeldende = verkbro::HostPath(LoggFil());
    if (!Gjeldende.empty()) unlink(Gjeldende.c_str());  // a file that cannot be deleted stays
    LoggDato = Clock().Now();
    Msg->clear();
    Msg->push_back("Logg automatisk lagret, fortsetter fra " + Stempel);
  } catch (const std::exception& e) {
    VisOgLagre("Lagre logg: " + std::string(e.what()));
  } catch (...) {
    VisOgLagre("Lagre logg: unknown error");
  }
}
