// The service log of TMachineVerkbro: the in-memory list, its day headers, the saves to the work
// folder and the weekly (and stop-time) move to the log folder below the program folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/file_io.h"
#include "platform/host_path.h"
#include "platform/locale_format.h"
#include "service/LogFileSaver.h"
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

// A current log's name: Prefiks, the stamp "yyyy-mm-dd-hh-nn" and ".txt".
bool ErLoggNavn(const std::string& Navn, const std::string& Prefiks) {
  const std::string Monster = "0000-00-00-00-00.txt";
  if (Navn.size() != Prefiks.size() + Monster.size() || Navn.compare(0, Prefiks.size(), Prefiks) != 0) {
    return false;
  }
  for (std::size_t i = 0; i < Monster.size(); ++i) {
    const char c = Navn[Prefiks.size() + i];
    if (Monster[i] == '0' ? (c < '0' || c > '9') : c != Monster[i]) return false;
  }
  return true;
}

// The n-th archive name of Navn in Katalog: Navn.txt, then Navn_2.txt, Navn_3.txt, ... Logs begun
// within the same minute share a stamp; the suffix keeps one archive from replacing another.
std::string ArkivNavn(const std::string& Katalog, const std::string& Navn, int n) {
  return Katalog + Navn + (n <= 1 ? std::string() : "_" + std::to_string(n)) + ".txt";
}

// Moves the file at the Linux path Fra into Katalog as Navn.txt (the same-minute suffix rule
// applies); an archive already there is never replaced. Throws with the reason.
void FlyttTilArkiv(const std::string& Fra, const std::string& Katalog, const std::string& Navn) {
  for (int n = 1;; ++n) {
    const std::string Arkiv = ArkivNavn(Katalog, Navn, n);
    const std::string Til = verkbro::HostPath(Arkiv);
    if (Til.empty()) throw std::runtime_error("Cannot write file \"" + Arkiv + "\"");
    if (renameat2(AT_FDCWD, Fra.c_str(), AT_FDCWD, Til.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) continue;
    if (errno != EXDEV && errno != EINVAL) {
      throw std::runtime_error("Cannot move file \"" + Fra + "\" to \"" + Arkiv + "\". " + LastError());
    }
    // Another file system (or one without a rename that never replaces): copy, then delete.
    if (verkbro::FileExists(Arkiv)) continue;
    std::string Bytes;
    if (const verkbro::PlatformError Feil = verkbro::ReadWholeFile(Fra, Bytes.max_size(), Bytes);
        !Feil.ok()) {
      throw std::runtime_error(Feil.ToString());
    }
    SkrivFilAtomisk(Arkiv, Bytes);
    unlink(Fra.c_str());
    return;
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
    if (Msg) lagring_.Save(LoggFil(), BackupFil(), *Msg);
  } catch (...) {
    // The log never raises.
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
    int n = 1;
    while (verkbro::FileExists(ArkivNavn(Katalog, Navn, n))) ++n;
    SkrivFilAtomisk(ArkivNavn(Katalog, Navn, n), LoggFilInnhold(*Msg));
    // Only a file this log wrote is deleted; a file that cannot be deleted stays.
    const std::string Gjeldende = verkbro::HostPath(LoggFil());
    if (!Gjeldende.empty() && lagring_.Wrote(LoggFil())) unlink(Gjeldende.c_str());
    LoggDato = Clock().Now();
    lagring_.Failures().Succeeded(LogSaveFailures::Target::kArchive);
    lagring_.ListArchived(BackupFil());
    Msg->clear();
    Msg->push_back("Logg automatisk lagret, fortsetter fra " + Stempel);
  } catch (const std::exception& e) {
    MeldArkivFeil(e.what());
    VisOgLagre("Lagre logg: " + std::string(e.what()));
  } catch (...) {
    MeldArkivFeil("unknown error");
    VisOgLagre("Lagre logg: unknown error");
  }
}

void TMachineVerkbro::MeldArkivFeil(const std::string& Hvorfor) {
  if (lagring_.Failures().Failed(LogSaveFailures::Target::kArchive, Hvorfor)) {
    verkbro::WriteEventLog("Lagre logg: " + Hvorfor);
  }
}

void TMachineVerkbro::ArkiverForrigeLogger() {
  if (!Msg) return;
  try {
    // Name -> Linux path of each file an earlier run left: its current logs in the work folder
    // (after a crash or power cut), then the backup file when it holds lines (its saves to the work
    // folder failed). Each is archived under its own name.
    std::vector<std::pair<std::string, std::string>> Etterlatt;
    const std::string Prefiks = "VerkbroM" + StrTallN(MaskNo, 4) + "-";
    const std::string Mappe = verkbro::HostPath(TempKatalog);
    std::error_code ec;
    if (!Mappe.empty()) {
      for (std::filesystem::directory_iterator it(Mappe, ec), slutt; !ec && it != slutt; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        std::error_code ec_type;
        if (ErLoggNavn(n, Prefiks) &&
            it->symlink_status(ec_type).type() == std::filesystem::file_type::regular) {
          Etterlatt.emplace_back(n, it->path().string());
        }
      }
    }
    std::sort(Etterlatt.begin(), Etterlatt.end());
    const std::string Backup = verkbro::HostPath(BackupFil());
    struct stat st {};
    if (!Backup.empty() && lstat(Backup.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      Etterlatt.emplace_back(verkbro::ExtractFileName(BackupFil()), Backup);
    }
    if (!Etterlatt.empty()) {
      const std::string Katalog = LoggKatalog();
      if (!verkbro::ForceDirectories(Katalog)) {
        throw std::runtime_error("Cannot create folder \"" + Katalog + "\". " + LastError());
      }
      for (const auto& [n, Sti] : Etterlatt) FlyttTilArkiv(Sti, Katalog, n.substr(0, n.size() - 4));
      lagring_.Failures().Succeeded(LogSaveFailures::Target::kArchive);
    }
  } catch (const std::exception& e) {
    MeldArkivFeil(e.what());
    Vis("Lagre logg: " + std::string(e.what()));
  } catch (...) {
    MeldArkivFeil("unknown error");
    Vis("Lagre logg: unknown error");
  }
  // A backup that could not be archived keeps its lines: this run's saves to it come after them.
  lagring_.TakeOverBackup(BackupFil());
}
